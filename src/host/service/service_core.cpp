#include "host/service/service_core.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "host/service/builtin_modules.h"
#include "host/service/error.h"
#include "host/service/file_provider/file_provider.h"
#include "logg/log.h"
#include "utils/pipe/pipe.h"
#include "utils/persistent_storage/persistent_storage.h"
#include "utils/usb/device_id/device_id.h"
#include "utils/version.h"

namespace host::service {

const utils::Version& serviceVersion() {
    static const utils::Version v(1, 0, 0);
    return v;
}

namespace {

using utils::pipe::Pipe;
namespace pipe = utils::pipe;
namespace storage = utils::persistent_storage;

std::error_code busy() { return std::make_error_code(std::errc::device_or_resource_busy); }

// The staging slot of the connection whose request this thread is handling.
thread_local void* currentSlot = nullptr;

bool isPipeError(const std::error_code& ec, pipe::Error e) { return ec == pipe::make_error_code(e); }

// The pauses after a failed accept or thread creation: from the first, doubled
// at each failure in a row up to the longest.
constexpr std::chrono::milliseconds kFirstPause{50};
constexpr std::chrono::milliseconds kLongestPause{1000};
// A failure that can outlast one try (no descriptor, no thread to be had):
// logged when it begins, tried again after a pause that doubles with each
// failure in a row.
class FailureSpell {
public:
    // True for the first failure in a row, the one to log.
    bool failed() { return !std::exchange(failing_, true); }
    std::chrono::milliseconds nextPause() { return std::exchange(pause_, std::min(pause_ * 2, kLongestPause)); }
    void ended() {
        failing_ = false;
        pause_ = kFirstPause;
    }

private:
    bool failing_ = false;
    std::chrono::milliseconds pause_ = kFirstPause;
};

// A broadcast pass waits this long at most for its clients, all of them together.
constexpr std::chrono::milliseconds kBroadcastWriteTimeout{100};

}  // namespace

ServiceCore::ServiceCore() : ServiceCore(Options{}) {}

ServiceCore::ServiceCore(Options options) : options_(std::move(options)), access_(options_.access) {}

ServiceCore::~ServiceCore() {
    if (state_.load() == ServiceState::Running) (void)stopService();
    joinServerThreads();
}

// ---- lifecycle -------------------------------------------------------------

core::Result<> ServiceCore::runService(std::vector<std::unique_ptr<ServiceModule>> furtherModules, Serving serving) {
    ServiceState expected = ServiceState::Stopped;
    if (!state_.compare_exchange_strong(expected, ServiceState::Starting)) {
        return logg::logAndReturnErrorFmt(LOGG_HERE, busy(), "runService called in invalid state : {}",
                                          static_cast<int>(expected));
    }
    logg::logInfo("Starting service [{}]", serviceVersion());

    fileProvider_ = std::make_shared<ServiceFileProvider>();
    uploadBudget_ = UploadBudget::create(options_.uploadBytesPerUser, options_.uploadBytesTotal);
    if (options_.makeModules) {
        options_.makeModules(modules_);
    } else {
        (void)createBuiltinModules(modules_);
    }
    for (auto& module : furtherModules) modules_.append(ModulePtr(std::move(module)));

    auto defaults = [this](storage::PersistentStorage& store) { gatherInitialSettings(store); };
    core::Result<std::shared_ptr<storage::PersistentStorage>> store =
        options_.makeStorage ? options_.makeStorage(defaults) : [&]() -> core::Result<std::shared_ptr<storage::PersistentStorage>> {
            auto made = storage::PersistentStorage::create(defaults);
            if (!made) return made.error();
            return std::shared_ptr<storage::PersistentStorage>(std::move(*made));
        }();
    if (!store) {
        logg::logAndReturnError(LOGG_HERE, store.error(), "Failed to create persistent storage");
        state_.store(ServiceState::Stopped);
        return store.error();
    }
    storage_ = std::move(*store);

    if (auto loaded = modules_.loadModules([this](std::size_t i) { return makeContext(i); }); !loaded) {
        modules_.terminateModules();
        state_.store(ServiceState::Stopped);
        return loaded;
    }

    // Both servers listen before the service counts as started: one that
    // cannot would leave a running service that nobody can reach.
    auto unicast = Pipe::createServer(options_.unicastPipe);
    if (!unicast) logg::logAndReturnError(LOGG_HERE, unicast.error(), "Failed to create server unicast pipe");
    auto broadcast = unicast ? Pipe::createServer(options_.broadcastPipe) : unicast.error();
    if (unicast && !broadcast) {
        logg::logAndReturnError(LOGG_HERE, broadcast.error(), "Failed to create server broadcast pipe");
    }
    if (!broadcast) {
        modules_.terminateModules();
        state_.store(ServiceState::Stopped);
        return broadcast.error();
    }
    unicastServerOwned_ = std::move(*unicast);
    unicastServerPipe_.store(unicastServerOwned_.get());
    broadcastServerOwned_ = std::move(*broadcast);
    broadcastServerPipe_.store(broadcastServerOwned_.get());

    running_.store(true);
    unicastThread_ = std::thread([this] { unicastServerThread(); });
    broadcastThread_ = std::thread([this] { broadcastServerThread(); });
    state_.store(ServiceState::Running);
    // The servers start serving only now, so a fatal server error (and its
    // abort) always meets a running core.
    if (serving == Serving::AtOnce) serve();
    return {};
}

void ServiceCore::serve() {
    serversGo_.store(true);
    serversGo_.notify_all();
}

void ServiceCore::gatherInitialSettings(storage::PersistentStorage& store) {
    for (const auto& module : modules_.modules()) {
        if (auto r = module->initialSettings(store); !r) {
            logg::logAndReturnErrorFmt(LOGG_HERE, r.error(), "Failed to get initial settings [{}]", module->name());
        }
    }
    if (auto r = store.commit(); !r) logg::logAndReturnError(LOGG_HERE, r.error(), "Failed to commit initial settings");
}

core::Result<> ServiceCore::stopService() {
    ServiceState expected = ServiceState::Running;
    if (state_.compare_exchange_strong(expected, ServiceState::Stopping)) {
        shutdown();
        state_.store(ServiceState::Stopped);
        return {};
    }
    if (expected == ServiceState::Aborted) {
        // The aborting server thread could not join itself.
        joinServerThreads();
        return {};
    }
    return logg::logAndReturnErrorFmt(LOGG_HERE, busy(), "stopService called in invalid state : {}",
                                      static_cast<int>(expected));
}

void ServiceCore::abort() {
    // Only the caller that moves the running core to Stopping shuts it down: a
    // racing stop or a second abort finds Stopping and leaves it to that one.
    ServiceState s = ServiceState::Running;
    if (!state_.compare_exchange_strong(s, ServiceState::Stopping)) {
        logg::logWarning("abort called in invalid state : {}", static_cast<int>(s));
        return;
    }
    shutdown();
    state_.store(ServiceState::Aborted);
}

void ServiceCore::shutdown() {
    if (shutdownStarted_.exchange(true)) return;
    running_.store(false);
    // Servers of a core stopped before it served end without serving.
    serve();
    {
        // Taken so that a server thread between its check and its wait still sees the stop.
        std::lock_guard lock(pauseLock_);
    }
    pauseWake_.notify_all();
    modules_.beginStopping();
    modules_.terminateModules();

    if (auto* p = unicastServerPipe_.load()) {
        if (auto r = p->interrupt(); !r) logg::logAndReturnError(LOGG_HERE, r.error(), "Failed to interrupt unicast");
    }
    if (auto* p = broadcastServerPipe_.load()) {
        if (auto r = p->interrupt(); !r) logg::logAndReturnError(LOGG_HERE, r.error(), "Failed to interrupt broadcast");
    }
    {
        std::lock_guard lock(pipesLock_);
        for (auto& [key, connection] : unicastClients_) {
            if (auto r = connection->pipe->interrupt(); !r) {
                logg::logAndReturnError(LOGG_HERE, r.error(), "Failed to interrupt client unicast");
            }
        }
        for (auto& client : broadcastClients_) {
            if (auto r = client.pipe->interrupt(); !r) {
                logg::logAndReturnError(LOGG_HERE, r.error(), "Failed to interrupt client broadcast");
            }
        }
    }
    joinServerThreads();
    std::map<std::uint32_t, std::thread> clients;
    {
        std::lock_guard lock(pipesLock_);
        clients.swap(clientThreads_);
        finishedClients_.clear();
    }
    for (auto& [key, t] : clients) {
        if (t.joinable()) t.join();
    }
}

void ServiceCore::joinServerThreads() {
    const auto self = std::this_thread::get_id();
    for (std::thread* t : {&unicastThread_, &broadcastThread_}) {
        if (t->joinable() && t->get_id() != self) t->join();
    }
}

// ---- module context and device events -------------------------------------

ModuleContext ServiceCore::makeContext(std::size_t index) {
    ModuleContext c;
    c.requestBroadcast = [this, index] { requestBroadcast(index); };
    c.requestSendHandle = [](core::UniqueFd handle, std::int64_t clientProcessId, HandleWriter writer) {
        auto* slot = static_cast<StagedHandle*>(currentSlot);
        if (!slot) {
            // Not on a connection thread: there is no reply to carry it.
            logg::internalError(LOGG_HERE, "RequestSendHandle called outside a request");
            return;
        }
        slot->handle = std::move(handle);
        slot->clientProcessId = clientProcessId;
        slot->writer = std::move(writer);
        slot->set = true;
    };
    c.setLifecycleManager = [this](std::shared_ptr<LifecycleManager> m) {
        std::lock_guard lock(lifecycleLock_);
        lifecycleManager_ = std::move(m);
    };
    c.getLifecycleManager = [this] {
        std::lock_guard lock(lifecycleLock_);
        return lifecycleManager_;
    };
    c.getPersistentStorage = [this] { return storage_; };
    c.notifyDeviceEvent = [this](const usb::UsbDeviceId& device, const DeviceEvent& event) {
        modules_.notifyDeviceEvent(device, event);
    };
    c.getFileProvider = [this] { return fileProvider_; };
    c.getUsbTransport = [this] { return options_.usbTransport; };
    c.getClientLimits = [this] { return options_.clientLimits; };
    c.getUploadBudget = [this] { return uploadBudget_; };
    return c;
}

void ServiceCore::dispatchDeviceArrival(const usb::UsbDeviceId& device) {
    if (state_.load() != ServiceState::Running) return;
    modules_.dispatchDeviceEvent(device, DeviceEvent::Arrival);
}

void ServiceCore::dispatchDeviceRemoval(const usb::UsbDeviceId& device) {
    if (state_.load() != ServiceState::Running) return;
    modules_.dispatchDeviceEvent(device, DeviceEvent::Removal);
}

// ---- unicast server ---------------------------------------------------------

void ServiceCore::pauseServing(std::chrono::milliseconds pause) {
    std::unique_lock lock(pauseLock_);
    pauseWake_.wait_for(lock, pause, [this] { return !running_.load(); });
}

void ServiceCore::unicastServerThread() {
    serversGo_.wait(false);
    Pipe& server = *unicastServerOwned_;
    FailureSpell accepting;
    FailureSpell threads;
    while (running_.load()) {
        auto connection = server.accept();
        if (!connection) {
            if (isPipeError(connection.error(), pipe::Error::Interrupted)) continue;
            if (accepting.failed()) {
                logg::logAndReturnError(LOGG_HERE, connection.error(), "Failed to accept on unicast pipe");
            }
            pauseServing(accepting.nextPause());
            continue;
        }
        accepting.ended();
        if (!running_.load()) break;  // closed unserved
        const std::int64_t user = (*connection)->peerUserId();
        if (!access_.admits(user, (*connection)->peerGroupIds(), "Unicast")) continue;  // closed unserved
        bool threadFailed = false;
        {
            std::lock_guard lock(pipesLock_);
            reapFinishedClients();
            // Threads of connections that have ended but are not joined yet
            // still hold their stacks: past twice the limit none are added.
            if (clientThreads_.size() >= 2 * options_.maxConnections ||
                !unicastShares_.admit(user, options_.maxConnectionsPerUser, options_.maxConnections, "Unicast")) {
                continue;  // the connection is closed unserved
            }
            const std::uint32_t key = ++nextConnectionKey_;
            try {
                clientThreads_.emplace(key, std::thread([this, key, p = std::move(*connection)]() mutable {
                                           clientLoop(key, std::move(p));
                                       }));
                threads.ended();
            } catch (const std::system_error& e) {
                // The connection went with the thread's function: it is closed.
                unicastShares_.leave(user);
                if (threads.failed()) {
                    logg::logAndReturnError(LOGG_HERE, e.code(), "Failed to create a connection thread");
                }
                threadFailed = true;
            }
        }
        if (threadFailed) pauseServing(threads.nextPause());
    }
}

bool ServiceCore::UserShares::admit(std::int64_t user, std::size_t perUser, std::size_t all, const char* kind) {
    std::size_t& mine = held[user];
    if (mine >= perUser || total >= all) {
        if (mine == 0) held.erase(user);
        if (refused.insert(user).second) {
            if (total >= all) {
                logg::logWarning("{} connections at the limit of {} for all users; refusing new ones (user {})", kind,
                                 all, user);
            } else {
                logg::logWarning("{} connections of user {} at its limit of {}; refusing its new ones", kind, user,
                                 perUser);
            }
        }
        return false;
    }
    refused.erase(user);
    ++mine;
    ++total;
    return true;
}

void ServiceCore::UserShares::leave(std::int64_t user) {
    if (const auto at = held.find(user); at != held.end() && --at->second == 0) held.erase(at);
    --total;
}

void ServiceCore::reapFinishedClients() {
    // Connection threads that have ended are joined as new clients arrive, so
    // their records do not pile up over the life of the service.
    for (const std::uint32_t key : finishedClients_) {
        if (auto it = clientThreads_.find(key); it != clientThreads_.end()) {
            if (it->second.joinable()) it->second.join();
            clientThreads_.erase(it);
        }
    }
    finishedClients_.clear();
}

void ServiceCore::clientLoop(std::uint32_t key, std::unique_ptr<Pipe> pipe) {
    const auto self = std::make_shared<Connection>();
    self->pipe = pipe.get();
    {
        std::lock_guard lock(pipesLock_);
        unicastClients_.emplace(key, self);
    }
    const std::uint64_t capacity = pipe->maxMessageSize();
    std::vector<std::uint8_t> readBuffer(capacity, 0);
    std::vector<std::uint8_t> writeBuffer(std::max<std::uint64_t>(capacity, proto::kErrorReplySize), 0);
    const ClientInfo client{clientCounter_.fetch_add(1) + 1, true, pipe->peerProcessId(), pipe->peerUserId()};
    StagedHandle slot;
    currentSlot = &slot;

    auto clientEvent = [this, &client](ClientEvent event) {
        modules_.forEachShared([&](ServiceModule& m, std::size_t) { m.onClientEvent(client, event); });
    };
    clientEvent(ClientEvent::Connected);

    std::uint16_t lastRequestId = 0;
    auto sendError = [&](proto::ErrorReplyCode code) {
        if (auto r = writeErrorReply(*pipe, writeBuffer.data(), lastRequestId, code); !r) {
            logg::logAndReturnError(LOGG_HERE, r.error(), "Error writing client error");
            return false;
        }
        return true;
    };

    // Only a connection that never completed a request is ended for its
    // silence: one that did may hold a lock or a stream and be silent for hours.
    const auto startBy = std::chrono::steady_clock::now() + options_.startTimeout;
    bool started = false;
    while (running_.load()) {
        utils::pipe::Timeout wait;
        if (!started) {
            wait = std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(
                                                              startBy - std::chrono::steady_clock::now()));
        }
        auto read = pipe->read(readBuffer.data(), readBuffer.size(), wait);
        if (!read) {
            if (isPipeError(read.error(), pipe::Error::Interrupted)) continue;
            // No complete request in time: the connection's thread and descriptors go back.
            if (isPipeError(read.error(), pipe::Error::Timeout)) break;
            if (!isPipeError(read.error(), pipe::Error::Disconnected)) {
                logg::logAndReturnError(LOGG_HERE, read.error(), "Failed to read on client pipe");
            }
            break;
        }
        const std::uint64_t length = *read;
        if (length < proto::PacketHeader::kSize) {
            sendError(proto::ErrorReplyCode::InvalidPacketHeader);
            break;
        }
        const proto::PacketHeader header = proto::decodeHeader(readBuffer.data());
        if (header.version.major != 0) {
            logg::logError("Client major protocol is too high ({:#x} > {:#x})", header.version.major, 0);
            sendError(proto::ErrorReplyCode::ClientProtocolIncompatible);
            break;
        }
        lastRequestId = header.requestId;
        if (header.flags & proto::PacketHeader::kErrorFlag) {
            logg::logError("Error bit incorrectly set by client : {:#x}", header.flags);
            sendError(proto::ErrorReplyCode::InvalidPacketHeader);
            break;
        }

        started = true;
        const std::uint32_t replyCapacity = static_cast<std::uint32_t>(writeBuffer.size() - proto::PacketHeader::kSize);
        bool keepGoing = modules_.withOwnerOf(header.requestId, [&](ServiceModule* owner) {
            if (!owner) {
                logg::logError("Unhandled requestId : {:#x}", header.requestId);
                return sendError(proto::ErrorReplyCode::RequestIdUnknown);
            }
            std::uint32_t replyLength = replyCapacity;
            OutBuffer reply{writeBuffer.data() + proto::PacketHeader::kSize, replyLength};
            const InBuffer request{readBuffer.data() + proto::PacketHeader::kSize,
                                   static_cast<std::uint32_t>(length - proto::PacketHeader::kSize)};
            const auto handled = owner->handleRequest(client, header.version, header.flags, header.requestId, request, reply);

            core::Result<> written;
            if (handled) {
                if (replyLength > replyCapacity) {
                    logg::internalErrorFmt(LOGG_HERE, "Reply of {} bytes exceeds the payload area of {}", replyLength,
                                           replyCapacity);
                    return false;
                }
                written = writeReply(*pipe, writeBuffer.data(), header.requestId, replyLength);
            } else if (is(handled.error(), Error::ModuleDeclinedToOutput)) {
                written = writeReply(*pipe, writeBuffer.data(), header.requestId, 0);
            } else if (is(handled.error(), Error::ModuleRequestedToSendHandle)) {
                written = writeHandleReply(*pipe, writeBuffer.data(), writeBuffer.size(), header.requestId, slot);
            } else if (is(handled.error(), Error::DeviceNotFound)) {
                return sendError(proto::ErrorReplyCode::DeviceNotFound);
            } else {
                logg::logAndReturnError(LOGG_HERE, handled.error(), "Failed to handle packet");
                return false;
            }
            if (!written) {
                if (!isPipeError(written.error(), pipe::Error::Interrupted) &&
                    !isPipeError(written.error(), pipe::Error::Disconnected)) {
                    logg::logAndReturnError(LOGG_HERE, written.error(), "Write failure");
                }
                return false;
            }
            return true;
        });
        if (!keepGoing) break;
    }

    currentSlot = nullptr;
    {
        std::lock_guard lock(pipesLock_);
        unicastClients_.erase(key);
        unicastShares_.leave(client.userId);
        pipe.reset();
    }
    clientEvent(ClientEvent::Disconnected);
    std::lock_guard lock(pipesLock_);
    finishedClients_.push_back(key);
}

core::Result<> ServiceCore::writeReply(Pipe& pipe, std::uint8_t* buffer, std::uint16_t requestId,
                                       std::uint32_t payloadLength) {
    proto::encodeHeader({proto::kProtocolVersion, 0, 0, requestId}, buffer);
    return pipe.write(buffer, proto::PacketHeader::kSize + payloadLength, options_.replyWriteTimeout);
}

core::Result<> ServiceCore::writeErrorReply(Pipe& pipe, std::uint8_t* buffer, std::uint16_t requestId,
                                            proto::ErrorReplyCode code) {
    proto::encodeErrorReply(requestId, code, buffer);
    return pipe.write(buffer, proto::kErrorReplySize, options_.replyWriteTimeout);
}

core::Result<> ServiceCore::writeHandleReply(Pipe& pipe, std::uint8_t* buffer, std::uint64_t capacity,
                                             std::uint16_t requestId, StagedHandle& slot) {
    if (!slot.set) {
        return logg::logAndReturnError(LOGG_HERE, std::make_error_code(std::errc::invalid_argument),
                                       "RequestSendHandle called without setting data");
    }
    StagedHandle staged = std::move(slot);
    slot = StagedHandle{};
    auto innerWriter = [&](std::uint8_t* out, std::uint64_t outCapacity, int handleValue) -> core::Result<std::uint64_t> {
        proto::encodeHeader({proto::kProtocolVersion, 0, 0, requestId}, out);
        auto length = staged.writer(out + proto::PacketHeader::kSize, outCapacity - proto::PacketHeader::kSize, handleValue);
        if (!length) return logg::logAndReturnError(LOGG_HERE, length.error(), "Inner writer failed");
        if (*length > outCapacity - proto::PacketHeader::kSize) {
            return logg::internalError(LOGG_HERE, "Inner writer overran its buffer");
        }
        return *length + proto::PacketHeader::kSize;
    };
    // The handle goes only to the process at the other end of this connection;
    // the pipe refuses any other target.
    return pipe.writeWithHandle(buffer, capacity, innerWriter, staged.handle.get(), staged.clientProcessId,
                                options_.replyWriteTimeout);
}

// ---- broadcast server -------------------------------------------------------

void ServiceCore::requestBroadcast(std::size_t index) {
    const std::uint64_t bit = std::uint64_t{1} << index;
    // Requests before the offer collapse into one bit; the one that set it has
    // woken the broadcast thread, which clears the bit before it offers.
    if (pendingBroadcasts_.fetch_or(bit) & bit) return;
    if (auto* p = broadcastServerPipe_.load()) {
        if (auto r = p->interrupt(); !r) logg::logAndReturnError(LOGG_HERE, r.error(), "Failed to interrupt broadcast");
    }
}

void ServiceCore::broadcastServerThread() {
    serversGo_.wait(false);
    Pipe& server = *broadcastServerOwned_;

    FailureSpell accepting;
    while (running_.load()) {
        // Requests wake the accept below; one made before this thread first
        // got here has woken nobody, so pending requests come first.
        while (pendingBroadcasts_.load() && running_.load()) {
            modules_.forEachShared([&](ServiceModule& module, std::size_t i) {
                if (!running_.load()) return;
                const std::uint64_t bit = std::uint64_t{1} << i;
                if (!(pendingBroadcasts_.fetch_and(~bit) & bit)) return;
                if (auto r = offerBroadcast(module); !r && !is(r.error(), Error::ModuleDeclinedToOutput)) {
                    logg::logAndReturnError(LOGG_HERE, r.error(), "Failed to offer broadcast");
                }
            });
        }
        // A client that hangs up leaves at once, not at the next broadcast to
        // it: on a quiet service that may be never, and its share with it.
        watchedBroadcastClients_.clear();
        for (const auto& client : broadcastClients_) watchedBroadcastClients_.push_back(client.pipe.get());
        auto outcome = server.acceptWatching(watchedBroadcastClients_);
        if (!outcome) {
            if (!isPipeError(outcome.error(), pipe::Error::Interrupted)) {
                if (accepting.failed()) {
                    logg::logAndReturnError(LOGG_HERE, outcome.error(), "Failed to accept broadcast pipe");
                }
                pauseServing(accepting.nextPause());
            }
            continue;
        }
        accepting.ended();
        if (!outcome->hungUp.empty()) {
            std::vector<bool> gone(broadcastClients_.size(), false);
            for (const std::size_t i : outcome->hungUp) gone[i] = true;
            removeBroadcastClients(gone);
            continue;
        }
        broadcastJoinFailed_ = false;
        addBroadcastClient(std::move(outcome->connection));
    }
    std::lock_guard lock(pipesLock_);
    broadcastClients_.clear();
}

void ServiceCore::addBroadcastClient(std::unique_ptr<Pipe> connection) {
    // A client that has gone already takes no share, not even for a moment.
    if (connection->peerHungUp()) return;
    const std::int64_t user = connection->peerUserId();
    if (!access_.admits(user, connection->peerGroupIds(), "Broadcast")) return;  // closed unserved
    if (!broadcastShares_.admit(user, options_.maxConnectionsPerUser, options_.maxConnections, "Broadcast")) {
        return;  // the connection is closed unserved
    }
    const std::uint64_t size = connection->maxMessageSize();
    if (broadcastBuffer_.empty() || size < broadcastBuffer_.size()) broadcastBuffer_.resize(size);
    std::lock_guard lock(pipesLock_);
    broadcastClients_.push_back({std::move(connection), user, 0});
}

core::Result<> ServiceCore::offerBroadcast(ServiceModule& module) {
    // A client counts itself connected once its connect returns, and may then
    // make the request whose broadcast this is: connections already made join
    // before the offer, or this broadcast would pass them by.
    // After a failure (logged once where it failed) the accept loop takes
    // over, so that a spell of failures gives no log lines per broadcast.
    while (!broadcastJoinFailed_) {
        auto waiting = broadcastServerOwned_->acceptWaiting();
        if (!waiting) broadcastJoinFailed_ = true;
        if (!waiting || !*waiting) break;
        addBroadcastClient(std::move(*waiting));
    }
    // Only this thread changes the client list, so it reads the list and
    // writes to the clients without the pipes lock: a client that does not
    // read delays no connection's start or end.
    if (broadcastClients_.empty()) return {};
    if (broadcastBuffer_.size() < proto::PacketHeader::kSize) {
        return logg::logAndReturnError(LOGG_HERE, std::make_error_code(std::errc::value_too_large),
                                       "Broadcast buffer too small to contain header");
    }
    std::uint32_t length = static_cast<std::uint32_t>(broadcastBuffer_.size() - proto::PacketHeader::kSize);
    const std::uint32_t capacity = length;
    OutBuffer out{broadcastBuffer_.data() + proto::PacketHeader::kSize, length};
    auto id = module.getBroadcast(out);
    if (!id) return id.error();
    if (length > capacity) return logg::internalError(LOGG_HERE, "Broadcast payload exceeds its buffer");
    proto::encodeHeader({proto::kProtocolVersion, 0, 0, *id}, broadcastBuffer_.data());
    const std::uint64_t messageSize = proto::PacketHeader::kSize + length;

    // One write time-out for the whole pass, not one per client, and the
    // clients that keep up are written first: clients that stopped reading
    // cannot slow the broadcasts down to one per time-out each.
    std::vector<std::size_t> order;
    order.reserve(broadcastClients_.size());
    for (int behind = 0; behind < 2; ++behind) {
        for (std::size_t i = 0; i < broadcastClients_.size(); ++i) {
            if ((broadcastClients_[i].missed > 0) == (behind == 1)) order.push_back(i);
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + kBroadcastWriteTimeout;
    std::vector<bool> drop(broadcastClients_.size(), false);
    bool anyDropped = false;
    for (const std::size_t i : order) {
        BroadcastClient& client = broadcastClients_[i];
        if (client.pipe->maxMessageSize() < messageSize) {
            logg::logWarning("Broadcast packet too large for pipe");
            continue;
        }
        const auto left = std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(
                                                                       deadline - std::chrono::steady_clock::now()));
        auto written = client.pipe->write(broadcastBuffer_.data(), messageSize, left);
        if (written) {
            client.missed = 0;
        } else if (isPipeError(written.error(), pipe::Error::Timeout) ||
                   isPipeError(written.error(), pipe::Error::InvalidState)) {
            // InvalidState: an earlier broadcast to this client is still waiting to go out.
            logg::logWarning("Timeout on broadcast");
            if (++client.missed >= options_.maxMissedBroadcasts) {
                logg::logWarning("Dropped a broadcast client that stopped reading");
                drop[i] = true;
            }
        } else if (isPipeError(written.error(), pipe::Error::Disconnected)) {
            drop[i] = true;
        } else {
            // A client whose pipe fails otherwise is dropped; the others still get the message.
            logg::logAndReturnError(LOGG_HERE, written.error(), "Failed to wait during write");
            drop[i] = true;
        }
        anyDropped = anyDropped || drop[i];
    }
    if (anyDropped) removeBroadcastClients(drop);
    return {};
}

void ServiceCore::removeBroadcastClients(const std::vector<bool>& gone) {
    // Closed after the pipes lock is let go.
    std::vector<BroadcastClient> removed;
    std::lock_guard lock(pipesLock_);
    std::size_t next = 0;
    for (std::size_t i = 0; i < broadcastClients_.size(); ++i) {
        if (gone[i]) {
            broadcastShares_.leave(broadcastClients_[i].user);
            removed.push_back(std::move(broadcastClients_[i]));
        } else {
            broadcastClients_[next++] = std::move(broadcastClients_[i]);
        }
    }
    broadcastClients_.resize(next);
}

}  // namespace host::service
