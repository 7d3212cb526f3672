/*
 * Wraps one transport, an OS pipe endpoint or a shared-memory pipe, behind a single message
 * interface. The factories open the transport first and build a Pipe only on success, so exactly
 * one of the two member pointers is set, and which one never changes afterwards. That pointer is
 * the dispatch: read, write and maxMessageSize go to whichever is set, while accepting,
 * interrupting and passing handles need the OS endpoint and fail with InvalidOperation without it.
 * Accepted connections come back as new Pipe objects of the OS kind.
 */
#include "utils/pipe/pipe.h"

#include <string>

#include "logg/log.h"
#include "utils/pipe/os_shared_memory_pipe.h"

namespace utils::pipe {

Pipe::Pipe(std::unique_ptr<OsPipeInterface> os) : osPipe(std::move(os)) {}
Pipe::Pipe(std::unique_ptr<OsSharedMemoryPipe> shared) : sharedMemoryPipe(std::move(shared)) {}
// Defaulted here because pipe.h only forward-declares OsSharedMemoryPipe, and unique_ptr needs the
// complete type to delete it.
Pipe::~Pipe() = default;

core::Result<std::unique_ptr<Pipe>> Pipe::createServer(std::string_view name) {
    auto endpoint = std::make_unique<OsPipeInterface>(std::string(kPipePathPrefix) + std::string(name),
                                                      PipeMode::Listening);
    if (auto r = endpoint->listen(); !r) return logg::logAndReturnError(LOGG_HERE, r.error(), "Failed to create OS pipe");
    // The constructors are private, so make_unique can't reach them; the same holds for the other
    // factories.
    return std::unique_ptr<Pipe>(new Pipe(std::move(endpoint)));
}

core::Result<std::unique_ptr<Pipe>> Pipe::connect(std::string_view name) {
    auto endpoint =
        std::make_unique<OsPipeInterface>(std::string(kPipePathPrefix) + std::string(name), PipeMode::Client);
    if (auto r = endpoint->connect(); !r) return r.error();
    return std::unique_ptr<Pipe>(new Pipe(std::move(endpoint)));
}

core::Result<Pipe::SharedMemory> Pipe::createSharedMemory(std::uint64_t clientProcessId, std::uint32_t writeCapacity,
                                                          std::uint32_t readCapacity,
                                                          const std::shared_ptr<ControlSender>& sender) {
    auto created = OsSharedMemoryPipe::create(clientProcessId, writeCapacity, readCapacity, sender);
    if (!created) return logg::logAndReturnError(LOGG_HERE, created.error(), "Failed to create shared memory pipe");
    return SharedMemory{std::unique_ptr<Pipe>(new Pipe(std::move(created->pipe))), std::move(created->clientEnd)};
}

core::Result<std::unique_ptr<Pipe>> Pipe::accept() {
    if (!osPipe) return notOnSharedMemory();
    return adoptAccepted(osPipe->accept());
}

core::Result<std::unique_ptr<Pipe>> Pipe::acceptWaiting() {
    if (!osPipe) return notOnSharedMemory();
    return adoptAccepted(osPipe->acceptWaiting());
}

// Indices in the result refer to positions in watched. They carry over unchanged because endpoints
// gets one entry per watched pipe, in the same order. The pointers must not be null, as each is
// dereferenced here.
core::Result<Pipe::Watched> Pipe::acceptWatching(const std::vector<const Pipe*>& watched) {
    if (!osPipe) return notOnSharedMemory();
    std::vector<const OsPipeInterface*> endpoints;
    endpoints.reserve(watched.size());
    for (const Pipe* p : watched) {
        // One shared-memory pipe fails the whole call. Skipping it would shift the later indices:
        // with entry 1 left out of three, a hang-up of entry 2 would be reported as 1.
        if (!p->osPipe) return notOnSharedMemory();
        endpoints.push_back(p->osPipe.get());
    }
    auto outcome = osPipe->acceptWatching(endpoints);
    if (!outcome) {
        // Interrupted is passed on without a log line; other errors are logged.
        if (outcome.error() == Error::Interrupted) return outcome.error();
        return logg::logAndReturnError(LOGG_HERE, outcome.error(), "Failed to create OS pipe");
    }
    Watched watchedOutcome{nullptr, std::move(outcome->hungUp)};
    // When only hang-ups ended the wait, connection stays null. Wrapping the null endpoint would
    // give a Pipe with neither pointer set, and its read would then go through a null
    // sharedMemoryPipe.
    if (outcome->connection) watchedOutcome.connection.reset(new Pipe(std::move(outcome->connection)));
    return watchedOutcome;
}

std::error_code Pipe::notOnSharedMemory() {
    return logg::logAndReturnError(LOGG_HERE, Error::InvalidOperation, "Can't call accept() on shared memory pipe");
}

// Shared end of accept and acceptWaiting: turns the endpoint's result into a Pipe, an error or
// null.
core::Result<std::unique_ptr<Pipe>> Pipe::adoptAccepted(core::Result<std::unique_ptr<OsPipeInterface>> endpoint) {
    if (!endpoint) {
        if (endpoint.error() == Error::Interrupted) return endpoint.error();
        return logg::logAndReturnError(LOGG_HERE, endpoint.error(), "Failed to create OS pipe");
    }
    // Success with a null endpoint means that no connection was waiting. It stays a null Pipe, so
    // callers must check the pointer as well as the result.
    if (!*endpoint) return std::unique_ptr<Pipe>();
    return std::unique_ptr<Pipe>(new Pipe(std::move(*endpoint)));
}

core::Result<> Pipe::interrupt() {
    if (!osPipe) {
        return logg::logAndReturnError(LOGG_HERE, Error::InvalidOperation,
                                       "Can't call interrupt() on shared memory pipe");
    }
    return osPipe->interrupt();
}

core::Result<> Pipe::writeWithHandle(std::uint8_t* buffer, std::uint64_t capacity, const HandleEncoder& encoder,
                                     int handle, std::int64_t targetProcessId, Timeout timeout) {
    if (!osPipe) {
        return logg::logAndReturnError(LOGG_HERE, Error::InvalidOperation,
                                       "Can't call writeWithHandle() on shared memory pipe");
    }
    return osPipe->writeWithHandle(buffer, capacity, encoder, handle, targetProcessId, timeout);
}

core::Result<ReceivedMessage> Pipe::readWithHandles(std::uint8_t* buffer, std::uint64_t capacity, Timeout timeout) {
    if (!osPipe) {
        return logg::logAndReturnError(LOGG_HERE, Error::InvalidOperation,
                                       "Can't call readWithHandles() on shared memory pipe");
    }
    return osPipe->readWithHandles(buffer, capacity, timeout);
}

std::int64_t Pipe::peerProcessId() const noexcept { return osPipe ? osPipe->peerProcessId() : -1; }
std::int64_t Pipe::peerUserId() const noexcept { return osPipe ? osPipe->peerUserId() : -1; }
std::vector<std::uint32_t> Pipe::peerGroupIds() const {
    return osPipe ? osPipe->peerGroupIds() : std::vector<std::uint32_t>{};
}
// The order matters: without an OS endpoint the left side already answers, and osPipe is not
// dereferenced.
bool Pipe::peerHungUp() const { return !osPipe || osPipe->peerHungUp(); }

core::Result<std::uint64_t> Pipe::read(std::uint8_t* buffer, std::uint64_t capacity, Timeout timeout) {
    if (osPipe) return osPipe->read(buffer, capacity, timeout);
    return sharedMemoryPipe->read(buffer, capacity, timeout);
}

core::Result<> Pipe::write(const std::uint8_t* data, std::uint64_t size, Timeout timeout) {
    if (osPipe) return osPipe->write(data, size, timeout);
    return sharedMemoryPipe->write(data, size, timeout);
}

std::uint64_t Pipe::maxMessageSize() const {
    return osPipe ? osPipe->maxMessageSize() : sharedMemoryPipe->maxMessageSize();
}

// The write has returned before the read starts, which is what lets request and reply share
// memory. If the read fails, the request has already gone out, so calling again sends it a second
// time.
core::Result<std::uint64_t> Pipe::transact(const std::uint8_t* request, std::uint64_t requestLength,
                                           std::uint8_t* reply, std::uint64_t replyCapacity, Timeout timeout) {
    if (auto written = write(request, requestLength, timeout); !written) return written.error();
    // Nothing is read here, so a reply that the peer sends anyway is left for a later read on this
    // connection.
    if (replyCapacity == 0) return std::uint64_t{0};
    return read(reply, replyCapacity, timeout);
}

}  // namespace utils::pipe
