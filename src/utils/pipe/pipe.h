#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/linux/unique_fd.h"
#include "core/result.h"
#include "utils/pipe/error.h"
#include "utils/pipe/os_pipe_interface.h"

namespace utils::pipe {

class ControlSender;
class OsSharedMemoryPipe;

// A message pipe over either an OS pipe endpoint or a shared-memory pipe.
class Pipe {
public:
    struct SharedMemory;

    ~Pipe();
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    // A listening endpoint of the pipe "\\.\pipe\" + name.
    static core::Result<std::unique_ptr<Pipe>> createServer(std::string_view name);
    // A client connection to the pipe "\\.\pipe\" + name; AddressNotFound
    // while no server listens. Failures are not logged: the caller knows
    // whether one is worth a line (a client that retries logs a spell once).
    static core::Result<std::unique_ptr<Pipe>> connect(std::string_view name);
    // A shared-memory pipe for the client process; the returned client end of
    // its control pipe goes to that process with writeWithHandle. The sender
    // sends its control packets that the client's end had no room for, as it
    // drains, and finishes its close.
    static core::Result<SharedMemory> createSharedMemory(std::uint64_t clientProcessId, std::uint32_t writeCapacity,
                                                         std::uint32_t readCapacity,
                                                         const std::shared_ptr<ControlSender>& sender);

    // OS pipes only.
    core::Result<std::unique_ptr<Pipe>> accept();
    // A connection already made, or null when none is waiting; never waits.
    core::Result<std::unique_ptr<Pipe>> acceptWaiting();
    // As accept, and meanwhile watches connections of this server that nobody
    // reads for their peers hanging up: ends with the next connection, or with
    // none and the indices of the watched connections whose peers have gone.
    struct Watched {
        std::unique_ptr<Pipe> connection;
        std::vector<std::size_t> hungUp;
    };
    core::Result<Watched> acceptWatching(const std::vector<const Pipe*>& watched);
    core::Result<> interrupt();
    core::Result<> writeWithHandle(std::uint8_t* buffer, std::uint64_t capacity, const HandleEncoder& encoder,
                                   int handle, std::int64_t targetProcessId, Timeout timeout);
    core::Result<ReceivedMessage> readWithHandles(std::uint8_t* buffer, std::uint64_t capacity, Timeout timeout);
    // The process at the other end of an OS pipe connection; -1 otherwise.
    std::int64_t peerProcessId() const noexcept;
    // The user of that process, as the connection was made; -1 otherwise.
    std::int64_t peerUserId() const noexcept;
    // Its group and supplementary groups then; empty otherwise.
    std::vector<std::uint32_t> peerGroupIds() const;
    // Whether the other end of an OS pipe connection has closed its side;
    // never waits. True for a shared-memory pipe.
    bool peerHungUp() const;

    core::Result<std::uint64_t> read(std::uint8_t* buffer, std::uint64_t capacity, Timeout timeout);
    core::Result<> write(const std::uint8_t* data, std::uint64_t size, Timeout timeout);
    std::uint64_t maxMessageSize() const;

    // One request and its reply on this connection: writes the request as one
    // message, then, unless replyCapacity is 0 (the value is then 0), reads one
    // message of at most replyCapacity bytes. Each step has the whole time-out.
    // Request and reply may be the same memory. Failures are those of write and
    // read, unchanged.
    core::Result<std::uint64_t> transact(const std::uint8_t* request, std::uint64_t requestLength,
                                         std::uint8_t* reply, std::uint64_t replyCapacity, Timeout timeout);

private:
    explicit Pipe(std::unique_ptr<OsPipeInterface> os);
    explicit Pipe(std::unique_ptr<OsSharedMemoryPipe> shared);
    static std::error_code notOnSharedMemory();
    static core::Result<std::unique_ptr<Pipe>> adoptAccepted(core::Result<std::unique_ptr<OsPipeInterface>> endpoint);

    std::unique_ptr<OsPipeInterface> osPipe;
    std::unique_ptr<OsSharedMemoryPipe> sharedMemoryPipe;
};

struct Pipe::SharedMemory {
    std::unique_ptr<Pipe> pipe;
    core::UniqueFd clientEnd;
};

}  // namespace utils::pipe
