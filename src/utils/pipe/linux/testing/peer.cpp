#include "utils/pipe/linux/testing/peer.h"

#include <poll.h>
#include <sys/mman.h>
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

core::Result<> waitReadable(int fd, Timeout timeout) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout ? static_cast<int>(timeout->count()) : -1);
    if (ready < 0) return lastError();
    if (ready == 0) return Error::Timeout;
    return {};
}

}  // namespace

core::Result<ShmClient> ShmClient::open(core::UniqueFd controlEnd, Timeout timeout) {
    ShmClient client;
    client.control_ = std::move(controlEnd);
    if (auto r = waitReadable(client.control_.get(), timeout); !r) return r.error();
    std::uint8_t buffer[kShmControlPacketSize];
    iovec io{buffer, sizeof(buffer)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t n = ::recvmsg(client.control_.get(), &message, MSG_CMSG_CLOEXEC);
    if (n < 0) return lastError();
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    if (!c || c->cmsg_type != SCM_RIGHTS) return std::errc::bad_message;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
    core::UniqueFd section(fd);
    auto config = ShmControlPacket::decode(buffer, static_cast<std::uint64_t>(n));
    if (!config) return config.error();
    if (config->type != ShmPacketType::Config) return std::errc::bad_message;
    // The number in the packet is the sender's; ours is the one that arrived.
    config->setHandle(static_cast<std::uint64_t>(fd));
    client.config_ = *config;
    auto mapped = SharedMemorySection::map(std::move(section), shmSectionSize(config->a, config->b));
    if (!mapped) return mapped.error();
    client.section_ = std::move(*mapped);
    client.positions_ =
        reinterpret_cast<ShmStreamPositions*>(client.section_.data() + shmPositionsOffset(config->a, config->b));
    return client;
}

ShmClient& ShmClient::operator=(ShmClient&& other) noexcept {
    if (this != &other) {
        markClosed();
        control_ = std::move(other.control_);
        config_ = other.config_;
        section_ = std::move(other.section_);
        positions_ = std::exchange(other.positions_, nullptr);
        read_ = other.read_;
        givenBack_ = other.givenBack_;
        held_ = std::move(other.held_);
        ended_ = other.ended_;
    }
    return *this;
}

ShmClient::~ShmClient() { markClosed(); }

void ShmClient::markClosed() noexcept {
    if (!section_.mapped() || !positions_) return;
    // The rings are unmapped first, and the word is set right before the
    // control pipe closes: the service hears of the end when it would from
    // the pipe alone, not a whole unmapping earlier.
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t rings = shmPositionsOffset(writeCapacity(), readCapacity()) / page * page;
    if (rings > 0) ::munmap(section_.data(), rings);
    shmWord(positions_->readerClosed).store(1, std::memory_order_release);
    control_.reset();
}

core::Result<ShmControlPacket> ShmClient::readPacket(Timeout timeout) {
    if (auto r = waitReadable(control_.get(), timeout); !r) return r.error();
    std::uint8_t buffer[kShmControlPacketSize];
    ssize_t n = ::recv(control_.get(), buffer, sizeof(buffer), 0);
    // The service closed with give-backs unread: reported once, ahead of what it sent.
    if (n < 0 && errno == ECONNRESET) n = ::recv(control_.get(), buffer, sizeof(buffer), 0);
    if (n < 0) return lastError();
    if (n == 0) return Error::Disconnected;
    return ShmControlPacket::decode(buffer, static_cast<std::uint64_t>(n));
}

core::Result<> ShmClient::sendPacket(const ShmControlPacket& packet) {
    std::uint8_t buffer[kShmControlPacketSize];
    auto length = ShmControlPacket::encode(packet, buffer, sizeof(buffer));
    if (!length) return length.error();
    if (::send(control_.get(), buffer, *length, MSG_NOSIGNAL) < 0) return lastError();
    return {};
}

core::Result<ShmClient::Message> ShmClient::receive(Timeout timeout, bool giveBackNow) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
    for (;;) {
        if (read_ != shmWord(positions_->published).load(std::memory_order_acquire)) {
            auto& shared = positions_->slots[read_ % kShmRecordSlots];
            const ShmRecordSlot slot{shmWord(shared.offset).load(std::memory_order_relaxed),
                                     shmWord(shared.size).load(std::memory_order_relaxed)};
            if (slot.size == 0 || std::uint64_t{slot.offset} + slot.size > writeCapacity()) {
                return std::errc::bad_message;
            }
            Message message{slot.offset, std::vector<std::uint8_t>(section_.data() + slot.offset,
                                                                  section_.data() + slot.offset + slot.size)};
            ++read_;
            held_.push_back(slot);
            // A service that has gone shows at the next receive; this record is the caller's.
            if (giveBackNow) (void)giveBack(slot.offset, slot.size);
            return message;
        }
        if (ended_) return Error::Disconnected;
        shmWord(positions_->readerWaiting).store(1, std::memory_order_seq_cst);
        if (read_ != shmWord(positions_->published).load(std::memory_order_seq_cst)) continue;

        Timeout left;
        if (deadline) {
            left = std::max(std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()),
                            std::chrono::milliseconds(0));
        }
        auto packet = readPacket(left);
        if (!packet) {
            if (packet.error() != Error::Disconnected) return packet.error();
            ended_ = true;
            continue;
        }
        // What the service published before it ended is still read.
        if (packet->type == ShmPacketType::Shutdown) {
            ended_ = true;
        } else if (packet->type != ShmPacketType::DataAvailable) {
            return std::errc::bad_message;
        }
    }
}

core::Result<> ShmClient::giveBack(std::uint32_t offset, std::uint32_t size) {
    const auto at = std::find_if(held_.begin(), held_.end(),
                                 [&](const ShmRecordSlot& s) { return s.offset == offset && s.size == size; });
    if (at == held_.end()) return std::errc::invalid_argument;
    const auto count = static_cast<std::uint32_t>(at - held_.begin()) + 1;
    held_.erase(held_.begin(), at + 1);
    givenBack_ += count;
    shmWord(positions_->consumed).store(givenBack_, std::memory_order_seq_cst);
    auto writerWaiting = shmWord(positions_->writerWaiting);
    if (writerWaiting.load(std::memory_order_seq_cst) == 0 || writerWaiting.exchange(0) == 0) return {};
    return sendPacket(ShmControlPacket{ShmPacketType::DataConsumed, 0, 0});
}

core::Result<> ShmClient::send(std::uint32_t offset, const std::vector<std::uint8_t>& bytes) {
    if (std::uint64_t{offset} + bytes.size() > readCapacity()) return std::errc::invalid_argument;
    std::memcpy(section_.data() + writeCapacity() + offset, bytes.data(), bytes.size());
    return sendPacket(ShmControlPacket{ShmPacketType::DataAvailable, offset, static_cast<std::uint32_t>(bytes.size())});
}

core::Result<std::pair<core::UniqueFd, core::UniqueFd>> seqpacketPair() {
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return lastError();
    return std::pair{core::UniqueFd(ends[0]), core::UniqueFd(ends[1])};
}

long sendBlocking(int fd, const void* data, std::size_t size) { return ::send(fd, data, size, MSG_NOSIGNAL); }

long receiveBlocking(int fd, void* buffer, std::size_t capacity) { return ::recv(fd, buffer, capacity, 0); }

TempRuntimeDir::TempRuntimeDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-pipe-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
    core::paths::setRuntimeDir(path_);
}

TempRuntimeDir::~TempRuntimeDir() {
    core::paths::setRuntimeDir({});
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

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

bool LogCapture::contains(const std::string& text) const {
    for (const auto& line : lines()) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

int forkChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    int code = 100;
    try {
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
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace utils::pipe::peer
