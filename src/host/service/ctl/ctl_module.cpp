/*
 * Serves clients' requests about glasses and their wands, and keeps a control interface open to
 * the glasses that are plugged in. Device events, settings changes and the interfaces' bulk
 * threads record what happened and raise a flag under workerMutex_; one worker thread turns the
 * flags into USB transfers and stream packets. Open interfaces and wand ID tables are guarded by
 * moduleDataMutex_, client locks by ctlLocksMutex_ and stream configurations by
 * streamConfigMutex_. Transfers and pipe writes are done with none of these four held. init() must
 * run before requests are served, and terminate() ends the worker.
 */
#include "host/service/ctl/ctl_module.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "hmd/client/discover.h"
#include "hmd/sensors/recording/records.h"
#include "hmd/firmware/images.h"
#include "host/proto/request_ids.h"
#include "host/service/error.h"
#include "host/service/service_core.h"
#include "logg/log.h"
#include "utils/pipe/control_sender.h"
#include "utils/usb/device_id/device_id.h"

namespace host::service {
namespace {

namespace ctlproto = hmd::usb::proto::ctl;
namespace storage = utils::persistent_storage;
using hmd::client::UsbCtlInterface;
using hmd::sensors::recording::StreamConfig;

// Bit 0 of the stored number is the setting, as applyLoggingMode() reads it.
constexpr const char* kEnhancedLoggingKey = "ctl.enhanced_logging";
// The glasses' serial, a dot and the wand's session ID in lower-case hex follow: session 26 of
// glasses AB has the key hmd.wand.accessibility.AB.1a.
constexpr const char* kAccessibilityPrefix = "hmd.wand.accessibility.";
// The text-log stream of the glasses' stream configuration.
constexpr std::size_t kTextLogSwitch = 8;
// The switches any client may turn on; the others come from the base configuration.
constexpr std::size_t kClientSwitches[] = {0, 1, 2, 6, 7, 9};

// The steady clock does not jump when the system time is set, so a wand's silence is measured
// correctly across such a change.
std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The system clock in 100-ns ticks.
std::int64_t systemTicks() {
    // The division drops the remainder: 1250 ns give 12 ticks.
    return std::chrono::system_clock::now().time_since_epoch() / std::chrono::nanoseconds(100);
}

core::Result<std::string> decodeSerial(InBuffer request) {
    proto::GenericSerial0Packet packet;
    if (auto decoded = proto::decodeGenericSerial0Packet({request.data, request.size}, packet); !decoded)
        return decoded.error();
    return proto::getText(packet.serial).str();
}

// An error code as log lines show it: its category's name, a colon and its value.
std::string codeText(const std::error_code& error) {
    // For instance, std::errc::no_such_device reads "generic:19" on Linux.
    return fmt::format("{}:{}", error.category().name(), error.value());
}

// Used where the handle cache is scanned for one pair of glasses, so that spellings differing in
// letter case count as the same serial.
bool sameSerial(std::string_view a, std::string_view b) { return utils::string::caseInsensitiveCompare(a, b) == 0; }

}  // namespace

std::shared_ptr<CtlInterfaceModule> CtlInterfaceModule::create(Options options) {
    return std::make_shared<CtlInterfaceModule>(Token{}, options);
}

CtlInterfaceModule::CtlInterfaceModule(Token, Options options) : options_(options) {}

CtlInterfaceModule::~CtlInterfaceModule() {
    // The core terminates every module it initialised; this covers the others.
    stopWorker();
    // The interfaces' bulk threads call back into this object: end them while
    // every member they touch still exists.
    decltype(ctlInterfaces_) open;
    {
        // The worker has ended by now, so nothing opens interfaces again once the map is emptied.
        // The interfaces themselves end after this mutex is released, since stopping their threads
        // may take a while.
        std::lock_guard lock(moduleDataMutex_);
        open.swap(ctlInterfaces_);
    }
    open.clear();
}

// handleRequest() has a case for each of these; an ID added here alone would be answered with
// invalid_argument.
std::vector<std::uint16_t> CtlInterfaceModule::requestIds() const {
    return {proto::kLockCtlInterface,    proto::kUnlockCtlInterface, proto::kGetWands0,
            proto::kGetWands1,           proto::kBeginWandPairing,   proto::kFinishWandPairing,
            proto::kCancelWandPairing,   proto::kWandBinaryHeader,   proto::kWandBinaryData,
            proto::kFlashWandFirmware,   proto::kRemoveWand,         proto::kSubscribeWandStream,
            proto::kSubscribeSensorData, proto::kSetStreamConfig};
}

// ---- lifecycle --------------------------------------------------------------

core::Result<> CtlInterfaceModule::init(const ModuleContext& context) {
    context_ = context;
    // A getter that the context leaves empty is not called: the limits then keep their defaults
    // and the uploads get a null budget.
    limits_ = context_.getClientLimits ? context_.getClientLimits() : ClientLimits{};
    wandUploads_.setBudget(context_.getUploadBudget ? context_.getUploadBudget() : nullptr);
    // Checked before anything starts, so that a failed init leaves nothing to stop.
    settings_ = context_.getPersistentStorage ? context_.getPersistentStorage() : nullptr;
    if (!settings_)
        return logg::logAndReturnError(LOGG_HERE, std::make_error_code(std::errc::bad_address),
                                       "Failed to obtain persistent storage");
    // The pipes made in subscribe() share this one sender, so it has to exist before the first
    // subscription.
    auto sender = utils::pipe::ControlSender::create();
    if (!sender) return logg::logAndReturnError(LOGG_HERE, sender, "Failed to start the streams' control sender");
    streamSender_ = std::move(*sender);
    // The flag holds the stored value before the worker opens any glasses.
    applyLoggingMode();
    worker_ = std::thread(&CtlInterfaceModule::workerLoop, this);
    // The callback only raises a flag, so whoever changes the setting does not wait for a USB
    // transfer; the worker reads the new value itself. The pointer is kept because terminate()
    // names the observer by it.
    enhancedLoggingObserver_ =
        std::make_shared<std::function<void(const std::string&)>>([this](const std::string&) {
            onEnhancedLoggingChanged();
        });
    settings_->observe(kEnhancedLoggingKey, enhancedLoggingObserver_);
    accessibilityObserver_ = std::make_shared<std::function<void(const std::string&)>>([this](const std::string&) {
        onAccessibilityFlagsChanged();
    });
    settings_->observePrefix(kAccessibilityPrefix, accessibilityObserver_);
    return {};
}

// Works once per module: a second call, or one without a running worker, gets
// state_not_recoverable. Nothing here clears stop_, so the module is not started again afterwards.
core::Result<> CtlInterfaceModule::terminate() {
    {
        std::lock_guard lock(workerMutex_);
        if (stop_.exchange(1) != 0 || !worker_.joinable())
            return std::make_error_code(std::errc::state_not_recoverable);
    }
    workerSignal_.notify_all();
    worker_.join();
    if (settings_) {
        // The observers capture this object, so they are taken out of the store before the module
        // goes. One that still fires after the join merely sets a flag nobody reads.
        if (accessibilityObserver_) settings_->removePrefixObserver(kAccessibilityPrefix, accessibilityObserver_);
        if (enhancedLoggingObserver_) settings_->removeObserver(kEnhancedLoggingKey, enhancedLoggingObserver_);
    }
    return {};
}

// Does nothing after terminate(), whose join leaves the thread unjoinable, or when init() failed
// before starting the worker.
void CtlInterfaceModule::stopWorker() {
    if (!worker_.joinable()) return;
    {
        std::lock_guard lock(workerMutex_);
        stop_.store(1);
    }
    workerSignal_.notify_all();
    worker_.join();
}

// Stores 0, which applyLoggingMode() reads as enhanced logging off.
core::Result<> CtlInterfaceModule::initialSettings(storage::PersistentStorage& store) {
    if (auto stored = store.set(kEnhancedLoggingKey, std::uint64_t{0}, storage::WriteMode::Deferred); !stored)
        return logg::logAndReturnErrorFmt(LOGG_HERE, stored, "Failed to store default '{}'", kEnhancedLoggingKey);
    return {};
}

// Wand states and sensor data reach clients through the pipes made in subscribe(), so there is
// nothing to broadcast.
core::Result<std::uint16_t> CtlInterfaceModule::getBroadcast(OutBuffer&) { return Error::ModuleDeclinedToOutput; }

// ---- requests ---------------------------------------------------------------

core::Result<> CtlInterfaceModule::handleRequest(const ClientInfo& client, const proto::ProtocolVersion&,
                                                 std::uint8_t, std::uint16_t requestId, InBuffer request,
                                                 OutBuffer& reply) {
    switch (requestId) {
    case proto::kLockCtlInterface:
    case proto::kUnlockCtlInterface: {
        auto serial = decodeSerial(request);
        if (!serial) return serial.error();
        const auto code = requestId == proto::kLockCtlInterface ? lockCtlInterface(client, *serial)
                                                                : unlockCtlInterface(client, *serial);
        // A refused lock is still a handled request: the refusal travels as a code in the reply,
        // while an error is returned only when the request cannot be decoded or the reply cannot
        // be encoded.
        return proto::encodeSimpleData0Packet(code, reply.data, reply.length);
    }
    case proto::kGetWands0:
    case proto::kGetWands1: {
        auto serial = decodeSerial(request);
        if (!serial) return serial.error();
        return requestId == proto::kGetWands0 ? getWands0(*serial, reply) : getWands1(*serial, reply);
    }
    case proto::kBeginWandPairing:
    case proto::kFinishWandPairing:
    case proto::kCancelWandPairing: {
        auto serial = decodeSerial(request);
        if (!serial) return serial.error();
        if (requestId == proto::kBeginWandPairing) return beginWandPairing(client, *serial, reply);
        if (requestId == proto::kFinishWandPairing) return finishWandPairing(client, *serial, reply);
        return cancelWandPairing(client, *serial, reply);
    }
    case proto::kWandBinaryHeader:
        // An upload is spread over several requests, so wandUploads_ keeps state per client;
        // onClientEvent() releases it when the client disconnects.
        return wandUploads_.receiveHeader(client, request, reply);
    case proto::kWandBinaryData:
        return wandUploads_.receiveData(client, request, reply);
    case proto::kFlashWandFirmware:
        return flashWand(client, request, reply);
    case proto::kRemoveWand:
        logg::logWarning("Remove wand not yet supported");
        return Error::ModuleDeclinedToOutput;
    case proto::kSubscribeSensorData:
        return subscribeSensorData(client, request, reply);
    case proto::kSubscribeWandStream:
        return subscribeWandStream(client, request, reply);
    case proto::kSetStreamConfig:
        return setStreamConfig(client, request, reply);
    default:
        return std::make_error_code(std::errc::invalid_argument);
    }
}

void CtlInterfaceModule::onClientEvent(const ClientInfo& client, const ClientEvent& event) {
    if (event != ClientEvent::Disconnected) return;
    (void)releaseClientLocks(client);
    wandUploads_.release(client);
    wandSubscribers_.removeClient(client);
    sdrSubscribers_.removeClient(client);

    // The enables are erased first and the results sent afterwards, because
    // sendEffectiveStreamConfig() takes streamConfigMutex_ itself and a std::mutex cannot be
    // locked twice by one thread. Serials are collected whether or not this client had an entry
    // there, so some glasses are sent an unchanged configuration.
    std::vector<std::string> serials;
    {
        std::lock_guard lock(streamConfigMutex_);
        for (auto& [serial, perClient] : streamEnables_) {
            perClient.erase(client);
            serials.push_back(serial);
        }
    }
    for (const auto& serial : serials) {
        // Taken before the interface is looked up, in the same order as in setStreamConfig() and
        // connectInterface().
        std::lock_guard send(streamConfigSendMutex(serial));
        auto ctl = ctlInterface(serial);
        if (!ctl) continue;
        if (auto sent = sendEffectiveStreamConfig(serial, *ctl); !sent)
            logg::logWarning("error setting stream enables : {}", codeText(sent.error()));
    }
}

void CtlInterfaceModule::onDeviceEvent(const usb::UsbDeviceId& device, const DeviceEvent& event) {
    // connectedSince_ is not trimmed on removal: glasses that were here once can still be
    // subscribed to, and a lock on them does not count against the limit on unknown serials.
    if (event == DeviceEvent::Arrival && isGlasses(device.kind)) {
        std::lock_guard lock(workerMutex_);
        connectedSince_.insert(device.serial);
    }
    if (device.kind != usb::DeviceKind::Hmd) return;
    {
        // Only the resulting set matters to the worker, not the single events. Glasses unplugged
        // and plugged in again before it looks leave the set as it was; their ended bulk loop is
        // then what gets them reopened.
        std::lock_guard lock(workerMutex_);
        if (event == DeviceEvent::Arrival) {
            presentGlasses_.insert(device.serial);
        } else {
            presentGlasses_.erase(device.serial);
        }
        devicesChanged_.store(1);
    }
    workerSignal_.notify_all();
}

// ---- CTL locks --------------------------------------------------------------

std::set<std::string, SerialLess> CtlInterfaceModule::connectedSince() {
    // Returns a copy, so that a caller can take another mutex without still holding workerMutex_.
    std::lock_guard lock(workerMutex_);
    return connectedSince_;
}

proto::ServiceErrorCodes CtlInterfaceModule::lockCtlInterface(const ClientInfo& client, const std::string& serial) {
    // The lock needs no glasses, but each lock of a serial that never came
    // is a record any client could make up: only a few per connection.
    const auto known = connectedSince();
    std::lock_guard lock(ctlLocksMutex_);
    if (!known.contains(serial) && !ctlLocks_.contains(serial)) {
        std::size_t unknown = 0;
        // With a limit of 2, a client holding two serials that never came gets Overflow for a
        // third. Asking again for one it holds skips this count, and a held serial stops counting
        // once its glasses arrive. A serial another client holds skips it too and ends as
        // Unavailable below.
        for (const auto& [held, owner] : ctlLocks_)
            if (owner == client && !known.contains(held)) ++unknown;
        // Not logged: the reply says it, and a client asking in a loop would write a line each time.
        if (unknown >= limits_.unknownSerialsPerConnection) return proto::ServiceErrorCodes::Overflow;
    }
    // An existing owner is left in place. Locks are not counted: a client that locks twice
    // succeeds both times, and a single unlock frees the serial.
    const auto [at, inserted] = ctlLocks_.try_emplace(serial, client);
    if (inserted || at->second == client) return proto::ServiceErrorCodes::Success;
    return proto::ServiceErrorCodes::Unavailable;
}

proto::ServiceErrorCodes CtlInterfaceModule::unlockCtlInterface(const ClientInfo& client, const std::string& serial) {
    std::lock_guard lock(ctlLocksMutex_);
    const auto at = ctlLocks_.find(serial);
    if (at == ctlLocks_.end()) return proto::ServiceErrorCodes::InterfaceNotLocked;
    if (!(at->second == client)) return proto::ServiceErrorCodes::InterfaceNotOwned;
    // A pairing running on the glasses stays recorded for the next holder.
    ctlLocks_.erase(at);
    return proto::ServiceErrorCodes::Success;
}

// The answer holds for the moment of the call only, since the mutex is released on return and the
// client may unlock or disconnect right after.
bool CtlInterfaceModule::holdsCtlLock(const ClientInfo& client, const std::string& serial) {
    std::lock_guard lock(ctlLocksMutex_);
    const auto at = ctlLocks_.find(serial);
    return at != ctlLocks_.end() && at->second == client;
}

// Unlike unlockCtlInterface(), this also forgets a pairing begun on the glasses, so the next
// holder finds none recorded. pairingCodes_ is covered by the same mutex as the locks.
core::Result<> CtlInterfaceModule::releaseClientLocks(const ClientInfo& client) {
    std::lock_guard lock(ctlLocksMutex_);
    for (auto at = ctlLocks_.begin(); at != ctlLocks_.end();) {
        if (!(at->second == client)) {
            ++at;
            continue;
        }
        // Nothing goes to the glasses: glasses left pairing stay so.
        const bool pairing = pairingCodes_.erase(at->first) != 0;
        logg::logWarning("Unlocking CTL for disconnected client [{}]{}", at->first,
                         pairing ? " - Pairing in progress!" : "");
        at = ctlLocks_.erase(at);
    }
    return {};
}

// ---- wand lists and mapped wand IDs -----------------------------------------

std::shared_ptr<UsbCtlInterface> CtlInterfaceModule::ctlInterface(const std::string& serial) {
    // The caller gets a reference of its own, so the interface survives being dropped by the
    // worker in the middle of a transfer. Null means the glasses are not open now.
    std::lock_guard lock(moduleDataMutex_);
    const auto at = ctlInterfaces_.find(serial);
    return at == ctlInterfaces_.end() ? nullptr : at->second;
}

core::Result<std::vector<ctlproto::WandDescription>> CtlInterfaceModule::readWandDescriptions(
    const std::string& serial) {
    // This does a USB transfer, so it must not be called with moduleDataMutex_ held;
    // ctlInterface() would also try to lock that mutex a second time.
    auto ctl = ctlInterface(serial);
    if (!ctl) return Error::DeviceNotFound;
    auto wands = ctl->sendGetWandDescriptions();
    if (!wands) {
        // Glasses that left during the transfer are glasses not found.
        if (wands.error() == std::errc::no_such_device) return Error::DeviceNotFound;
        return logg::logAndReturnError(LOGG_HERE, wands, "sendGetWandDescriptions() failed");
    }
    return wands;
}

core::Result<> CtlInterfaceModule::getWands0(const std::string& serial, OutBuffer& out) {
    return getWands<proto::WandDescriptions0Packet>(serial, out);
}

core::Result<> CtlInterfaceModule::getWands1(const std::string& serial, OutBuffer& out) {
    return getWands<proto::WandDescriptions1Packet>(serial, out);
}

template <typename Packet>
core::Result<> CtlInterfaceModule::getWands(const std::string& serial, OutBuffer& out) {
    auto wands = readWandDescriptions(serial);
    if (!wands) return wands.error();
    Packet packet{};
    auto encoded = encodeWands(serial, *wands, packet);
    if (encoded) {
        // out.length is the room in the buffer before the call and the number of bytes written
        // after it. On failure it keeps its old value.
        if (auto written = proto::encodeRecord({out.data, out.length}, packet)) {
            out.length = static_cast<std::uint32_t>(*written);
        } else {
            encoded = written.error();
        }
    }
    if (!encoded) return logg::logAndReturnError(LOGG_HERE, encoded, "encodeWands() failed");
    return {};
}

// Both list formats share their fields; the second adds the session ID and the
// hardware details.
template <typename Packet>
core::Result<> CtlInterfaceModule::encodeWands(const std::string& serial,
                                               const std::vector<ctlproto::WandDescription>& descriptions,
                                               Packet& packet) {
    // An unreadable version does not fail the list: packet.currentVersion then keeps its initial
    // value and the wands are still reported.
    if (!readAvailableWandFirmwareVersion(packet.currentVersion))
        logg::logWarning("Failed to read available firmware version");
    proto::setText(packet.serial, serial);
    // Wands beyond kMaxWands are left out of the reply without an error.
    const auto count = std::min(descriptions.size(), proto::kMaxWands);
    for (std::size_t i = 0; i < count; ++i) {
        const auto& d = descriptions[i];
        auto& e = packet.wands[i];
        e.mappedId = *mappedIdForSessionId(serial, d.sessionId);
        e.majorVersion = d.major;
        e.minorVersion = d.minor;
        e.patchVersion = d.patch;
        e.statusFlags = d.statusFlags;
        e.hash = d.hash;
        e.serial = d.serial;
        // The branch has to be discarded at compile time, because the entries of the first format
        // have no such fields.
        if constexpr (std::is_same_v<Packet, proto::WandDescriptions1Packet>) {
            e.sessionId = d.sessionId;
            e.pcbRevision = d.pcbRevision;
            e.imuChip = d.imuChip;
            e.entryFlags = 1;
            e.reserved = 0;
            for (std::size_t b = 0; b < e.reserved16.size(); ++b) e.reserved16[b] = static_cast<std::uint8_t>(b);
        }
    }
    packet.count = static_cast<std::uint8_t>(count);
    return {};
}

core::Result<> CtlInterfaceModule::readAvailableWandFirmwareVersion(proto::FirmwareVersion& version) {
    // Once the magic was found missing, calls succeed and leave the version untouched, so the
    // failure is reported once and not at every wand list. This first look saves the mutex.
    if (builtinWandVersion_.magicMissing.load()) return {};
    std::lock_guard lock(moduleDataMutex_);
    // Another thread may have found the magic missing while this one waited for the mutex.
    if (builtinWandVersion_.magicMissing.load()) return {};
    if (!builtinWandVersion_.cached) {
        const auto image = hmd::firmware::wandImage();
        std::uint32_t magic = 0;
        // An image shorter than the trailer is not read at all, which also keeps the pointer below
        // from landing before its start; magic then stays 0 for the comparison.
        if (image.size() >= hmd::firmware::kWandTrailerSize) {
            // The trailer is the image's last bytes: a little-endian magic of four bytes, major,
            // minor, and a little-endian patch of two. Patch bytes 0x2C 0x01 give 0x012C, which is
            // 300.
            const auto* trailer = image.data() + image.size() - hmd::firmware::kWandTrailerSize;
            magic = static_cast<std::uint32_t>(trailer[0]) | static_cast<std::uint32_t>(trailer[1]) << 8 |
                    static_cast<std::uint32_t>(trailer[2]) << 16 | static_cast<std::uint32_t>(trailer[3]) << 24;
            builtinWandVersion_.version.major = trailer[4];
            builtinWandVersion_.version.minor = trailer[5];
            builtinWandVersion_.version.patch = static_cast<std::uint64_t>(trailer[6] | trailer[7] << 8);
        }
        if (magic != hmd::firmware::kWandTrailerMagic) {
            builtinWandVersion_.magicMissing.store(true);
            return logg::logAndReturnError(LOGG_HERE, std::make_error_code(std::errc::bad_message),
                                           "Firmware version header magic not found");
        }
        builtinWandVersion_.cached = true;
    }
    version = builtinWandVersion_.version;
    return {};
}

core::Result<std::uint8_t> CtlInterfaceModule::mappedIdForSessionId(const std::string& serial,
                                                                     std::uint32_t sessionId) {
    // The first question about a pair of glasses creates their table. dropInterface() leaves the
    // table alone, unlike the handle cache, so the mapped IDs are not tied to one connection.
    std::lock_guard lock(moduleDataMutex_);
    return mappedIdTables_[serial].idFor(sessionId, systemTicks());
}

// Answers from the cache if it can, and otherwise asks the glasses and remembers the result. The
// mutex is released for the transfer, so two threads may both miss and ask; they then store what
// they each read.
core::Result<std::uint32_t> CtlInterfaceModule::sessionIdForHandle(const std::string& serial, std::uint8_t handle) {
    {
        std::lock_guard lock(moduleDataMutex_);
        if (const auto at = handleSessionCache_.find({serial, handle}); at != handleSessionCache_.end())
            return at->second;
    }
    auto wands = readWandDescriptions(serial);
    if (!wands) return wands.error();
    const auto found =
        std::find_if(wands->begin(), wands->end(), [&](const auto& w) { return w.handle == handle; });
    if (found == wands->end()) return Error::DeviceNotFound;
    // If session 0x51 was cached under handle 2 and is now found under handle 3, the entry for 2
    // has to go: handleForSessionId() takes the first entry with that session and might otherwise
    // return 2.
    std::lock_guard lock(moduleDataMutex_);
    // The same wand under an older handle is stale now.
    std::erase_if(handleSessionCache_, [&](const auto& entry) {
        return sameSerial(entry.first.first, serial) && entry.second == found->sessionId;
    });
    handleSessionCache_[{serial, handle}] = found->sessionId;
    return found->sessionId;
}

// The reverse of sessionIdForHandle() over the same cache. The cache is keyed by handle, so this
// has to scan its values.
core::Result<std::uint8_t> CtlInterfaceModule::handleForSessionId(const std::string& serial,
                                                                  std::uint32_t sessionId) {
    {
        std::lock_guard lock(moduleDataMutex_);
        for (const auto& [key, session] : handleSessionCache_)
            if (session == sessionId && sameSerial(key.first, serial)) return key.second;
    }
    auto wands = readWandDescriptions(serial);
    if (!wands) return wands.error();
    const auto found =
        std::find_if(wands->begin(), wands->end(), [&](const auto& w) { return w.sessionId == sessionId; });
    if (found == wands->end()) return Error::DeviceNotFound;
    std::lock_guard lock(moduleDataMutex_);
    // The scan above found no entry for this session, so there is no older handle to clear here.
    handleSessionCache_[{serial, found->handle}] = sessionId;
    return found->handle;
}

StreamConfig CtlInterfaceModule::effectiveStreamConfig(const std::string& serial) {
    std::lock_guard lock(streamConfigMutex_);
    // A copy, so that merging the clients' switches does not change the stored base. Glasses
    // without a base get a default one.
    StreamConfig effective = baseStreamConfigs_[serial];
    // A switch is on as soon as one client wants it: if A sets switch 1 and B does not, it is on.
    // Switch 3 is not in kClientSwitches, so a client's enable for it is ignored here and the base
    // decides.
    if (const auto at = streamEnables_.find(serial); at != streamEnables_.end())
        for (const auto& [client, config] : at->second)
            for (auto i : kClientSwitches) effective.enables[i] |= config.enables[i];
    // Set last, so that the setting overrules both the base and the clients.
    effective.enables[kTextLogSwitch] = enhancedLogging_.load();
    return effective;
}

// The reference is used after streamConfigMutex_ is released. That works because entries are not
// removed from streamConfigSends_ here and the mutex itself sits on the heap.
std::mutex& CtlInterfaceModule::streamConfigSendMutex(const std::string& serial) {
    std::lock_guard lock(streamConfigMutex_);
    auto& mutex = streamConfigSends_[serial];
    if (!mutex) mutex = std::make_unique<std::mutex>();
    return *mutex;
}

// The caller must hold the serial's streamConfigSendMutex() across this call. Otherwise one thread
// could work out a configuration, a second one send a newer one, and the first then overwrite it
// on the glasses with the older.
core::Result<> CtlInterfaceModule::sendEffectiveStreamConfig(const std::string& serial, UsbCtlInterface& ctl) {
    return ctl.sendSensorDataControl(effectiveStreamConfig(serial));
}

// ---- worker signals ---------------------------------------------------------

void CtlInterfaceModule::raise(std::atomic<std::uint8_t>& flag) {
    {
        // The worker checks the flags and falls asleep under this mutex. A flag set without it
        // could fall between check and sleep, and its wake-up would be lost until the wait times
        // out.
        std::lock_guard lock(workerMutex_);
        flag.store(1);
    }
    workerSignal_.notify_all();
}

void CtlInterfaceModule::onAccessibilityFlagsChanged() { raise(accessibilityChanged_); }
void CtlInterfaceModule::onEnhancedLoggingChanged() { raise(loggingChanged_); }

// Runs on an interface's bulk-read thread, so it stores the state and returns. The worker takes at
// most one state per wand in a pass, however many arrived.
void CtlInterfaceModule::onWandState(const std::string& serial, const WandState& state) {
    {
        std::lock_guard lock(workerMutex_);
        wandStates_[{serial, state.wandHandle}].publish(state);
        wandStateChanged_.store(1);
    }
    workerSignal_.notify_all();
}

// The condition of the worker's wait, evaluated with workerMutex_ held. A new flag needs a place
// here and a branch in workerLoop() that clears it: without the first the worker sleeps through
// it, without the second it never sleeps again.
bool CtlInterfaceModule::eventPending() const {
    return stop_.load() || devicesChanged_.load() || wandStateChanged_.load() || accessibilityChanged_.load() ||
           sensorDataPending_.load() || loggingChanged_.load();
}

// Runs on the worker with no mutex held. The numbering counts events per wand, not packets sent:
// if the second of three events cannot be named, subscribers see 0 and 2.
void CtlInterfaceModule::sendWandState(const WandKey& wand, WandStreamEvent event, const WandState* state) {
    // Listeners come before all that can fail, so they also hear of events for which no packet
    // goes out.
    for (const auto& listener : wandStateListeners_) listener(wand, event, state);
    // Taken whatever becomes of the packet: a packet that cannot be built
    // leaves a gap in the wand's numbering.
    const std::uint64_t sequence = packetCounters_[wand]++;
    // May ask the glasses over USB when the handle is not cached, for instance at the first event
    // after a connection.
    const auto session = sessionIdForHandle(wand.first, wand.second);
    if (!session) {
        // The wand's glasses have gone, or it has left their list: nobody is
        // told of a wand the service cannot name.
        if (!is(session.error(), Error::DeviceNotFound)) {
            (void)logg::logAndReturnError(LOGG_HERE, session, "Failed to determine sessionId");
        }
        return;
    }
    const std::uint8_t mappedId = *mappedIdForSessionId(wand.first, *session);
    const auto packet = wandStatePacket(mappedId, sequence, event, state, accessibilityFlagsFor(wand, *session));
    std::array<std::uint8_t, proto::kWireSize<proto::WandStateStream0Packet>> bytes{};
    const auto encoded = proto::encodeWandStateStream0Packet(bytes, packet);
    if (!encoded) {
        (void)logg::logAndReturnError(LOGG_HERE, encoded, "Failed to encode wand stream packet");
        return;
    }
    // Goes to the subscribers of these glasses only; a client subscribed to other glasses does not
    // see it.
    wandSubscribers_.write(wand.first, bytes.data(), *encoded);
}

// The result is cached per wand, and so is the 0 of a missing or unreadable option; a failure is
// thus not logged at every packet. The cache is emptied when an option changes, and for one pair
// of glasses when their interface is dropped.
std::uint64_t CtlInterfaceModule::accessibilityFlagsFor(const WandKey& wand, std::uint32_t sessionId) {
    if (const auto at = accessibilityFlags_.find(wand); at != accessibilityFlags_.end()) return at->second;
    std::uint64_t flags = 0;
    const std::string key = fmt::format("{}{}.{:x}", kAccessibilityPrefix, wand.first, sessionId);
    // Most wands have no options set: only a value that cannot be read is worth a line.
    if (auto got = settings_ ? settings_->get(key, flags) : core::Result<>(std::errc::bad_address); !got) {
        if (got.error() != storage::Error::KeyNotFound) logg::logWarning("Failed to get accessibility flags");
        flags = 0;
    }
    accessibilityFlags_[wand] = flags;
    return flags;
}

// A missing key counts as 0, so logging is off. Any other failure keeps the current mode rather
// than guessing one. Of the value only the lowest bit counts: 3 turns logging on, 2 turns it off.
void CtlInterfaceModule::applyLoggingMode() {
    std::uint64_t value = 0;
    if (auto got = settings_->get(kEnhancedLoggingKey, value);
        !got && got.error() != utils::persistent_storage::Error::KeyNotFound) {
        logg::logWarning("Failed to get logging mode : {}", codeText(got.error()));
        return;
    }
    setEnhancedLogging((value & 1) != 0);
}

// ---- worker -----------------------------------------------------------------

void CtlInterfaceModule::workerLoop() {
    using Clock = std::chrono::steady_clock;
    // Glasses that could not be opened are tried again at this time; until
    // then the worker serves its other events.
    constexpr auto kNoReopen = Clock::time_point::max();
    auto reopenAt = kNoReopen;
    std::vector<PendingWandEvent> events;
    // Each pass handles one kind of event, in the fixed order below, and starts over. The wait at
    // the end is reached only when a pass found no flag set, with the mutex held or taken again,
    // so a flag raised meanwhile is seen by the wait's condition.
    while (!stop_.load()) {
        std::unique_lock lock(workerMutex_);
        const bool reopenDue = reopenAt != kNoReopen && Clock::now() >= reopenAt;
        // The exchange comes first in the condition so that the flag is cleared even when a reopen
        // is due; one sync then serves both. The set is copied under the same mutex, and a later
        // event raises the flag anew.
        if (devicesChanged_.exchange(0) != 0 || reopenDue) {
            const auto wanted = presentGlasses_;
            lock.unlock();
            reopenAt = kNoReopen;
            // Also fails when only some of the glasses could not be opened. The next try passes
            // over those that are open and healthy.
            if (!syncCtlInterfaces(wanted)) {
                logg::logWarning("Failed to sync ctl interface");
                reopenAt = Clock::now() + options_.reopenDelay;
            }
            continue;
        }
        events.clear();
        if (wandStateChanged_.exchange(0) != 0) {
            for (auto& [wand, buffer] : wandStates_) {
                if (!buffer.takeNewest() || !buffer.current()) continue;
                // A wand not in lastSeen_ is announced before its first state, so subscribers get
                // New ahead of State. This applies again after it was reported lost.
                if (!lastSeen_.contains(wand)) events.push_back({wand, WandStreamEvent::New, {}});
                lastSeen_[wand] = steadyNowNs();
                events.push_back({wand, WandStreamEvent::State, *buffer.current()});
            }
            // Building a wand's packet may ask the glasses for its session ID:
            // never while the bulk-read threads wait for this mutex.
            lock.unlock();
            for (const auto& e : events) sendWandState(e.wand, e.event, &e.state);
            continue;
        }
        if (accessibilityChanged_.exchange(0) != 0) {
            lock.unlock();
            // Every wand's flags are read again at its next packet.
            accessibilityFlags_.clear();
            continue;
        }
        if (sensorDataPending_.exchange(0) != 0) {
            lock.unlock();
            flushSdr();
            continue;
        }
        if (loggingChanged_.exchange(0) != 0) {
            lock.unlock();
            applyLoggingMode();
            continue;
        }

        // With a timeout of 2 s at steady time 10 s the limit is 8 s: a wand last seen at 7.9 s is
        // lost, one seen at exactly 8 s is not.
        const auto silentSince = steadyNowNs() - options_.wandTimeout.count();
        for (auto at = lastSeen_.begin(); at != lastSeen_.end();) {
            if (at->second < silentSince) {
                events.push_back({at->first, WandStreamEvent::Lost, {}});
                at = lastSeen_.erase(at);
            } else {
                ++at;
            }
        }
        if (!events.empty()) {
            // Sending may involve a USB transfer, so the mutex is given up for it. It must be held
            // again afterwards, because wait_until() expects a locked mutex.
            lock.unlock();
            for (const auto& e : events) sendWandState(e.wand, e.event, nullptr);
            lock.lock();
        }
        // Glasses whose bulk loop ended stream nothing more: open them again.
        if (anyInterfaceUnhealthy()) {
            // Set directly rather than by raise(), which would lock workerMutex_ a second time. No
            // signal is needed, as this thread goes straight back to the top.
            devicesChanged_.store(1);
            continue;
        }
        // The worker wakes at least once per timeout to look for silent wands. A wand that falls
        // silent just after such a look is found at the second one, so its loss may be reported up
        // to about two timeouts after its last state.
        auto deadline = Clock::now() + options_.wandTimeout;
        deadline = std::min(deadline, reopenAt);
        workerSignal_.wait_until(lock, deadline, [this] { return eventPending(); });
    }
}

bool CtlInterfaceModule::anyInterfaceUnhealthy() {
    // The worker calls this with workerMutex_ held, so the order is workerMutex_ before
    // moduleDataMutex_. Code that holds moduleDataMutex_ must not take workerMutex_, or the two
    // could deadlock.
    std::lock_guard lock(moduleDataMutex_);
    return std::any_of(ctlInterfaces_.begin(), ctlInterfaces_.end(),
                       [](const auto& entry) { return !entry.second->bulkReadsHealthy(); });
}

// The set is taken by value because it becomes the list of glasses still to open. With A healthy,
// B dead and C open, and A, B and D wanted, C is dropped for good, B is dropped for a reopen, and
// B and D remain to be opened.
core::Result<> CtlInterfaceModule::syncCtlInterfaces(std::set<std::string, SerialLess> wanted) {
    // Collected first and dropped after the mutex is released, since dropInterface() takes it
    // again and changes the map being walked here.
    std::vector<std::pair<std::string, bool>> toDrop;
    {
        std::lock_guard lock(moduleDataMutex_);
        for (const auto& [serial, ctl] : ctlInterfaces_) {
            const auto at = wanted.find(serial);
            // Open glasses with a dead bulk loop are dropped and opened again.
            if (at == wanted.end()) {
                toDrop.emplace_back(serial, false);
            } else if (!ctl->bulkReadsHealthy()) {
                toDrop.emplace_back(serial, true);
            } else {
                wanted.erase(at);
            }
        }
    }
    for (const auto& [serial, reopening] : toDrop) dropInterface(serial, reopening);
    // Glasses unplugged before their reopen take their clients' enables along.
    for (auto at = reopening_.begin(); at != reopening_.end();) {
        // Still plugged in: the entry stays through failed attempts and is removed when the open
        // succeeds.
        if (wanted.contains(*at)) {
            ++at;
            continue;
        }
        {
            std::lock_guard lock(streamConfigMutex_);
            streamEnables_.erase(*at);
        }
        at = reopening_.erase(at);
    }
    for (auto at = wanted.begin(); at != wanted.end();) {
        const std::string serial = *at;
        auto made = discoverInterface(serial);
        if (!made) {
            ++at;
            continue;
        }
        logg::logInfo("Connected CTL interface : {}", serial);
        std::shared_ptr<UsbCtlInterface> ctl = std::move(*made);
        // The outcome does not matter to what follows: even glasses that were just told to reboot
        // are connected, and their removal event drops them.
        checkFirmware(serial, *ctl);
        // erase() returns 1 if these glasses were dropped for a reopen, which tells
        // connectInterface() to restore the clients' configuration.
        connectInterface(serial, std::move(ctl), reopening_.erase(serial) != 0);
        at = wanted.erase(at);
    }
    // Whatever is left could not be opened; the error makes the worker try again after its reopen
    // delay.
    if (!wanted.empty()) return std::make_error_code(std::errc::not_connected);
    return {};
}

// The wands of these glasses stay in lastSeen_ and time out as usual. Listeners then hear of the
// loss, but while the glasses are closed no packet can be built, because the handles' session IDs
// are forgotten here.
void CtlInterfaceModule::dropInterface(const std::string& serial, bool reopening) {
    logg::logDebug("Dropped CTL interface : {}", serial);
    std::shared_ptr<UsbCtlInterface> dropped;
    {
        std::lock_guard lock(moduleDataMutex_);
        if (const auto at = ctlInterfaces_.find(serial); at != ctlInterfaces_.end()) {
            // A request may still hold a reference of its own; the interface then ends when that
            // request lets go of it.
            dropped = std::move(at->second);
            ctlInterfaces_.erase(at);
        }
        // Handles are valid for one connection of the glasses only.
        std::erase_if(handleSessionCache_, [&](const auto& entry) { return sameSerial(entry.first.first, serial); });
    }
    if (reopening) {
        // The clients asked for their streams on these glasses, not on one
        // connection of them: the reopen gives their configuration back.
        reopening_.insert(serial);
    } else {
        // These glasses are gone rather than reopening, so a client that wants its streams after
        // they return has to send its configuration again.
        std::lock_guard lock(streamConfigMutex_);
        streamEnables_.erase(serial);
    }
    // Its file closes with the interface's reference, below.
    textLogProcessors_.erase(serial);
    // A wand that takes one of these handles at the next connection is not
    // the wand whose options were read.
    std::erase_if(accessibilityFlags_, [&](const auto& entry) { return sameSerial(entry.first.first, serial); });
    // The last reference stops the interface's threads: outside every mutex.
    dropped.reset();
}

// A version that cannot be read is logged and the glasses are used as they are.
void CtlInterfaceModule::checkFirmware(const std::string& serial, UsbCtlInterface& ctl) {
    const auto version = ctl.sendGetFirmwareVersion();
    if (!version) {
        (void)logg::logAndReturnErrorFmt(LOGG_HERE, version, "Failed to query firmware version for device {}", serial);
        return;
    }
    if (firmwareOverridden_.load() != 0) {
        logg::logInfo(
            "Firmware overridden by client, skipping version match check and possible reboot for device {} (has "
            "firmware version {})",
            serial, *version);
        return;
    }
    // Any difference counts, so glasses with newer firmware than the service's are rebooted as
    // well.
    if (*version == serviceVersion()) return;
    logg::logInfo("Device {} has firmware version {} (expected {}). Rebooting device...", serial, *version,
                  serviceVersion());
    // The glasses stay open until their removal arrives.
    if (!ctl.sendRebootToBootloader()) logg::logInfo("Failed to send device {} the reboot command", serial);
}

void CtlInterfaceModule::connectInterface(const std::string& serial, std::shared_ptr<UsbCtlInterface> ctl,
                                          bool reopened) {
    // A client's configuration that finds these glasses open goes to them
    // after the one below, never before it.
    std::lock_guard send(streamConfigSendMutex(serial));
    {
        // The interface has to be in the map before connectWandManager() is called, since that
        // looks it up by serial.
        std::lock_guard lock(moduleDataMutex_);
        ctlInterfaces_[serial] = ctl;
    }
    (void)connectWandManager(serial);
    auto provider = context_.getFileProvider ? context_.getFileProvider() : nullptr;
    // Without a processor the glasses are still connected; only their text log is not written.
    if (auto processor = TextLogProcessor::create(std::move(provider), serial, enhancedLogging_.load() != 0)) {
        textLogProcessors_[serial] = *processor;
        ctl->setSensorDataProcessors(nullptr, *processor);
    } else {
        (void)logg::logAndReturnError(LOGG_HERE, processor, "Failed to create text log processor");
    }
    // Called on the interface's own thread with a captured pointer to this module, which is why
    // the destructor ends the interfaces while the members still exist. The callbacks are set
    // before the configuration is sent, so the streams it starts already have a receiver.
    ctl->setSensorDataCallback(
        [this, serial](const std::uint8_t* data, std::size_t size) { onSdrData(serial, data, size); });
    // Reopened glasses get the merged configuration back. On a new connection no client has asked
    // for anything yet, so apart from the defaults only the text-log switch is set.
    core::Result<> sent;
    if (reopened) {
        sent = sendEffectiveStreamConfig(serial, *ctl);
    } else {
        StreamConfig initial;
        initial.enables[kTextLogSwitch] = enhancedLogging_.load();
        sent = ctl->sendSensorDataControl(initial);
    }
    if (!sent) (void)logg::logAndReturnError(LOGG_HERE, sent, "error setting stream enables");
}

// Returns success even when the glasses are not open; the log line is then the only sign of it.
core::Result<> CtlInterfaceModule::connectWandManager(const std::string& serial) {
    auto ctl = ctlInterface(serial);
    if (!ctl) {
        logg::logError("Failed to connect wand manager for : {}", serial);
        return {};
    }
    ctl->setWandStateCallback([this, serial](const WandState& state) { onWandState(serial, state); });
    logg::logInfo("Connected wand manager for : {}", serial);
    return {};
}

// Returns an interface that is not yet known to the module: it takes part in requests and
// callbacks only after connectInterface().
core::Result<std::unique_ptr<UsbCtlInterface>> CtlInterfaceModule::discoverInterface(const std::string& serial) {
    auto transport = context_.getUsbTransport ? context_.getUsbTransport() : nullptr;
    if (!transport)
        return logg::logAndReturnError(LOGG_HERE, std::make_error_code(std::errc::no_such_device),
                                       "error discovering devices with");
    return hmd::client::discoverBySerial<UsbCtlInterface>(*transport, hmd::client::kCtlInterface, serial);
}

// ---- streams and device logs -----------------------------------------------

core::Result<> CtlInterfaceModule::subscribe(const ClientInfo& client, InBuffer request,
                                             StreamSubscribers& subscribers, OutBuffer& reply) {
    // The process ID below is checked for a negative value before the cast: -1 would become 2^64 -
    // 1, a number a packet could name, and the comparison would then succeed.
    proto::GenericSubscribe0Packet packet;
    if (auto decoded = proto::decodeGenericSubscribe0Packet({request.data, request.size}, packet); !decoded)
        return decoded.error();
    // The section and the control pipe go to no process but the client's own.
    if (client.processId < 0 || packet.processId != static_cast<std::uint64_t>(client.processId))
        return logg::logAndReturnErrorFmt(LOGG_HERE, std::make_error_code(std::errc::operation_not_permitted),
                                          "Stream subscription for process {} from the connection of process {}",
                                          packet.processId, client.processId);
    // Checked before the pipe is made, since without the callback its client end could not be
    // delivered.
    if (!context_.requestSendHandle)
        return logg::internalError(LOGG_HERE, "No core to send the stream pipe's handle");
    const std::string serial = proto::getText(packet.serial).str();
    // Each pipe costs the service descriptors and a mapping: only for glasses
    // that are or were there to stream, in whatever state (a subscriber may
    // wait for glasses to boot).
    {
        std::lock_guard lock(workerMutex_);
        if (!connectedSince_.contains(serial)) return Error::DeviceNotFound;
    }
    auto shared = utils::pipe::Pipe::createSharedMemory(packet.processId, kStreamPipeCapacity, 0, streamSender_);
    if (!shared) return shared.error();
    // On refusal nothing is left behind: the client's end is destroyed with shared when this
    // function returns. The limits apply per connection and per user, and the client learns of it
    // by Overflow in an otherwise normal reply.
    if (!subscribers.trySubscribe(client, serial, std::move(shared->pipe), limits_.streamsPerConnection,
                                  limits_.streamsPerUser)) {
        // Not logged: the reply says it, and a client asking in a loop would write a line each time.
        proto::GenericSubscribeReply0Packet refused;
        refused.status = static_cast<std::uint16_t>(proto::ServiceErrorCodes::Overflow);
        auto written = proto::encodeGenericSubscribeReply0Packet({reply.data, reply.length}, refused);
        if (!written) return written.error();
        reply.length = static_cast<std::uint32_t>(*written);
        return {};
    }
    // The handle's number is known only when it is passed on, so the reply is built in this
    // callback instead of here. The subscription already exists, so data may be in the pipe before
    // the client opens it.
    context_.requestSendHandle(std::move(shared->clientEnd), client.processId,
                               [](std::uint8_t* bytes, std::uint64_t capacity, std::int64_t handle) {
                                   proto::GenericSubscribeReply0Packet reply;
                                   reply.status = static_cast<std::uint16_t>(proto::ServiceErrorCodes::Success);
                                   reply.pipeHandle = static_cast<std::uint64_t>(handle);
                                   return proto::encodeGenericSubscribeReply0Packet({bytes, capacity}, reply);
                               });
    // This is the successful outcome: it tells the core that the reply comes through the callback
    // above.
    return Error::ModuleRequestedToSendHandle;
}

core::Result<> CtlInterfaceModule::subscribeSensorData(const ClientInfo& client, InBuffer request, OutBuffer& reply) {
    return subscribe(client, request, sdrSubscribers_, reply);
}

core::Result<> CtlInterfaceModule::subscribeWandStream(const ClientInfo& client, InBuffer request, OutBuffer& reply) {
    return subscribe(client, request, wandSubscribers_, reply);
}

core::Result<> CtlInterfaceModule::setStreamConfig(const ClientInfo& client, InBuffer request, OutBuffer& reply) {
    using Code = proto::ServiceErrorCodes;
    // The table is used only after verification, because the bytes come from the client as they
    // are. Requests under 5 bytes are not even given to the verifier.
    const auto* table = request.size >= 5
                            ? hmd::sensors::recording::verifiedRoot<hmd::sensors::recording::schema::StreamConfig>(
                                  request.data, request.size)
                            : nullptr;
    if (!table) {
        logg::logError("stream config packet failed verification ({} bytes)", request.size);
        return proto::encodeSimpleData0Packet(Code::InvalidRequest, reply.data, reply.length);
    }
    StreamConfig config = hmd::sensors::recording::readStreamConfig(*table);
    // Clients cannot switch the glasses' text log: the setting does.
    config.enables[kTextLogSwitch] = enhancedLogging_.load();
    // The request names no glasses: it applies to those whose sensor data this client is
    // subscribed to. A client without such a subscription changes nothing and still gets Success.
    for (const auto& serial : sdrSubscribers_.serialsOf(client)) {
        std::lock_guard send(streamConfigSendMutex(serial));
        auto ctl = ctlInterface(serial);
        // For glasses that are not open the configuration is not stored either, so the client has
        // to send it again once they are.
        if (!ctl) continue;
        {
            // The last configuration from any client becomes the base and decides the switches
            // outside kClientSwitches, while the per-client copy feeds the merge. The mutex is
            // released before the send, which locks it again.
            std::lock_guard lock(streamConfigMutex_);
            baseStreamConfigs_[serial] = config;
            streamEnables_[serial][client] = config;
        }
        if (auto sent = sendEffectiveStreamConfig(serial, *ctl); !sent) {
            (void)logg::logAndReturnError(LOGG_HERE, sent, "error setting stream enables");
            // The first failure ends the request: glasses served before it keep the new
            // configuration, those after it are not touched, and the failing ones have it stored
            // though not confirmed.
            return proto::encodeSimpleData0Packet(Code::Unavailable, reply.data, reply.length);
        }
    }
    return proto::encodeSimpleData0Packet(Code::Success, reply.data, reply.length);
}

// Runs on an interface's bulk-read thread. The worker is woken only when the pool's intake asks
// for it, not for every block of data.
void CtlInterfaceModule::onSdrData(const std::string& serial, const std::uint8_t* data, std::size_t size) {
    if (sdrPool_.intake(serial, data, size)) raise(sensorDataPending_);
}

// Runs on the worker, so a slow write to a subscriber holds up the worker and not the thread that
// reads from USB.
void CtlInterfaceModule::flushSdr() {
    sdrPool_.flush([this](const std::string& serial, const std::uint8_t* data, std::size_t size) {
        sdrSubscribers_.write(serial, data, size);
    });
}

// Called by the worker, and by init() before the worker exists, so textLogProcessors_ is used here
// without a mutex. The flag is changed first because the configuration sent below takes the switch
// from it.
void CtlInterfaceModule::setEnhancedLogging(bool enabled) {
    enhancedLogging_.exchange(enabled ? 1 : 0);
    std::vector<std::pair<std::string, std::shared_ptr<UsbCtlInterface>>> open;
    {
        // The copied references keep the interfaces alive, so the transfers below can run without
        // this mutex.
        std::lock_guard lock(moduleDataMutex_);
        open.assign(ctlInterfaces_.begin(), ctlInterfaces_.end());
    }
    for (const auto& [serial, ctl] : open) {
        // The banner is written before the switch goes to the glasses, so when logging is turned
        // on it stands ahead of the text this starts.
        if (const auto at = textLogProcessors_.find(serial); at != textLogProcessors_.end())
            (void)at->second->writeLogStreamBanner(enabled);
        std::lock_guard send(streamConfigSendMutex(serial));
        // A failure is logged and the loop goes on, so one pair of glasses does not keep the
        // others from getting the new mode.
        if (auto sent = sendEffectiveStreamConfig(serial, *ctl); !sent)
            logg::logWarning("error setting stream enables : {}", codeText(sent.error()));
    }
}

}  // namespace host::service
