#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/linux/unique_fd.h"
#include "core/result.h"
#include "utils/pipe/error.h"

namespace utils::pipe {

// An absent time-out waits without limit.
using Timeout = std::optional<std::chrono::milliseconds>;

enum class PipeMode : std::uint8_t {
    Listening = 0,  // offers the pipe and accepts connections
    Service = 1,    // the service's end of one connection (also of a control pipe)
    Client = 2,     // connects to a pipe by its name
};

inline constexpr std::uint64_t kOsPipeMaxMessageSize = 16384;
inline constexpr std::string_view kPipePathPrefix = "\\\\.\\pipe\\";

// Writes a message that carries a handle into buffer and returns its length.
// The handle is the sender's descriptor number; the receiver finds its own
// number for it among the handles that arrive with the message.
using HandleEncoder =
    std::function<core::Result<std::uint64_t>(std::uint8_t* buffer, std::uint64_t capacity, int handle)>;

// A message read together with the descriptors that travelled with it, in the
// order they were sent. They belong to the receiver from here on.
struct ReceivedMessage {
    std::uint64_t size = 0;
    std::vector<core::UniqueFd> handles;
};

// Where the pipe "\\.\pipe\" + name lives: the socket `name` in the runtime
// folder. A path without the prefix, or a name that is empty or would leave
// the folder, is invalid_argument.
core::Result<std::filesystem::path> socketPath(std::string_view pipePath);

// The socket file that serves a pipe path now. Each listen makes a new file,
// so a server that restarted shows as another one (its inode number may be
// the old file's again, its change time not).
struct ServerSocket {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t changedNs = 0;
    friend bool operator==(const ServerSocket&, const ServerSocket&) = default;
};
// Nothing while no socket file is there (nor for a path socketPath refuses).
std::optional<ServerSocket> serverSocket(std::string_view pipePath);

// One endpoint of a message pipe: an AF_UNIX SOCK_SEQPACKET socket. Every
// wait also watches the endpoint's interrupt descriptor, so another thread
// can end it.
//
// One thread at a time reads and one thread at a time writes; a read and a
// write may run at once. interrupt() may be called from any thread.
class OsPipeInterface {
public:
    OsPipeInterface(std::string name, PipeMode mode);
    virtual ~OsPipeInterface();
    OsPipeInterface(const OsPipeInterface&) = delete;
    OsPipeInterface& operator=(const OsPipeInterface&) = delete;

    virtual std::uint64_t maxMessageSize() const;

    // Reads one message. A message longer than capacity fills the buffer and
    // gives OverflowOnRead; the next read returns what is left of it. A read
    // that times out takes nothing, so the next read returns the message that
    // arrives. Handles that come with the message are closed.
    virtual core::Result<std::uint64_t> read(std::uint8_t* buffer, std::uint64_t capacity, Timeout timeout);

    // Writes one whole message. A write that times out keeps a copy of the
    // message and sends it before the next one, so the caller's buffer is free
    // at once and the order of messages holds. A later write waits for it
    // within its own time-out and, if it is still not out, fails with
    // InvalidState without taking its own message.
    virtual core::Result<> write(const std::uint8_t* data, std::uint64_t size, Timeout timeout);

    // Writes one whole message within the time-out or not at all: unlike
    // write, a message that cannot go keeps no copy and is not logged, so the
    // caller may take back what it announced. A message still in flight from
    // an earlier write goes first; while it cannot, this one gives Timeout too.
    core::Result<> tryWrite(const std::uint8_t* data, std::uint64_t size, Timeout timeout);

    // Listening mode: binds the socket and starts accepting.
    core::Result<> listen();
    // Listening mode: waits for the next connection and returns its service endpoint.
    core::Result<std::unique_ptr<OsPipeInterface>> accept();
    // Listening mode: the service endpoint of a connection already made, or
    // null when none is waiting; never waits.
    core::Result<std::unique_ptr<OsPipeInterface>> acceptWaiting();
    // Listening mode: as accept, and meanwhile watches the given service
    // endpoints, which nobody reads, for their peers hanging up. Ends with the
    // next connection, or with none and the indices of the watched endpoints
    // whose peers have gone.
    struct Watched {
        std::unique_ptr<OsPipeInterface> connection;
        std::vector<std::size_t> hungUp;
    };
    core::Result<Watched> acceptWatching(const std::vector<const OsPipeInterface*>& watched);
    // Client mode: connects to the pipe. No one listening is AddressNotFound
    // (not logged: clients try again). A server that runs neither as root nor
    // as this process's user is refused.
    core::Result<> connect();

    // The messages already waiting, up to count of them, with one system call:
    // message i lands in buffers + i * size, its whole length in lengths[i]
    // (longer than size: cut to size). With none waiting it waits up to the
    // time-out for the first; a time-out is Timeout, the end of the connection
    // Disconnected once no message is left before it. Handles that come with
    // them are closed. Not for a pipe whose last read overflowed.
    core::Result<std::size_t> readWaiting(std::uint8_t* buffers, std::size_t size, std::uint64_t* lengths,
                                          std::size_t count, Timeout timeout);

    // As many of count messages, each size bytes and laid end to end at
    // messages, as the other end has room for now, with one system call: how
    // many went, in order. Never waits and keeps no copy: none going is
    // Timeout, the end of the connection Disconnected. Not for an endpoint
    // with a write in flight.
    core::Result<std::size_t> tryWriteBatch(const std::uint8_t* messages, std::size_t size, std::size_t count);

    // Waits up to the time-out until a message is there to read, and reads
    // nothing: Timeout, or Interrupted by interrupt().
    core::Result<> waitReadable(Timeout timeout);

    // The endpoint's socket, for a thread that waits on many endpoints at
    // once; it stays the endpoint's.
    int handle() const noexcept { return socket_.get(); }

    // As read, and hands out the descriptors that arrived with the message
    // (with its last part, when it overflowed).
    core::Result<ReceivedMessage> readWithHandles(std::uint8_t* buffer, std::uint64_t capacity, Timeout timeout);

    // Ends the wait in progress, or the next one, with Interrupted. Several
    // interrupts before a wait end only that one wait.
    core::Result<> interrupt();

    // Encodes a message with the encoder and sends it with a copy of handle
    // attached. handle stays the caller's. The handle goes only to the process
    // at the other end of this connection: any other target process id is
    // refused with operation_not_permitted before anything is encoded.
    core::Result<> writeWithHandle(std::uint8_t* buffer, std::uint64_t capacity, const HandleEncoder& encoder,
                                   int handle, std::int64_t targetProcessId, Timeout timeout);

    const std::string& name() const noexcept { return name_; }
    PipeMode mode() const noexcept { return mode_; }
    // The process at the other end, as it was when the connection was made; -1 when none.
    std::int64_t peerProcessId() const noexcept { return peerProcessId_; }
    // The user the process at the other end ran as when the connection was made; -1 when none.
    std::int64_t peerUserId() const noexcept { return peerUserId_ ? static_cast<std::int64_t>(*peerUserId_) : -1; }
    // The groups of that process then: its group first, then its supplementary
    // groups; empty when none.
    const std::vector<std::uint32_t>& peerGroupIds() const noexcept { return peerGroupIds_; }
    // Whether the other end has closed its side, without reading or waiting:
    // a connection that its peer ended unserved shows so at once.
    bool peerHungUp() const;
    // True while a timed-out write still waits to be sent.
    bool writeInFlight() const noexcept { return inFlight_.has_value(); }

protected:
    void setName(std::string name) { name_ = std::move(name); }
    // Takes one end of a connected socket pair; creates the interrupt descriptor.
    core::Result<> adopt(core::UniqueFd socket);
    // writeWithHandle without the peer check, for a channel whose other end is
    // handed to its process afterwards.
    core::Result<> writeWithHandleToPeer(std::uint8_t* buffer, std::uint64_t capacity, const HandleEncoder& encoder,
                                         int handle, Timeout timeout);

private:
    enum class WaitOutcome { Interrupted, Completed, Timeout };
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    struct OutgoingMessage {
        std::vector<std::uint8_t> bytes;
        core::UniqueFd handle;
    };

    core::Result<> createInterruptEvent();
    core::Result<> readPeerCredentials();
    core::Result<WaitOutcome> wait(int fd, bool forWrite, const Deadline& deadline);
    // After a socket call failed: success to try it again (the socket is
    // ready), or how the operation ends.
    core::Result<> waitToRetry(bool forWrite, const Deadline& deadline);
    core::Result<> checkConnected(const char* operation) const;
    // Waits until a message or an interrupt is there; a message wins.
    core::Result<WaitOutcome> waitForMessage(const Deadline& deadline);
    // One message, up to capacity bytes of it into buffer and the rest into
    // readBuffer_; its whole size.
    core::Result<std::uint64_t> receive(std::uint8_t* buffer, std::uint64_t capacity, const Deadline& deadline);
    core::Result<std::uint64_t> readMessage(std::uint8_t* buffer, std::uint64_t capacity, Timeout timeout);
    core::Result<> send(const std::uint8_t* data, std::uint64_t size, int handle, Timeout timeout,
                        bool keepOnTimeout = true);
    core::Result<> sendNow(const std::uint8_t* data, std::uint64_t size, int handle, const Deadline& deadline);

    std::string name_;
    PipeMode mode_;
    core::UniqueFd socket_;
    core::UniqueFd interruptEvent_;
    std::int64_t peerProcessId_ = -1;
    std::optional<std::uint32_t> peerUserId_;
    std::vector<std::uint32_t> peerGroupIds_;

    // The socket file a listening endpoint made; removed with the endpoint if
    // it is still that file.
    std::filesystem::path boundPath_;
    std::uint64_t boundDevice_ = 0;
    std::uint64_t boundInode_ = 0;

    // Reader side: the part of a message that did not fit the reader's
    // buffer, handed out by the next reads.
    std::vector<std::uint8_t> readBuffer_;
    std::uint64_t readOffset_ = 0;
    std::uint64_t readSize_ = 0;
    bool readHeld_ = false;
    std::vector<core::UniqueFd> readHandles_;

    // Writer side: the message of a write that timed out.
    std::optional<OutgoingMessage> inFlight_;
};

// The control channel of a shared-memory pipe: a connected socket pair of
// which this endpoint is the service's end. Its log name is
// "QuorvaneAnonPipe-" followed by a process-wide counter.
class OsAnonymousPipeInterface : private OsPipeInterface {
public:
    explicit OsAnonymousPipeInterface(PipeMode mode);

    // Creates the pair and returns its client end.
    core::Result<core::UniqueFd> init();

    // The client end goes to its process later, over that client's own
    // connection, whose writeWithHandle checks the process; here the other
    // end is still in this process, so there is no peer to check.
    core::Result<> writeWithHandle(std::uint8_t* buffer, std::uint64_t capacity, const HandleEncoder& encoder,
                                   int handle, Timeout timeout) {
        return writeWithHandleToPeer(buffer, capacity, encoder, handle, timeout);
    }

    using OsPipeInterface::handle;
    using OsPipeInterface::interrupt;
    using OsPipeInterface::maxMessageSize;
    using OsPipeInterface::mode;
    using OsPipeInterface::name;
    using OsPipeInterface::read;
    using OsPipeInterface::readWaiting;
    using OsPipeInterface::readWithHandles;
    using OsPipeInterface::tryWrite;
    using OsPipeInterface::tryWriteBatch;
    using OsPipeInterface::waitReadable;
    using OsPipeInterface::write;
    using OsPipeInterface::writeInFlight;
};

}  // namespace utils::pipe
