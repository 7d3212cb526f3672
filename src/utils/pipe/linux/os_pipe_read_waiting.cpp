// Batch reading of an endpoint: every message already queued on the socket
// taken in by one recvmmsg, for a reader that keeps up with many small
// messages (the give-backs of a shared-memory stream).
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "logg/log.h"
#include "utils/pipe/os_pipe_interface.h"

namespace utils::pipe {
namespace {

// As many messages as one call takes in; a caller asking for more calls again.
constexpr std::size_t kMaxBatch = 64;

}  // namespace

core::Result<std::size_t> OsPipeInterface::readWaiting(std::uint8_t* buffers, std::size_t size,
                                                       std::uint64_t* lengths, std::size_t count, Timeout timeout) {
    if (auto r = checkConnected("read"); !r) return r.error();
    if (readHeld_) {
        return logg::logAndReturnError(LOGG_HERE, Error::InvalidState, "Batch read after an overflowed read");
    }
    count = std::min(count, kMaxBatch);
    if (count == 0) return std::size_t{0};
    const Deadline deadline =
        timeout ? Deadline(std::chrono::steady_clock::now() + *timeout) : Deadline(std::nullopt);
    const bool mayWait = !timeout || timeout->count() > 0;
    std::array<iovec, kMaxBatch> io;
    std::array<mmsghdr, kMaxBatch> messages;
    bool resetSeen = false;
    for (;;) {
        for (std::size_t i = 0; i < count; ++i) {
            io[i] = iovec{buffers + i * size, size};
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_iov = &io[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::recvmmsg(socket_.get(), messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
        if (n > 0) {
            // This system never sends an empty message: one is the end of the
            // connection, reported by the next call once the messages before
            // it are taken.
            std::size_t taken = 0;
            while (taken < static_cast<std::size_t>(n) && messages[taken].msg_len > 0) {
                const bool cut = (messages[taken].msg_hdr.msg_flags & MSG_TRUNC) != 0;
                lengths[taken] = cut ? size + 1 : messages[taken].msg_len;
                ++taken;
            }
            if (taken > 0) return taken;
            return Error::Disconnected;
        }
        if (n == 0) return Error::Disconnected;
        const int error = errno;
        // As in read: a peer that closed with messages of ours unread shows
        // once as a reset, ahead of what it sent before closing.
        if ((error == ECONNRESET && !resetSeen) || error == EINTR) {
            resetSeen = resetSeen || error == ECONNRESET;
            continue;
        }
        if (error == EPIPE || error == ECONNRESET || error == ENOTCONN) return Error::Disconnected;
        if (error != EAGAIN && error != EWOULDBLOCK) {
            return logg::logAndReturnError(LOGG_HERE, std::error_code(error, std::system_category()),
                                           "Failed to read from client");
        }
        if (!mayWait) return Error::Timeout;
        auto outcome = waitForMessage(deadline);
        if (!outcome) return logg::logAndReturnError(LOGG_HERE, outcome.error(), "Failed to wait during read");
        if (*outcome == WaitOutcome::Interrupted) return Error::Interrupted;
        if (*outcome == WaitOutcome::Timeout) return Error::Timeout;
    }
}

}  // namespace utils::pipe
