/*
 * Lends the interface of connected glasses to one client at a time. Device events update a set of
 * present serials and wake a worker, which opens an interface for each present serial that is
 * neither open nor locked. A lock request hands the open descriptor to the client and moves the
 * serial from interfaces_ to locks_; otherwise it may leave a reservation. Unlocking or
 * disconnecting removes the lock and wakes the worker to open the interface again. stateMutex_
 * guards the three maps, workerMutex_ the device sets; where both are held, stateMutex_ is taken
 * first.
 */
#include "host/service/hmd/hmd_interface_module.h"

#include <fmt/format.h>

#include "hmd/client/discover.h"
#include "host/proto/request_ids.h"
#include "host/service/error.h"
#include "host/service/module_worker.h"
#include "logg/log.h"
#include "utils/persistent_storage/persistent_storage.h"
#include "utils/usb/device_id/device_id.h"

namespace host::service {

namespace storage = utils::persistent_storage;

namespace {

// Entries belong to a connection, whatever process it names.
bool sameOwner(const ClientInfo& a, const ClientInfo& b) { return a.valid == b.valid && a.id == b.id; }

std::string serialOf(const proto::HmdLockRequest0Packet& request) { return proto::getText(request.serial).str(); }

// A lock result that lends nothing: the status, an empty serial and handle 0.
core::Result<> writeStatus(OutBuffer& reply, proto::ServiceErrorCodes status) {
    proto::HmdLockResult0Packet result;
    result.status = static_cast<std::uint16_t>(status);
    auto written = proto::encodeRecord(std::span(reply.data, reply.length), result);
    if (!written) return written.error();
    // On entry reply.length is the room in the buffer, and from here on the number of bytes
    // written, so it must not be changed before encoding has succeeded.
    reply.length = static_cast<std::uint32_t>(*written);
    return {};
}

// The reply to a granted lock, built by the core once the descriptor is on its
// way; handle is its value as the core passes it on.
core::Result<std::uint64_t> encodeLockResult(const std::string& serial, std::uint8_t* buffer, std::uint64_t capacity,
                                             std::int64_t handle) {
    // The field keeps room for its terminating NUL.
    if (serial.size() >= proto::kSerialSize) {
        return logg::logAndReturnError(LOGG_HERE, std::make_error_code(std::errc::value_too_large),
                                       "Failed to encode serial");
    }
    proto::HmdLockResult0Packet result;
    result.status = static_cast<std::uint16_t>(proto::ServiceErrorCodes::Success);
    proto::setText(result.serial, serial);
    result.deviceHandle = static_cast<std::uint64_t>(handle);
    return proto::encodeRecord(std::span(buffer, capacity), result);
}

std::string lockMessage(const proto::HmdLockRequest0Packet& request) {
    return fmt::format(
        "Locking HMD interface for client:\n"
        "    State    : {}\n"
        "    Serial   : '{}'\n"
        "    Name     : '{}'\n"
        "    App ID   : '{}'\n"
        "    App Ver  : '{}'\n"
        "    SDK Ver  : '{}'\n"
        "    SDK Type : {:#x}\n"
        "    Flags    : {:#x}\n",
        "Locked", serialOf(request), proto::getText(request.name).str(), proto::getText(request.appId).str(),
        proto::getText(request.appVersion).str(), proto::getText(request.sdkVersion).str(), request.sdkType,
        request.flags);
}

}  // namespace

std::shared_ptr<HmdInterfaceModule> makeHmdInterfaceModule() { return std::make_shared<HmdInterfaceModule>(); }

// A worker still running here would outlive the module it uses: it is
// stopped rather than left to crash the process.
HmdInterfaceModule::~HmdInterfaceModule() { (void)terminate(); }

std::vector<std::uint16_t> HmdInterfaceModule::requestIds() const {
    // Keep these in step with the cases in handleRequest: an id listed here without a case there
    // is answered with invalid_argument.
    return {proto::kLockHmdInterface, proto::kUnlockHmdInterface, proto::kQueryHmdLock};
}

core::Result<> HmdInterfaceModule::init(const ModuleContext& context) {
    moduleContext_ = context;
    limits_ = context.getClientLimits ? context.getClientLimits() : ClientLimits{};
    // Started last, because the worker reads moduleContext_ without a lock; the context must be
    // complete before the thread exists and stay unchanged while it runs.
    worker_ = std::thread([this] { workerLoop(); });
    return {};
}

// Can run twice, once when called and again from the destructor, so stopping has to work with a
// worker that has already ended.
core::Result<> HmdInterfaceModule::terminate() { return stopWorker(workerMutex_, workerCv_, stopRequested_, worker_); }

core::Result<> HmdInterfaceModule::initialSettings(storage::PersistentStorage& store) {
    static constexpr std::pair<const char*, double> kDefaults[] = {
        {"hmd.params.ipd.min", 0.04},
        {"hmd.params.ipd.max", 0.08},
        {"hmd.params.ipd.default", 0.059},
    };
    // The first failure ends the loop and is returned; keys set before it are not rolled back.
    for (const auto& [key, value] : kDefaults) {
        if (auto stored = store.set(key, value, storage::WriteMode::Deferred); !stored)
            return logg::logAndReturnErrorFmt(LOGG_HERE, stored, "Failed to store default '{}'", key);
    }
    return {};
}

core::Result<std::uint16_t> HmdInterfaceModule::getBroadcast(OutBuffer& out) {
    // The message has no payload. It tells clients that something about the locks changed, and
    // they have to ask for the details, for example with kQueryHmdLock.
    out.length = 0;
    return proto::kHmdLocksChanged;
}

core::Result<> HmdInterfaceModule::handleRequest(const ClientInfo& client, const proto::ProtocolVersion&,
                                                 std::uint8_t, std::uint16_t requestId, InBuffer request,
                                                 OutBuffer& reply) {
    switch (requestId) {
    case proto::kLockHmdInterface:
        return lockInterface(client, request, reply);
    case proto::kUnlockHmdInterface:
        return unlockInterface(client, request, reply);
    case proto::kQueryHmdLock:
        return queryLock(request, reply);
    default:
        return std::make_error_code(std::errc::invalid_argument);
    }
}

void HmdInterfaceModule::onClientEvent(const ClientInfo& client, const ClientEvent& event) {
    if (event == ClientEvent::Disconnected) releaseClient(client);
}

void HmdInterfaceModule::onDeviceEvent(const usb::UsbDeviceId& device, const DeviceEvent& event) {
    if (event == DeviceEvent::Arrival && isGlasses(device.kind)) {
        std::lock_guard lock(workerMutex_);
        // A removal does not take the serial out again. Glasses seen once therefore stay known to
        // reserveInterface while unplugged, and reservations for them do not count against the
        // limit for unknown serials.
        connectedSince_.insert(device.serial);
    }
    if (device.kind != usb::DeviceKind::Hmd) return;
    {
        std::lock_guard lock(workerMutex_);
        if (event == DeviceEvent::Arrival) {
            presentHmds_.insert(device.serial);
        } else {
            presentHmds_.erase(device.serial);
        }
        // Set under the same lock as the change to presentHmds_, so the worker cannot clear the
        // flag while holding a copy of the set that lacks this change.
        devicesChanged_.store(true);
    }
    workerCv_.notify_all();
}

// ---- requests ---------------------------------------------------------------

core::Result<> HmdInterfaceModule::lockInterface(const ClientInfo& client, InBuffer payload, OutBuffer& reply) {
    proto::HmdLockRequest0Packet request;
    if (auto decoded = proto::decodeHmdLockRequest0Packet({payload.data, payload.size}, request); !decoded)
        return decoded.error();
    const std::string serial = serialOf(request);

    // Held to the end, across the compatibility question and the context calls:
    // the interface must not move between the checks and the grant.
    std::lock_guard lock(stateMutex_);
    // An entry here means open and not lent. No entry can mean locked, unplugged or not opened
    // yet, and each of these is answered with a reservation attempt, even when the one asking
    // already holds the lock.
    const auto open = interfaces_.find(serial);
    if (open == interfaces_.end()) return reserveInterface(client, request, reply, serial);
    // A reservation gives its connection the first right to the interface. The owner of the
    // reservation passes, and its entry is erased once the lock is granted.
    if (const auto reserved = reservations_.find(serial);
        reserved != reservations_.end() && !sameOwner(reserved->second.owner, client)) {
        return writeStatus(reply, proto::ServiceErrorCodes::Unavailable);
    }

    // The compatibility question is optional: without a lifecycle manager the lock goes ahead
    // unchecked.
    if (auto manager = moduleContext_.getLifecycleManager ? moduleContext_.getLifecycleManager() : nullptr) {
        if (auto compatible = manager->ensureCompatible(serial, proto::getText(request.sdkVersion).str());
            !compatible) {
            if (!is(compatible.error(), Error::RebootRequired))
                return logg::logAndReturnError(LOGG_HERE, compatible, "Failed to ensureCompatible");
            // A required reboot is not a failure for the client. It gets a reservation, which
            // holds its place while the glasses are power cycled, and has to ask for the lock
            // again afterwards. Other errors from the check are returned as they are.
            auto reserved = reserveInterface(client, request, reply, serial);
            if (!reserved) return logg::logAndReturnError(LOGG_HERE, reserved, "Failed to reserve interface");
            logg::logDebug("<<<< MANUAL POWER CYCLE REQUIRED >>>>");
            return {};
        }
    }

    // The descriptor first: glasses that left the bus a moment ago keep their
    // interface entry (the removal's sync drops it) and the client is told the
    // interface is unavailable, with nothing granted.
    auto handle = open->second->handOver();
    if (!handle) {
        logg::logAndReturnError(LOGG_HERE, handle.error(), "Failed to take the HMD device handle");
        return writeStatus(reply, proto::ServiceErrorCodes::Unavailable);
    }
    // The serial leaves interfaces_ and enters locks_ under one hold of stateMutex_. A serial is
    // thus in at most one of the two maps, and syncHmdInterfaces, which skips locked serials, does
    // not try to open glasses that a client is using.
    interfaces_.erase(open);
    locks_[serial] = HmdLockEntry{client, request};
    reservations_.erase(serial);
    logg::logInfo("{}", lockMessage(request));

    if (moduleContext_.requestBroadcast) moduleContext_.requestBroadcast();
    if (!moduleContext_.requestSendHandle) return internalError(LOGG_HERE, "No way to send a handle");
    // The core sends the descriptor only to the process at the other end of
    // this client's connection; a request naming any other process ends the
    // connection, whose release then returns the lock.
    moduleContext_.requestSendHandle(
        std::move(*handle), static_cast<std::int64_t>(request.processId),
        [serial](std::uint8_t* buffer, std::uint64_t capacity, std::int64_t value) {
            // The serial is captured by value, so the reply can still be built after this call has
            // returned.
            return encodeLockResult(serial, buffer, capacity, value);
        });
    // An error in form only: the lock is granted, and the code says that the reply goes out with
    // the descriptor. That is why reply is left unwritten on this path.
    return Error::ModuleRequestedToSendHandle;
}

core::Result<> HmdInterfaceModule::reserveInterface(const ClientInfo& client,
                                                    const proto::HmdLockRequest0Packet& request, OutBuffer& reply,
                                                    const std::string& serial) {
    // Stays ReserveSuccess for a new reservation and for one this connection already has; in the
    // second case the earlier request is kept and not replaced. A reservation of another
    // connection turns it into Unavailable.
    auto status = proto::ServiceErrorCodes::ReserveSuccess;
    if (const auto reserved = reservations_.find(serial); reserved == reservations_.end()) {
        // Each reservation keeps its whole request: for a serial whose glasses
        // never came, only a few per connection.
        std::set<std::string> known;
        {
            // Taken while the caller holds stateMutex_. Taking stateMutex_ while holding
            // workerMutex_ anywhere else could deadlock with this.
            std::lock_guard lock(workerMutex_);
            known = connectedSince_;
        }
        // Counts this connection's reservations for serials not seen so far. With a limit of 2, a
        // client that has two of them gets Overflow for a third, but can still reserve glasses
        // that have been connected before.
        std::size_t unknown = 0;
        if (!known.contains(serial)) {
            for (const auto& [other, entry] : reservations_)
                if (sameOwner(entry.owner, client) && !known.contains(other)) ++unknown;
        }
        // Not logged: the reply says it, and a client asking in a loop would write a line each time.
        if (!known.contains(serial) && unknown >= limits_.unknownSerialsPerConnection) {
            status = proto::ServiceErrorCodes::Overflow;
        } else {
            reservations_.emplace(serial, HmdLockEntry{client, request});
        }
    } else if (!sameOwner(reserved->second.owner, client)) {
        status = proto::ServiceErrorCodes::Unavailable;
    }
    if (auto written = writeStatus(reply, status); !written)
        return logg::logAndReturnError(LOGG_HERE, written, "Failed to write result");
    return {};
}

core::Result<> HmdInterfaceModule::unlockInterface(const ClientInfo& client, InBuffer payload, OutBuffer& reply) {
    proto::HmdLockRequest0Packet request;
    if (auto decoded = proto::decodeHmdLockRequest0Packet({payload.data, payload.size}, request); !decoded)
        return decoded.error();
    // The answer when no lock exists for the serial. A reservation is not cancelled by unlocking;
    // it stays until its lock is granted or its connection ends.
    auto code = proto::ServiceErrorCodes::InterfaceNotLocked;
    {
        std::lock_guard lock(stateMutex_);
        if (const auto held = locks_.find(serialOf(request)); held != locks_.end()) {
            if (sameOwner(held->second.owner, client)) {
                locks_.erase(held);
                code = proto::ServiceErrorCodes::Success;
            } else {
                code = proto::ServiceErrorCodes::InterfaceNotOwned;
            }
        }
    }
    // The serial is now in neither map, so the worker opens the interface again if the glasses are
    // still present. When nothing was unlocked, the extra wake finds nothing new to open.
    wakeWorker();
    if (moduleContext_.requestBroadcast) moduleContext_.requestBroadcast();
    return proto::encodeSimpleData0Packet(code, reply.data, reply.length);
}

core::Result<> HmdInterfaceModule::queryLock(InBuffer payload, OutBuffer& reply) {
    proto::GenericSerial0Packet request;
    if (auto decoded = proto::decodeGenericSerial0Packet({payload.data, payload.size}, request); !decoded)
        return decoded.error();
    std::lock_guard lock(stateMutex_);
    // A reservation alone is no holder.
    const auto held = locks_.find(proto::getText(request.serial).str());
    if (held == locks_.end()) return Error::DeviceNotFound;
    // The answer is the holder's own lock request as it was received, which tells the asking
    // client who has the glasses.
    auto written = proto::encodeHmdLockRequest0Packet(std::span(reply.data, reply.length), held->second.request);
    if (!written) return written.error();
    reply.length = static_cast<std::uint32_t>(*written);
    return {};
}

void HmdInterfaceModule::releaseClient(const ClientInfo& client) {
    std::lock_guard lock(stateMutex_);
    // One connection can hold several locks and reservations, so both maps are searched to the
    // end. erase returns the following entry, which is why the loops advance by hand.
    for (auto at = locks_.begin(); at != locks_.end();) {
        if (!sameOwner(at->second.owner, client)) {
            ++at;
            continue;
        }
        logg::logWarning("Unlocking HMD for disconnected client [{}]", at->first);
        at = locks_.erase(at);
    }
    for (auto at = reservations_.begin(); at != reservations_.end();) {
        if (!sameOwner(at->second.owner, client)) {
            ++at;
            continue;
        }
        logg::logWarning("Cancelling HMD reservation for disconnected client [{}]", at->first);
        at = reservations_.erase(at);
    }
    // stateMutex_ is still held here and wakeWorker takes workerMutex_, which follows the lock
    // order. The worker can start its sync only after this function has returned and released the
    // maps.
    wakeWorker();
    if (moduleContext_.requestBroadcast) moduleContext_.requestBroadcast();
}

// ---- worker -----------------------------------------------------------------

void HmdInterfaceModule::wakeWorker() {
    {
        // The flag is atomic, but setting it without the lock could fall between the worker's
        // check and its sleep, and the notification would be lost.
        std::lock_guard lock(workerMutex_);
        devicesChanged_.store(true);
    }
    workerCv_.notify_all();
}

void HmdInterfaceModule::workerLoop() {
    std::unique_lock lock(workerMutex_);
    while (!stopRequested_.load()) {
        if (!devicesChanged_.load()) {
            workerCv_.wait(lock, [&] { return devicesChanged_.load() || stopRequested_.load(); });
            continue;
        }
        // The copy is taken and the flag cleared under one hold of the lock. A device event during
        // the sync sets the flag again, so the loop makes another pass instead of missing it.
        const std::set<std::string> present = presentHmds_;
        devicesChanged_.store(false);
        // Released because the sync takes stateMutex_, and request handlers take workerMutex_
        // while holding that one; keeping both here could deadlock. Device events can also be
        // recorded while interfaces are being opened.
        lock.unlock();
        const auto synced = syncHmdInterfaces(present);
        lock.lock();
        if (!synced) {
            // Tried again after the pause, unless a stop comes first.
            if (workerCv_.wait_for(lock, options_.reopenDelay, [&] { return stopRequested_.load(); })) return;
            // Makes the next round sync again with a fresh copy of the set. Device events do not
            // shorten the pause, since its condition looks at the stop request alone.
            devicesChanged_.store(true);
        }
    }
}

core::Result<> HmdInterfaceModule::syncHmdInterfaces(const std::set<std::string>& present) {
    std::lock_guard lock(stateMutex_);
    // Collected before anything is changed, because the loops below erase from the maps being read
    // here. With A and B present, B and C open and D locked, gone becomes C and D, and toOpen
    // becomes A.
    std::set<std::string> gone;
    for (const auto& [serial, interface] : interfaces_)
        if (!present.count(serial)) gone.insert(serial);
    for (const auto& [serial, entry] : locks_)
        if (!present.count(serial)) gone.insert(serial);
    std::vector<std::string> toOpen;
    for (const auto& serial : present)
        if (!interfaces_.count(serial) && !locks_.count(serial)) toOpen.push_back(serial);

    for (const auto& serial : gone) {
        logg::logDebug("Dropped HMD interface : {}", serial);
        // A serial from gone that was not open must have come from locks_, so the extract below
        // finds its entry.
        if (interfaces_.erase(serial)) continue;
        // The holder of unplugged glasses keeps the first right to them.
        auto held = locks_.extract(serial);
        if (!reservations_.count(serial)) reservations_.emplace(serial, std::move(held.mapped()));
    }

    bool allOpened = true;
    auto transport = moduleContext_.getUsbTransport ? moduleContext_.getUsbTransport() : nullptr;
    for (const auto& serial : toOpen) {
        if (!transport) {
            logg::logAndReturnError(LOGG_HERE, std::make_error_code(std::errc::no_such_device),
                                    "error discovering devices with");
            // Counted as a failure, so the worker tries again after its pause, when a transport
            // may be available.
            allOpened = false;
            continue;
        }
        auto opened = hmd::client::discoverBySerial<hmd::client::UsbHmdInterface>(*transport,
                                                                                  hmd::client::kHmdInterface, serial);
        if (!opened) {
            // One failure does not keep the remaining glasses from being opened.
            allOpened = false;
            continue;
        }
        interfaces_.emplace(serial, std::move(*opened));
        logg::logInfo("Connected HMD interface : {}", serial);
    }
    // Tells workerLoop to try again. Interfaces opened in this pass stay in interfaces_, so the
    // next pass opens just the ones still missing.
    if (!allOpened) return std::make_error_code(std::errc::not_connected);
    return {};
}

}  // namespace host::service
