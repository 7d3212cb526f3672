#pragma once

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
#include "utils/pipe/shm_stream_positions.h"

// Test equipment: the other end of the pipes, as a client process builds it.
namespace utils::pipe::peer {

// The client side of a shared-memory pipe, following the packet format, the
// section layout and the order rules the service expects.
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
    ShmClient& operator=(ShmClient&& other) noexcept;
    // Tells the service that nothing will be read any more.
    ~ShmClient();

    // The next published record of the service's ring, copied out; given back
    // unless told not to. With nothing published it waits for the wake-up, and
    // says so in the section even when it may not wait: a caller that then
    // polls controlHandle() is woken by the next record.
    core::Result<Message> receive(Timeout timeout, bool giveBack = true);
    // Gives back every record received up to and including the one at offset
    // of size bytes; one never received is invalid_argument.
    core::Result<> giveBack(std::uint32_t offset, std::uint32_t size);
    // Places a message in the client's own ring at offset and announces it.
    core::Result<> send(std::uint32_t offset, const std::vector<std::uint8_t>& bytes);

    core::Result<> sendPacket(const ShmControlPacket& packet);
    core::Result<ShmControlPacket> readPacket(Timeout timeout);

    std::uint32_t writeCapacity() const noexcept { return config_.a; }
    std::uint32_t readCapacity() const noexcept { return config_.b; }
    int sectionHandle() const noexcept { return section_.handle(); }
    int controlHandle() const noexcept { return control_.get(); }
    // The service's positions in the section, for tests that play a client gone wrong.
    ShmStreamPositions& positions() const noexcept { return *positions_; }

private:
    void markClosed() noexcept;

    core::UniqueFd control_;
    ShmControlPacket config_;
    SharedMemorySection section_;
    ShmStreamPositions* positions_ = nullptr;
    std::uint32_t read_ = 0;
    std::uint32_t givenBack_ = 0;
    // What was read and not yet given back, oldest first.
    std::deque<ShmRecordSlot> held_;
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
