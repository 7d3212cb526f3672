#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/linux/unique_fd.h"
#include "core/result.h"
#include "logg/log.h"
#include "utils/pipe/os_pipe_interface.h"
#include "utils/pipe/shared_memory_section.h"
#include "utils/pipe/shm_control_packet.h"

// Test equipment: the other end of the pipes, as a client process builds it.
namespace utils::pipe::peer {

// The client side of a shared-memory pipe, as a client process outside this
// system builds it from the packet format, the section layout and the order
// rules alone: Config first, then one DataAvailable per message, each given
// back with a DataConsumed of the same offset and size, in the order announced.
class ShmClient {
public:
    struct Message {
        std::uint32_t offset = 0;
        std::vector<std::uint8_t> bytes;
    };

    // Reads Config from the control end, then maps the section it carries.
    static core::Result<ShmClient> open(core::UniqueFd controlEnd, Timeout timeout);

    ShmClient() = default;
    ShmClient(ShmClient&&) noexcept = default;
    ShmClient& operator=(ShmClient&& other) noexcept = default;

    // The next message announced, copied out of the service's ring; given back
    // unless told not to. The end of the stream (Shutdown, or the control pipe
    // closing) is Disconnected once every message announced before it is read.
    core::Result<Message> receive(Timeout timeout, bool giveBack = true);
    // The same into a buffer of the caller's, and given back: its size. A
    // message longer than capacity is given back unread: OverflowOnRead. As a
    // client that keeps up with a fast stream would, it reads the control
    // packets waiting with one call and sends the give-backs of what it has
    // copied with one call, before it next waits or sends anything else.
    core::Result<std::uint32_t> receive(std::uint8_t* buffer, std::size_t capacity, Timeout timeout);
    // Gives back, in order, every message received up to and including the
    // one at offset of size bytes; one never received is invalid_argument.
    core::Result<> giveBack(std::uint32_t offset, std::uint32_t size);
    // Places a message in the client's own ring at offset and announces it.
    core::Result<> send(std::uint32_t offset, const std::vector<std::uint8_t>& bytes);

    core::Result<> sendPacket(const ShmControlPacket& packet);
    core::Result<ShmControlPacket> readPacket(Timeout timeout);

    std::uint32_t writeCapacity() const noexcept { return config_.a; }
    std::uint32_t readCapacity() const noexcept { return config_.b; }
    int sectionHandle() const noexcept { return section_.handle(); }
    // The mapped section, for tests that look at what the service placed.
    const std::uint8_t* section() const noexcept { return section_.data(); }
    int controlHandle() const noexcept { return control_.get(); }

private:
    struct Announced {
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
    };
    static constexpr std::size_t kBatch = 32;
    // Give-backs sent together: few enough that a writer waiting for space
    // gets it while this side still copies the rest of a batch.
    static constexpr std::size_t kGiveBackBatch = 4;

    // The next DataAvailable, checked against the service's ring.
    core::Result<Announced> nextAnnounced(Timeout timeout);
    // The give-backs not yet sent, in one call.
    core::Result<> sendGiveBacks();

    core::UniqueFd control_;
    // Control packets read and not yet handled: [nextIn_, countIn_).
    std::array<std::uint8_t, kShmControlPacketSize * kBatch> in_{};
    std::array<std::uint32_t, kBatch> lengthsIn_{};
    std::size_t countIn_ = 0;
    std::size_t nextIn_ = 0;
    // Give-backs waiting to be sent, in order.
    std::array<std::uint8_t, kShmControlPacketSize * kGiveBackBatch> out_{};
    std::size_t countOut_ = 0;
    ShmControlPacket config_;
    SharedMemorySection section_;
    // What was read and not yet given back, oldest first.
    std::deque<Announced> held_;
    bool ended_ = false;
};

// A connected SOCK_SEQPACKET pair.
core::Result<std::pair<core::UniqueFd, core::UniqueFd>> seqpacketPair();
// One whole message, blocking; the byte count or -1.
long sendBlocking(int fd, const void* data, std::size_t size);
long receiveBlocking(int fd, void* buffer, std::size_t capacity);

// A fresh runtime folder for the pipes' sockets, removed afterwards.
class TempRuntimeDir {
public:
    TempRuntimeDir();
    ~TempRuntimeDir();
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

// Keeps every log line while installed.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    bool contains(const std::string& text) const;
    std::vector<std::string> lines() const;

private:
    class Handler;
    std::shared_ptr<Handler> handler_;
};

// Runs body in a forked child, which ends with body's return value.
int forkChild(const std::function<int()>& body);
// The child's exit status, or -1 when it did not exit normally.
int waitChild(int pid);

}  // namespace utils::pipe::peer
