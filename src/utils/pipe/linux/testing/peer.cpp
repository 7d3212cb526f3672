/*
 * Plays the client end of a shared-memory pipe for tests, with helpers for sockets, a runtime
 * folder, log lines and child processes. Control packets are read in batches and handed out one at
 * a time; an announcement among them leads to a copy out of the mapped section and then to a
 * give-back. Give-backs travel by two routes, a small send queue and the list of held messages,
 * and the queue is flushed before any other packet is sent so that their order holds.
 */
#include "utils/pipe/linux/testing/peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/paths.h"

#include "utils/pipe/error.h"

namespace utils::pipe::peer {
namespace {

std::error_code lastError() { return {errno, std::system_category()}; }

// An empty timeout becomes -1, which makes poll wait without limit. A hang-up also counts as
// ready, so the caller's next read is what finds the end of the stream.
core::Result<> waitReadable(int fd, Timeout timeout) {
    pollfd p{fd, POLLIN, 0};
    int ready = -1;
    do {
        ready = ::poll(&p, 1, timeout ? static_cast<int>(timeout->count()) : -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return lastError();
    if (ready == 0) return Error::Timeout;
    return {};
}

// The headers of a batch of control packets laid end to end in one buffer,
// for recvmmsg and sendmmsg.
template <std::size_t N>
struct Batch {
    // Slot i covers the bytes from i * kShmControlPacketSize on, so each packet has its own fixed
    // place whatever length arrives.
    Batch(std::uint8_t* packets, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            io[i] = iovec{packets + i * kShmControlPacketSize, kShmControlPacketSize};
            messages[i].msg_hdr.msg_iov = &io[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
    }
    // The headers point into this object's own io array, and a copy would still point into the
    // original's.
    Batch(const Batch&) = delete;
    std::array<iovec, N> io{};
    std::array<mmsghdr, N> messages{};
};

}  // namespace

core::Result<ShmClient> ShmClient::open(core::UniqueFd controlEnd, Timeout timeout) {
    ShmClient client;
    client.control_ = std::move(controlEnd);
    if (auto r = waitReadable(client.control_.get(), timeout); !r) return r.error();
    std::uint8_t buffer[kShmControlPacketSize];
    iovec io{buffer, sizeof(buffer)};
    // The alignment lets the buffer be read as a cmsghdr, and the space is sized for a single
    // descriptor.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t n = ::recvmsg(client.control_.get(), &message, MSG_CMSG_CLOEXEC);
    if (n < 0) return lastError();
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    // A closed control end also lands here, since a read of zero bytes carries no ancillary data.
    if (!c || c->cmsg_type != SCM_RIGHTS) return std::errc::bad_message;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
    // Owned from here on, so the early returns below do not leak the received descriptor.
    core::UniqueFd section(fd);
    auto config = ShmControlPacket::decode(buffer, static_cast<std::uint64_t>(n));
    if (!config) return config.error();
    if (config->type != ShmPacketType::Config) return std::errc::bad_message;
    // The number in the packet is the sender's; ours is the one that arrived.
    config->setHandle(static_cast<std::uint64_t>(fd));
    client.config_ = *config;
    // The section is two rings end to end, a bytes and then b bytes. Widening before the addition
    // keeps the sum from wrapping: 4294967295 + 1 gives 4294967296, not 0.
    auto mapped = SharedMemorySection::map(std::move(section), std::uint64_t{config->a} + config->b);
    if (!mapped) return mapped.error();
    client.section_ = std::move(*mapped);
    return client;
}

core::Result<ShmControlPacket> ShmClient::readPacket(Timeout timeout) {
    // The socket is touched only once every packet of the previous batch has been handed out.
    if (nextIn_ == countIn_) {
        // What was copied goes back before this side waits for more.
        if (auto r = sendGiveBacks(); !r) return r.error();
        Batch<kBatch> batch(in_.data(), kBatch);
        auto& messages = batch.messages;
        int n = -1;
        for (bool waited = false, reset = false;;) {
            // Tried without blocking first, so packets already queued are taken without a poll.
            n = ::recvmmsg(control_.get(), messages.data(), kBatch, MSG_DONTWAIT, nullptr);
            if (n >= 0) break;
            // The service closed with give-backs unread: reported once, ahead of what it sent.
            if (errno == ECONNRESET && !reset) {
                reset = true;
                continue;
            }
            // Finding nothing after a timed wait ends as Timeout; without a timeout the loop waits
            // again. A second ECONNRESET is returned as an error.
            if (errno != EAGAIN || (waited && timeout)) {
                if (errno == EAGAIN) return Error::Timeout;
                return lastError();
            }
            if (auto r = waitReadable(control_.get(), timeout); !r) return r.error();
            waited = true;
        }
        countIn_ = 0;
        nextIn_ = 0;
        // An empty message is the end of the stream, after what came before it.
        while (countIn_ < static_cast<std::size_t>(n) && messages[countIn_].msg_len > 0) {
            lengthsIn_[countIn_] = messages[countIn_].msg_len;
            ++countIn_;
        }
        // With five messages read and the third empty, countIn_ is 2: both packets are handed out,
        // and a later read meets the end again and returns here.
        if (countIn_ == 0) return Error::Disconnected;
    }
    const std::size_t i = nextIn_++;
    return ShmControlPacket::decode(in_.data() + i * kShmControlPacketSize, lengthsIn_[i]);
}

core::Result<> ShmClient::sendGiveBacks() {
    if (countOut_ == 0) return {};
    Batch<kGiveBackBatch> batch(out_.data(), countOut_);
    auto& messages = batch.messages;
    std::size_t sent = 0;
    // sendmmsg may take fewer than asked. If it takes 3 of 4, the next call starts at messages[3].
    while (sent < countOut_) {
        const int n = ::sendmmsg(control_.get(), messages.data() + sent, static_cast<unsigned>(countOut_ - sent),
                                 MSG_NOSIGNAL);
        if (n < 0) {
            // A failed send drops the whole queue, so these give-backs are not tried again.
            countOut_ = 0;
            return lastError();
        }
        sent += static_cast<std::size_t>(n);
    }
    countOut_ = 0;
    return {};
}

core::Result<> ShmClient::sendPacket(const ShmControlPacket& packet) {
    // Queued give-backs belong to older messages and must reach the service before this packet.
    if (auto r = sendGiveBacks(); !r) return r;
    std::uint8_t buffer[kShmControlPacketSize];
    auto length = ShmControlPacket::encode(packet, buffer, sizeof(buffer));
    if (!length) return length.error();
    if (::send(control_.get(), buffer, *length, MSG_NOSIGNAL) < 0) return lastError();
    return {};
}

core::Result<ShmClient::Announced> ShmClient::nextAnnounced(Timeout timeout) {
    for (;;) {
        // Once the end has been seen, later calls return at once without reading the socket.
        if (ended_) return Error::Disconnected;
        auto packet = readPacket(timeout);
        if (!packet) {
            // Other errors, such as Timeout, leave the stream open for another call.
            if (packet.error() == Error::Disconnected) ended_ = true;
            return packet.error();
        }
        switch (packet->type) {
            case ShmPacketType::DataAvailable:
                // Keeps the later copy inside the service's ring. With a capacity of 4096, offset
                // 4000 and size 96 pass, while size 97 is refused.
                if (packet->b == 0 || std::uint64_t{packet->a} + packet->b > writeCapacity()) {
                    return std::errc::bad_message;
                }
                return Announced{packet->a, packet->b};
            // The service giving back what this side wrote: its region is free again.
            case ShmPacketType::DataConsumed:
                continue;
            case ShmPacketType::Shutdown:
                ended_ = true;
                return Error::Disconnected;
            default:
                return std::errc::bad_message;
        }
    }
}

core::Result<ShmClient::Message> ShmClient::receive(Timeout timeout, bool giveBackNow) {
    auto announced = nextAnnounced(timeout);
    if (!announced) return announced.error();
    // The service's ring starts at the section's first byte, so the offset applies as it is.
    const std::uint8_t* at = section_.data() + announced->offset;
    Message message{announced->offset, std::vector<std::uint8_t>(at, at + announced->size)};
    // Recorded before giving back, because giveBack looks the message up in held_.
    held_.push_back(*announced);
    // A service that has gone shows at the next receive; this message is the caller's.
    if (giveBackNow) (void)giveBack(announced->offset, announced->size);
    return message;
}

core::Result<std::uint32_t> ShmClient::receive(std::uint8_t* buffer, std::size_t capacity, Timeout timeout) {
    auto announced = nextAnnounced(timeout);
    if (!announced) return announced.error();
    // Reported only after the give-back below, so a message that is too long still frees its
    // space.
    const bool fits = announced->size <= capacity;
    if (fits) std::memcpy(buffer, section_.data() + announced->offset, announced->size);
    // Behind what an earlier receive kept, in order.
    if (!held_.empty()) {
        held_.push_back(*announced);
        // This also gives back everything held before it, since the service expects announcement
        // order.
        if (auto r = giveBack(announced->offset, announced->size); !r) return r.error();
    } else {
        (void)ShmControlPacket::encode({ShmPacketType::DataConsumed, announced->offset, announced->size},
                                       out_.data() + countOut_ * kShmControlPacketSize, kShmControlPacketSize);
        // The fourth give-back triggers the send, which also keeps the next one within out_. Fewer
        // than four wait until the next batch is read or another packet is sent.
        if (++countOut_ == kGiveBackBatch) {
            if (auto r = sendGiveBacks(); !r) return r.error();
        }
    }
    if (!fits) return Error::OverflowOnRead;
    return announced->size;
}

core::Result<> ShmClient::giveBack(std::uint32_t offset, std::uint32_t size) {
    // When two held messages share offset and size, the older one matches.
    const auto at = std::find_if(held_.begin(), held_.end(),
                                 [&](const Announced& a) { return a.offset == offset && a.size == size; });
    if (at == held_.end()) return std::errc::invalid_argument;
    const auto end = at + 1;
    // With A, B and C held and B asked for, A and B are sent and C stays held.
    for (auto m = held_.begin(); m != end; ++m) {
        if (auto r = sendPacket(ShmControlPacket{ShmPacketType::DataConsumed, m->offset, m->size}); !r) {
            // Forgets only those already sent; the one that failed and those after it remain held.
            held_.erase(held_.begin(), m);
            return r;
        }
    }
    held_.erase(held_.begin(), end);
    return {};
}

core::Result<> ShmClient::send(std::uint32_t offset, const std::vector<std::uint8_t>& bytes) {
    if (std::uint64_t{offset} + bytes.size() > readCapacity()) return std::errc::invalid_argument;
    // The client's ring follows the service's: with a writeCapacity of 4096, offset 100 is byte
    // 4196 of the section. The bytes are in place before the packet announces them. Nothing here
    // tracks which regions are still in use, so the caller must choose a free offset.
    std::memcpy(section_.data() + writeCapacity() + offset, bytes.data(), bytes.size());
    return sendPacket(ShmControlPacket{ShmPacketType::DataAvailable, offset, static_cast<std::uint32_t>(bytes.size())});
}

// SOCK_SEQPACKET keeps message boundaries, which the one-packet-per-read handling relies on.
core::Result<std::pair<core::UniqueFd, core::UniqueFd>> seqpacketPair() {
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return lastError();
    return std::pair{core::UniqueFd(ends[0]), core::UniqueFd(ends[1])};
}

// MSG_NOSIGNAL makes a closed peer show as -1 with EPIPE instead of a SIGPIPE that would end the
// test process.
long sendBlocking(int fd, const void* data, std::size_t size) { return ::send(fd, data, size, MSG_NOSIGNAL); }

// Returns 0 when the peer has closed; a message longer than capacity is cut to fit.
long receiveBlocking(int fd, void* buffer, std::size_t capacity) { return ::recv(fd, buffer, capacity, 0); }

TempRuntimeDir::TempRuntimeDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-pipe-XXXXXX").string();
    // mkdtemp replaces the X characters in pattern itself. If it fails, path_ stays empty and the
    // destructor removes nothing.
    if (::mkdtemp(pattern.data())) path_ = pattern;
    core::paths::setRuntimeDir(path_);
}

TempRuntimeDir::~TempRuntimeDir() {
    core::paths::setRuntimeDir({});
    std::error_code ignored;
    // The overload taking an error code keeps a failed removal from throwing out of the
    // destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

// The mutex covers lines, so threads may log while a test reads what was captured.
class LogCapture::Handler : public logg::LogHandler {
public:
    void log(std::uint32_t, const char* message, std::size_t) override {
        std::lock_guard guard(mutex);
        lines.emplace_back(message);
    }
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

LogCapture::LogCapture() : handler_(std::make_shared<Handler>()) { logg::setLogger(handler_); }
LogCapture::~LogCapture() { logg::setLogger(nullptr); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard guard(handler_->mutex);
    return handler_->lines;
}

// Searches a copy taken at the call, so lines logged meanwhile are not seen. The text must lie
// within one line.
bool LogCapture::contains(const std::string& text) const {
    for (const auto& line : lines()) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

int forkChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    // The parent leaves here with the child's pid, or with -1 when fork failed.
    if (pid != 0) return pid;
    int code = 100;
    try {
        // Only the low 8 bits reach the parent, so 256 would arrive as 0. A body that returns 101
        // looks the same as one that threw.
        code = body();
    } catch (...) {
        code = 101;
    }
    // No destructors or atexit handlers of the parent's objects run in the child.
    ::_exit(code);
}

int waitChild(int pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        // A signal can interrupt the wait while the child still runs, so only other errors give
        // up.
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace utils::pipe::peer
