// Batch writing of an endpoint: the messages a writer queued while the other
// end was full, handed to the socket by one sendmmsg as soon as it has room.
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "logg/log.h"
#include "utils/pipe/os_pipe_interface.h"

namespace utils::pipe {
namespace {

// As many messages as one call hands over; a caller with more calls again.
constexpr std::size_t kMaxBatch = 64;

}  // namespace

core::Result<std::size_t> OsPipeInterface::tryWriteBatch(const std::uint8_t* messages, std::size_t size,
                                                         std::size_t count) {
    if (auto r = checkConnected("write"); !r) return r.error();
    count = std::min(count, kMaxBatch);
    if (count == 0) return std::size_t{0};
    std::array<iovec, kMaxBatch> io;
    std::array<mmsghdr, kMaxBatch> headers;
    for (std::size_t i = 0; i < count; ++i) {
        io[i] = iovec{const_cast<std::uint8_t*>(messages + i * size), size};
        headers[i] = mmsghdr{};
        headers[i].msg_hdr.msg_iov = &io[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    for (;;) {
        const int n = ::sendmmsg(socket_.get(), headers.data(), static_cast<unsigned>(count),
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) return static_cast<std::size_t>(n);
        const int error = n == 0 ? EAGAIN : errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) return Error::Timeout;
        if (error == EPIPE || error == ECONNRESET || error == ENOTCONN) return Error::Disconnected;
        return logg::logAndReturnError(LOGG_HERE, std::error_code(error, std::system_category()),
                                       "Failed to write to client");
    }
}

}  // namespace utils::pipe
