/*
 * Moves whole messages, and file descriptors beside them, over Unix seqpacket sockets. A listening
 * object binds a socket file and turns accepted connections into service objects; a client
 * connects by path, and an anonymous pipe makes both ends with socketpair. Connected sockets pass
 * through adopt, which makes the interrupt event and reads the peer's credentials. Reads go
 * through receive and writes through send, and both wait in poll on the socket and that event
 * together. State kept between calls carries a message read in parts, or one whose write timed
 * out.
 */
#include "utils/pipe/os_pipe_interface.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "logg/log.h"

namespace utils::pipe {
namespace {

// More than any message of this system carries; the kernel closes the rest.
constexpr std::size_t kMaxHandlesPerMessage = 8;

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Reads errno, so it has to run before another call can change it.
std::error_code lastError() { return {errno, std::system_category()}; }

bool isDisconnect(int error) { return error == EPIPE || error == ECONNRESET || error == ENOTCONN; }

// A fixed moment instead of a length of time: a wait resumed after a signal does not start its
// time anew. No timeout stays no deadline.
Deadline deadlineOf(Timeout timeout) {
    if (!timeout) return std::nullopt;
    return std::chrono::steady_clock::now() + *timeout;
}

// -1 lets poll wait without limit. The time left is rounded up, so 0.3 ms polls for 1 ms instead
// of spinning; a deadline already past gives 0, which only looks.
int pollTimeout(const Deadline& deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

core::Result<sockaddr_un> socketAddress(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // The terminating zero has to fit too: with the 108 bytes sun_path has on Linux, a path of 107
    // bytes passes and one of 108 is refused.
    if (text.size() >= sizeof(address.sun_path)) {
        return logg::logAndReturnErrorFmt(LOGG_HERE, std::make_error_code(std::errc::filename_too_long),
                                          "Socket path '{}' is too long", text);
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// A socket file that nobody accepts on any more, left by a process that ended
// without removing it.
bool isStale(const sockaddr_un& address) {
    // Only a refused connection counts as proof. When the probe cannot be made or fails in another
    // way, the file is taken to be in use and stays.
    core::UniqueFd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!probe) return false;
    return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 &&
           errno == ECONNREFUSED;
}

// Counts across the process, so that two anonymous pipes do not share a name.
std::atomic<std::uint64_t> anonymousPipeCounter{0};

}  // namespace

OsPipeInterface::~OsPipeInterface() {
    // Set only by a listen() that succeeded, so clients and accepted endpoints remove nothing.
    if (boundPath_.empty()) return;
    // Remove the socket file only while it is still ours: a later server may
    // have replaced it.
    struct stat now {};
    if (::stat(boundPath_.c_str(), &now) == 0 && static_cast<std::uint64_t>(now.st_dev) == boundDevice_ &&
        static_cast<std::uint64_t>(now.st_ino) == boundInode_) {
        ::unlink(boundPath_.c_str());
    }
}

core::Result<> OsPipeInterface::createInterruptEvent() {
    core::UniqueFd event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!event) return lastError();
    interruptEvent_ = std::move(event);
    return {};
}

core::Result<> OsPipeInterface::readPeerCredentials() {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    // The kernel recorded these when the connection was made, or for a client's peer when the
    // server called listen(); they do not follow a later change of user.
    if (::getsockopt(socket_.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return logg::logAndReturnError(LOGG_HERE, lastError(), "Failed to read peer credentials");
    }
    peerProcessId_ = credentials.pid;
    peerUserId_ = credentials.uid;
    // The peer's own group comes first, and its supplementary groups follow.
    peerGroupIds_.assign(1, credentials.gid);
    // The supplementary groups as they were at the peer's connect; a kernel
    // without SO_PEERGROUPS leaves the peer its own group alone.
    std::vector<gid_t> groups(16);
    for (int attempt = 0; attempt < 2; ++attempt) {
        socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(socket_.get(), SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
            groups.resize(size / sizeof(gid_t));
            peerGroupIds_.insert(peerGroupIds_.end(), groups.begin(), groups.end());
            break;
        }
        if (errno != ERANGE) break;
        // On ERANGE the kernel has put the size it needs into size. For 40 groups of 4 bytes that
        // is 160, so the second try has room for 41.
        groups.resize(size / sizeof(gid_t) + 1);
    }
    return {};
}

// Turns a bare connected socket into a usable endpoint. The event comes before the credentials;
// without it, waits on this endpoint could not be interrupted.
core::Result<> OsPipeInterface::adopt(core::UniqueFd socket) {
    socket_ = std::move(socket);
    if (auto r = createInterruptEvent(); !r) return r;
    return readPeerCredentials();
}

core::Result<> OsPipeInterface::listen() {
    if (mode_ != PipeMode::Listening) {
        return logg::logAndReturnError(LOGG_HERE, Error::InvalidOperation,
                                       "Can't init non-listening pipe as listening pipe");
    }
    auto path = socketPath(name_);
    if (!path) return path.error();
    auto address = socketAddress(*path);
    if (!address) return address.error();
    if (auto r = createInterruptEvent(); !r) return r;

    // Non-blocking, because acceptWaiting relies on EAGAIN to learn that no connection is queued;
    // a blocking accept4 would sleep where interrupt() cannot reach it.
    core::UniqueFd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener) return lastError();
    const auto* raw = reinterpret_cast<const sockaddr*>(&*address);
    if (::bind(listener.get(), raw, sizeof(*address)) != 0) {
        // A leftover file stops bind just as a live server's does. It is removed only after the
        // probe was refused, and bind then gets one more try.
        if (errno != EADDRINUSE || !isStale(*address)) return lastError();
        ::unlink(path->c_str());
        if (::bind(listener.get(), raw, sizeof(*address)) != 0) return lastError();
    }
    // Every local user may connect, so that the server can tell whom it
    // admits by the peer's credentials; the folder, not the socket, keeps
    // others from creating or replacing it.
    if (::chmod(path->c_str(), 0666) != 0) return lastError();
    if (::listen(listener.get(), SOMAXCONN) != 0) return lastError();
    struct stat bound {};
    if (::stat(path->c_str(), &bound) != 0) return lastError();

    // Stored only after the steps above have worked. The device and inode are what the destructor
    // compares before it removes the file.
    socket_ = std::move(listener);
    boundPath_ = std::move(*path);
    boundDevice_ = static_cast<std::uint64_t>(bound.st_dev);
    boundInode_ = static_cast<std::uint64_t>(bound.st_ino);
    return {};
}

core::Result<std::unique_ptr<OsPipeInterface>> OsPipeInterface::accept() {
    for (;;) {
        auto waiting = acceptWaiting();
        // A null pointer in a successful result means that nobody is queued yet. As the queue is
        // looked at before the wait, a connection already there is returned even with an interrupt
        // pending, which then ends a later wait.
        if (!waiting || *waiting) return waiting;
        auto outcome = wait(socket_.get(), false, std::nullopt);
        if (!outcome) return logg::logAndReturnError(LOGG_HERE, outcome.error(), "Failed to wait during accept");
        if (*outcome == WaitOutcome::Interrupted) return Error::Interrupted;
    }
}

// Takes a queued connection without waiting and wraps it in a Service endpoint under the
// listener's name. With none queued it succeeds with a null pointer, so callers have to check both
// the result and the pointer.
core::Result<std::unique_ptr<OsPipeInterface>> OsPipeInterface::acceptWaiting() {
    if (mode_ != PipeMode::Listening) {
        return logg::logAndReturnError(LOGG_HERE, Error::InvalidOperation, "Can't accept() in non-listening pipe");
    }
    if (!socket_) return logg::logAndReturnError(LOGG_HERE, Error::NotOpen, "Can't accept() before listen()");
    for (;;) {
        // On Linux the new socket does not inherit the listener's non-blocking flag; the sends and
        // receives below pass MSG_DONTWAIT instead.
        core::UniqueFd connection(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (connection) {
            auto endpoint = std::make_unique<OsPipeInterface>(name_, PipeMode::Service);
            if (auto r = endpoint->adopt(std::move(connection)); !r) return r.error();
            return endpoint;
        }
        // ECONNABORTED concerns one peer that gave up while queued; the next in the queue may
        // still be good.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return nullptr;
        return logg::logAndReturnError(LOGG_HERE, lastError(), "Failed to accept connection");
    }
}

// Returns at the first of an interrupt, hang-ups among the watched endpoints or a new connection,
// looked at in that order. hungUp holds positions in watched. The watched objects have to outlive
// the call, since their sockets are polled throughout.
core::Result<OsPipeInterface::Watched> OsPipeInterface::acceptWatching(
    const std::vector<const OsPipeInterface*>& watched) {
    if (mode_ != PipeMode::Listening) {
        return logg::logAndReturnError(LOGG_HERE, Error::InvalidOperation, "Can't accept() in non-listening pipe");
    }
    std::vector<pollfd> fds;
    fds.reserve(2 + watched.size());
    for (;;) {
        // The two fixed entries come first, so watched[i] is at fds[2 + i]. The list is rebuilt
        // each round, within the space reserved above.
        fds.assign({{interruptEvent_.get(), POLLIN, 0}, {socket_.get(), POLLIN, 0}});
        // Only the hang-up: a peer that writes to a connection nobody reads
        // must not wake this wait again and again.
        for (const OsPipeInterface* endpoint : watched) fds.push_back({endpoint->socket_.get(), POLLRDHUP, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return logg::logAndReturnError(LOGG_HERE, lastError(), "Failed to wait during accept");
        }
        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            // The event is non-blocking: if another wait has already emptied it, the read fails
            // and this call goes on to the other entries.
            if (::read(interruptEvent_.get(), &count, sizeof(count)) == sizeof(count)) return Error::Interrupted;
        }
        // Departures before arrivals: a peer that has gone makes room for
        // the next connection before that one is judged.
        Watched outcome;
        for (std::size_t i = 0; i < watched.size(); ++i) {
            // Any event counts, as poll also reports POLLHUP and POLLERR without being asked.
            if (fds[2 + i].revents != 0) outcome.hungUp.push_back(i);
        }
        if (!outcome.hungUp.empty()) return outcome;
        if (fds[1].revents == 0) continue;
        auto waiting = acceptWaiting();
        if (!waiting) return waiting.error();
        // The queued connection may have vanished since the poll; a null pointer then leads to
        // another round.
        if (*waiting) return Watched{std::move(*waiting), {}};
    }
}

// Looks without waiting. A missing socket counts as hung up, while a poll that fails for a reason
// other than a signal counts as still connected. POLLRDHUP shows the peer's close even while
// messages it sent are still unread.
bool OsPipeInterface::peerHungUp() const {
    if (!socket_) return true;
    pollfd fd{socket_.get(), POLLRDHUP, 0};
    while (::poll(&fd, 1, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return fd.revents != 0;
}

// Identifies the socket file now at the path, or gives nullopt when the path is invalid, the file
// is missing or it is no socket. The change time, in nanoseconds, is there because an inode number
// can be used again: 5 s and 20 ns become 5000000020.
std::optional<ServerSocket> serverSocket(std::string_view pipePath) {
    auto path = socketPath(pipePath);
    if (!path) return std::nullopt;
    struct stat file {};
    if (::stat(path->c_str(), &file) != 0 || !S_ISSOCK(file.st_mode)) return std::nullopt;
    return ServerSocket{static_cast<std::uint64_t>(file.st_dev), static_cast<std::uint64_t>(file.st_ino),
                        static_cast<std::int64_t>(file.st_ctim.tv_sec) * 1'000'000'000 + file.st_ctim.tv_nsec};
}

core::Result<> OsPipeInterface::connect() {
    if (mode_ != PipeMode::Client) {
        return logg::logAndReturnError(LOGG_HERE, Error::InvalidOperation, "Can't connect() a non-client pipe");
    }
    auto path = socketPath(name_);
    if (!path) return path.error();
    auto address = socketAddress(*path);
    if (!address) return address.error();
    core::UniqueFd connection(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!connection) return logg::logAndReturnError(LOGG_HERE, lastError(), "Failed to create socket");
    if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
        // No socket file, or one that nobody listens on: either way there is no server, and this
        // comes back without a log entry, unlike the other failures.
        if (errno == ENOENT || errno == ECONNREFUSED) return Error::AddressNotFound;
        return logg::logAndReturnErrorFmt(LOGG_HERE, lastError(), "Failed to connect to pipe '{}'", name_);
    }
    if (auto r = adopt(std::move(connection)); !r) return r;
    // adopt has just filled in peerUserId_. A server running as neither root nor this process's
    // effective user is turned away, and its socket is closed so that later reads and writes give
    // NotOpen. The user number is copied first because the reset empties it.
    if (*peerUserId_ != 0 && *peerUserId_ != ::geteuid()) {
        const std::uint32_t owner = *peerUserId_;
        socket_.reset();
        peerProcessId_ = -1;
        peerUserId_.reset();
        return logg::logAndReturnErrorFmt(LOGG_HERE, std::make_error_code(std::errc::permission_denied),
                                          "Pipe '{}' is served by user {}, not by root", name_, owner);
    }
    return {};
}

// The event keeps its count until a wait reads it. An interrupt sent while nobody waits therefore
// ends the next wait, and three sent before that read end just one. Before the event exists there
// is no wait to end, and the call succeeds.
core::Result<> OsPipeInterface::interrupt() {
    if (!interruptEvent_) return {};
    const std::uint64_t one = 1;
    if (::write(interruptEvent_.get(), &one, sizeof(one)) != sizeof(one)) {
        return logg::logAndReturnError(LOGG_HERE, lastError(), "Failed to signal interrupt");
    }
    return {};
}

// Serves accept() and, through waitToRetry, the writes. Reads use waitForMessage, which settles a
// tie between interrupt and socket the other way.
core::Result<OsPipeInterface::WaitOutcome> OsPipeInterface::wait(int fd, bool forWrite, const Deadline& deadline) {
    for (;;) {
        pollfd fds[2] = {{interruptEvent_.get(), POLLIN, 0},
                         {fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0}};
        // The time left is worked out anew each round, so signals do not lengthen the wait.
        const int ready = ::poll(fds, 2, pollTimeout(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return logg::logAndReturnError(LOGG_HERE, lastError(), "poll failed");
        }
        if (ready == 0) return WaitOutcome::Timeout;
        // The interrupt wins over a completion seen at the same time. Reading
        // the counter resets it, so one interrupt ends one wait; when another
        // thread's wait took it first, this one goes on.
        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            if (::read(interruptEvent_.get(), &count, sizeof(count)) == sizeof(count)) return WaitOutcome::Interrupted;
        }
        // An error or a hang-up completes the wait too; the caller's next call on fd finds out
        // which it was.
        if (fds[1].revents != 0) return WaitOutcome::Completed;
    }
}

// Checks only the mode and that a socket exists. A peer that has gone shows up later, in the send
// or receive itself.
core::Result<> OsPipeInterface::checkConnected(const char* operation) const {
    if (mode_ == PipeMode::Listening) {
        return logg::logAndReturnErrorFmt(LOGG_HERE, Error::InvalidOperation, "Can't {} on a listening pipe",
                                          operation);
    }
    if (!socket_) {
        return logg::logAndReturnErrorFmt(LOGG_HERE, Error::NotOpen, "Can't {} on a pipe that is not open",
                                          operation);
    }
    return {};
}

// Has to come straight after the failed call, as it starts from errno. Success means try again: a
// signal broke in, or the socket has become ready. A full socket waits here until the deadline.
core::Result<> OsPipeInterface::waitToRetry(bool forWrite, const Deadline& deadline) {
    const int error = errno;
    if (error == EINTR) return {};
    if (isDisconnect(error)) return Error::Disconnected;
    if (error != EAGAIN && error != EWOULDBLOCK) {
        return logg::logAndReturnError(LOGG_HERE, std::error_code(error, std::system_category()),
                                       forWrite ? "Failed to write to client" : "Failed to read from client");
    }
    auto outcome = wait(socket_.get(), forWrite, deadline);
    if (!outcome) {
        return logg::logAndReturnError(LOGG_HERE, outcome.error(),
                                       forWrite ? "Failed to wait during write" : "Failed to wait during read");
    }
    if (*outcome == WaitOutcome::Interrupted) return Error::Interrupted;
    if (*outcome == WaitOutcome::Timeout) return Error::Timeout;
    return {};
}

core::Result<OsPipeInterface::WaitOutcome> OsPipeInterface::waitForMessage(const Deadline& deadline) {
    for (;;) {
        pollfd fds[2] = {{interruptEvent_.get(), POLLIN, 0}, {socket_.get(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, pollTimeout(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return logg::logAndReturnError(LOGG_HERE, lastError(), "poll failed");
        }
        if (ready == 0) return WaitOutcome::Timeout;
        // A message seen together with an interrupt may have been there before
        // the read began, and such a message is read whatever the interrupt;
        // the interrupt then ends the next wait.
        if (fds[1].revents != 0) return WaitOutcome::Completed;
        // Reached when the event alone was ready. If another wait has emptied it meanwhile, the
        // read fails and the poll starts over with the time that is left.
        std::uint64_t count = 0;
        if (::read(interruptEvent_.get(), &count, sizeof(count)) == sizeof(count)) return WaitOutcome::Interrupted;
    }
}

// Takes nothing off the socket. Success means that a message, the connection's end or an error is
// there for the next read to find. The rest of a message held by readMessage is not considered,
// since only the socket is polled.
core::Result<> OsPipeInterface::waitReadable(Timeout timeout) {
    if (auto r = checkConnected("read"); !r) return r;
    auto outcome = waitForMessage(deadlineOf(timeout));
    if (!outcome) return logg::logAndReturnError(LOGG_HERE, outcome.error(), "Failed to wait during read");
    if (*outcome == WaitOutcome::Interrupted) return Error::Interrupted;
    if (*outcome == WaitOutcome::Timeout) return Error::Timeout;
    return {};
}

// Takes one message off the socket and returns its full length, which may exceed capacity: the
// buffer then holds the first part, and readBuffer_ the rest from its start. Descriptors that came
// with it are left in readHandles_.
core::Result<std::uint64_t> OsPipeInterface::receive(std::uint8_t* buffer, std::uint64_t capacity,
                                                     const Deadline& deadline) {
    // The message lands in the caller's buffer; only what does not fit there
    // goes to readBuffer_. The two parts together hold the largest message, so
    // a longer one shows as truncated.
    const std::uint64_t direct = std::min(capacity, kOsPipeMaxMessageSize);
    if (direct < kOsPipeMaxMessageSize && readBuffer_.size() < kOsPipeMaxMessageSize) {
        readBuffer_.resize(kOsPipeMaxMessageSize);
    }
    // One wait then one receive: a message is usually not there yet when a
    // read starts. Only a read that may not wait tries at once.
    bool tryNow = deadline && pollTimeout(deadline) == 0;
    bool resetSeen = false;
    for (;;) {
        if (!tryNow) {
            auto outcome = waitForMessage(deadline);
            if (!outcome) return logg::logAndReturnError(LOGG_HERE, outcome.error(), "Failed to wait during read");
            if (*outcome == WaitOutcome::Interrupted) return Error::Interrupted;
            if (*outcome == WaitOutcome::Timeout) return Error::Timeout;
        }
        tryNow = false;
        iovec io[2] = {{buffer, direct}, {readBuffer_.data(), kOsPipeMaxMessageSize - direct}};
        // Aligned for cmsghdr because the headers are read in place.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxHandlesPerMessage)];
        msghdr message{};
        message.msg_iov = io;
        message.msg_iovlen = direct < kOsPipeMaxMessageSize ? 2 : 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        // Even after a successful wait the message may be gone, taken by another reader;
        // MSG_DONTWAIT then gives EAGAIN and the loop waits again. MSG_CMSG_CLOEXEC keeps received
        // descriptors from passing to programs this process starts.
        const ssize_t n = ::recvmsg(socket_.get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n > 0) {
            // Drops descriptors nobody collected from the message before, so they are not handed
            // out with this one.
            readHandles_.clear();
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
                // CMSG_LEN(0) is the header's share, so the rest is descriptors: 12 bytes hold
                // three of 4 bytes.
                const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < count; ++i) {
                    int fd = -1;
                    std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                    // The descriptors are already open in this process, so they are stored before
                    // the truncation checks, which can then drop them along with a discarded
                    // message.
                    readHandles_.emplace_back(fd);
                }
            }
            if (message.msg_flags & MSG_CTRUNC) logg::logWarning("Handles beyond {} dropped on '{}'", kMaxHandlesPerMessage, name_);
            if (message.msg_flags & MSG_TRUNC) {
                // recvmsg has already taken the whole message off the queue, so the next read
                // starts with the one behind it.
                readHandles_.clear();
                return logg::logAndReturnErrorFmt(LOGG_HERE, std::make_error_code(std::errc::message_size),
                                                  "Discarded a message longer than {} bytes on '{}'",
                                                  kOsPipeMaxMessageSize, name_);
            }
            return static_cast<std::uint64_t>(n);
        }
        // This system never sends an empty message, so 0 is the end of the
        // connection.
        if (n == 0) return Error::Disconnected;
        const int error = errno;
        // A peer that closed with messages of ours unread is reported once as
        // a reset, ahead of the messages it sent before closing; those are
        // still read, then the end of the connection.
        if ((error == ECONNRESET && !resetSeen) || error == EINTR) {
            resetSeen = resetSeen || error == ECONNRESET;
            tryNow = true;
            continue;
        }
        if (isDisconnect(error)) return Error::Disconnected;
        if (error != EAGAIN && error != EWOULDBLOCK) {
            return logg::logAndReturnError(LOGG_HERE, std::error_code(error, std::system_category()),
                                           "Failed to read from client");
        }
    }
}

// Gives out one message over as many calls as the buffer needs. With 250 bytes and a capacity of
// 100, the first call fills 100, holds 150 and returns OverflowOnRead; the second copies 100 and
// returns it again; the third copies the last 50 and returns 50. The final count is thus that of
// the last part, not the whole. While a rest is held, neither the socket nor the timeout is used.
core::Result<std::uint64_t> OsPipeInterface::readMessage(std::uint8_t* buffer, std::uint64_t capacity,
                                                         Timeout timeout) {
    if (auto r = checkConnected("read"); !r) return r.error();
    if (!readHeld_) {
        auto n = receive(buffer, capacity, deadlineOf(timeout));
        if (!n) return n.error();
        if (*n <= capacity) return *n;
        readHeld_ = true;
        readOffset_ = 0;
        readSize_ = *n - capacity;
        return Error::OverflowOnRead;
    }
    const std::uint64_t left = readSize_ - readOffset_;
    const std::uint64_t part = std::min(left, capacity);
    if (part > 0) std::memcpy(buffer, readBuffer_.data() + readOffset_, part);
    readOffset_ += part;
    if (left > capacity) return Error::OverflowOnRead;
    readHeld_ = false;
    return left;
}

// Descriptors are dropped once no part is held any more. After an overflow they stay, so that a
// readWithHandles that fetches the rest still gets them.
core::Result<std::uint64_t> OsPipeInterface::read(std::uint8_t* buffer, std::uint64_t capacity, Timeout timeout) {
    auto n = readMessage(buffer, capacity, timeout);
    if (!readHeld_) readHandles_.clear();
    return n;
}

core::Result<ReceivedMessage> OsPipeInterface::readWithHandles(std::uint8_t* buffer, std::uint64_t capacity,
                                                               Timeout timeout) {
    auto n = readMessage(buffer, capacity, timeout);
    // An overflow returns here with the descriptors left in readHandles_; they go out with the
    // last part.
    if (!n) return n.error();
    return ReceivedMessage{*n, std::move(readHandles_)};
}

// Sends one message, with a descriptor beside it unless handle is negative. A seqpacket message
// goes whole or not at all, so trying again after a wait cannot repeat a part of it.
core::Result<> OsPipeInterface::sendNow(const std::uint8_t* data, std::uint64_t size, int handle,
                                        const Deadline& deadline) {
    for (;;) {
        iovec io{const_cast<std::uint8_t*>(data), size};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        if (handle >= 0) {
            message.msg_control = control;
            message.msg_controllen = sizeof(control);
            cmsghdr* c = CMSG_FIRSTHDR(&message);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &handle, sizeof(int));
        }
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; otherwise SIGPIPE would end the
        // process by default.
        if (::sendmsg(socket_.get(), &message, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return {};
        if (auto r = waitToRetry(true, deadline); !r) return r;
    }
}

// A message kept from an earlier timeout goes out before this one. With keepOnTimeout, Timeout
// means that this message was copied and a later send will deliver it, so the caller must not
// repeat it, whereas InvalidState means that the earlier one still blocks and this one was not
// taken. Without keepOnTimeout, Timeout means that this message was not taken.
core::Result<> OsPipeInterface::send(const std::uint8_t* data, std::uint64_t size, int handle, Timeout timeout,
                                     bool keepOnTimeout) {
    if (auto r = checkConnected("write"); !r) return r;
    // The receiving side reads a length of 0 as the end of the connection.
    if (size == 0) {
        return logg::logAndReturnError(LOGG_HERE, std::make_error_code(std::errc::invalid_argument),
                                       "Can't write an empty message");
    }
    if (size > maxMessageSize()) {
        return logg::logAndReturnErrorFmt(LOGG_HERE, Error::OverflowOnWrite, "Message too long ({} > {})", size,
                                          maxMessageSize());
    }
    // One deadline covers both the kept message and this one.
    const Deadline deadline = deadlineOf(timeout);
    if (inFlight_) {
        auto earlier = sendNow(inFlight_->bytes.data(), inFlight_->bytes.size(), inFlight_->handle.get(), deadline);
        if (earlier.error() == Error::Timeout) {
            if (!keepOnTimeout) return Error::Timeout;
            return logg::logAndReturnError(LOGG_HERE, Error::InvalidState, "Earlier write still in flight");
        }
        // Sent, or never to be sent: a disconnected peer takes nothing more.
        if (earlier || earlier.error() == Error::Disconnected) inFlight_.reset();
        if (!earlier) return earlier;
    }
    auto sent = sendNow(data, size, handle, deadline);
    // Only a timeout keeps the message; after an interrupt or another failure it is not copied.
    if (sent.error() != Error::Timeout || !keepOnTimeout) return sent;

    logg::logInfo("TIMEOUT ON WRITE");
    // Copied because the caller may reuse its buffer after this returns.
    OutgoingMessage copy{std::vector<std::uint8_t>(data, data + size), core::UniqueFd()};
    if (handle >= 0) {
        // The caller may close its handle as soon as this returns.
        copy.handle.reset(::fcntl(handle, F_DUPFD_CLOEXEC, 0));
        if (!copy.handle) return logg::logAndReturnError(LOGG_HERE, lastError(), "Failed to keep handle of write");
    }
    inFlight_ = std::move(copy);
    return Error::Timeout;
}

core::Result<> OsPipeInterface::write(const std::uint8_t* data, std::uint64_t size, Timeout timeout) {
    return send(data, size, -1, timeout);
}

// Passes false for keepOnTimeout: a message that finds no room in time is not kept, so the caller
// may offer it again.
core::Result<> OsPipeInterface::tryWrite(const std::uint8_t* data, std::uint64_t size, Timeout timeout) {
    return send(data, size, -1, timeout, false);
}

core::Result<> OsPipeInterface::writeWithHandle(std::uint8_t* buffer, std::uint64_t capacity,
                                                const HandleEncoder& encoder, int handle,
                                                std::int64_t targetProcessId, Timeout timeout) {
    // A negative peerProcessId_ stands for no known peer, as after a refused connect(), and so
    // matches no target.
    if (peerProcessId_ < 0 || targetProcessId != peerProcessId_) {
        return logg::logAndReturnErrorFmt(LOGG_HERE, std::make_error_code(std::errc::operation_not_permitted),
                                          "Failed to open remote process ({} is not the peer process {})",
                                          targetProcessId, peerProcessId_);
    }
    return writeWithHandleToPeer(buffer, capacity, encoder, handle, timeout);
}

// The encoder writes the packet around this process's number for the handle. The descriptor itself
// travels beside the bytes, and the receiver gets its own number for it.
core::Result<> OsPipeInterface::writeWithHandleToPeer(std::uint8_t* buffer, std::uint64_t capacity,
                                                      const HandleEncoder& encoder, int handle, Timeout timeout) {
    if (handle < 0) {
        return logg::logAndReturnError(LOGG_HERE, std::make_error_code(std::errc::bad_file_descriptor),
                                       "No handle to write");
    }
    auto length = encoder(buffer, capacity, handle);
    if (!length) return logg::logAndReturnError(LOGG_HERE, length.error(), "Failed to encode packet");
    // Checked before send reads that many bytes from the buffer.
    if (*length > capacity) {
        return logg::logAndReturnErrorFmt(LOGG_HERE, std::make_error_code(std::errc::invalid_argument),
                                          "Encoded length {} beyond the buffer of {}", *length, capacity);
    }
    return send(buffer, *length, handle, timeout);
}

OsAnonymousPipeInterface::OsAnonymousPipeInterface(PipeMode mode) : OsPipeInterface(std::string(), mode) {}

// Keeps one end of a socket pair and returns the other, which the caller then owns and can pass to
// the client. No socket file is made, so the name serves only to tell pipes apart.
core::Result<core::UniqueFd> OsAnonymousPipeInterface::init() {
    if (mode() != PipeMode::Service) {
        return logg::logAndReturnError(LOGG_HERE, Error::InvalidOperation,
                                       "Can't init non-anonymous service pipe as anonymous service pipe");
    }
    setName(fmt::format("{}QuorvaneAnonPipe-{}", kPipePathPrefix, anonymousPipeCounter.fetch_add(1)));
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        return logg::logAndReturnErrorFmt(LOGG_HERE, lastError(), "Failed to crate pipe '{}'", name());
    }
    // Both ends get an owner before adopt can fail, so an early return closes them.
    core::UniqueFd serviceEnd(ends[0]);
    core::UniqueFd clientEnd(ends[1]);
    // This process made both ends, so the kernel names it as the peer. writeWithHandle compares
    // its target with that process; writeWithHandleToPeer makes no such comparison.
    if (auto r = adopt(std::move(serviceEnd)); !r) return r.error();
    return clientEnd;
}

}  // namespace utils::pipe
