/*
 * Reads and writes settings for clients and queues each decoded set request for broadcast. A set
 * picks the owner a value is stored under, writes it, puts the received packet in a ring and asks
 * for a broadcast; getBroadcast then sends one packet per call, oldest first. Arrivals of glasses
 * feed the serials that decide whether an accessibility key may count as the service's. init must
 * succeed before requests are handled, since they use the store without testing it. Separate locks
 * cover the ring, the serials and the counted accessibility writes.
 */
#include "host/service/builtin/settings_module.h"

#include <optional>
#include <string_view>
#include <utility>

#include "host/service/error.h"
#include "logg/log.h"
#include "utils/persistent_storage/persistent_storage.h"
#include "utils/usb/device_id/device_id.h"

namespace host::service {
namespace {

namespace storage = utils::persistent_storage;
using proto::GetSettingResult;
using proto::SettingType;

// The keys the service's modules read, whatever their value.
constexpr std::string_view kServiceKeys[] = {
    "ctl.enhanced_logging",   "ui.notifier.flags",      "hmd.params.ipd.min",     "hmd.params.ipd.max",
    "hmd.params.ipd.default", "wand.firmware.binary",   "hmd.firmware.binary.v1", "hmd.firmware.binary.v6",
};
// Followed by a glasses serial, a dot and a wand's session ID.
constexpr std::string_view kAccessibilityPrefix = "hmd.wand.accessibility.";

// A 32-bit session ID as the service writes it into a key: lower-case
// hexadecimal without leading zeros.
bool isSessionId(std::string_view text) {
    // Gives each ID a single spelling: "0" and "1f" pass, while "01f", "1F" and a nine-digit text
    // don't.
    if (text.empty() || text.size() > 8 || (text.size() > 1 && text.front() == '0')) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

storage::Owner writerOf(const ClientInfo& client) {
    // The range ends one short of the 32-bit maximum because 0xffffffff is the system's "no user"
    // value. Such an ID, or a negative one, writes as the unknown user.
    if (client.userId < 0 || client.userId > 0xfffffffe) return storage::Owner::unknownUser();
    return storage::Owner::user(static_cast<std::uint32_t>(client.userId));
}

core::Result<> refusedSet(proto::ServiceErrorCodes code, OutBuffer& reply) {
    return proto::encodeSimpleData0Packet(code, reply.data, reply.length);
}

std::uint8_t resultByte(GetSettingResult r) { return static_cast<std::uint8_t>(r); }

// The reply's type byte for a failed read; only unexpected failures are logged.
std::uint8_t failedRead(const std::error_code& ec) {
    if (ec == storage::Error::KeyNotFound) return resultByte(GetSettingResult::MissingKey);
    if (ec == storage::Error::ValueTypeMismatch) return resultByte(GetSettingResult::TypeMismatch);
    logg::logAndReturnError(LOGG_HERE, ec, "Failed to get setting");
    return resultByte(GetSettingResult::OtherFailure);
}

}  // namespace

std::shared_ptr<SettingsModule> makeSettingsModule() { return std::make_shared<SettingsModule>(); }

core::Result<> SettingsModule::init(const ModuleContext& context) {
    context_ = context;
    // Both an unset getter and a getter that returns null end in the error below.
    store_ = context_.getPersistentStorage ? context_.getPersistentStorage() : nullptr;
    if (!store_) {
        return logg::logAndReturnError(LOGG_HERE, std::make_error_code(std::errc::bad_address),
                                       "Failed to obtain persistent storage");
    }
    return {};
}

core::Result<> SettingsModule::handleRequest(const ClientInfo& client, const proto::ProtocolVersion&, std::uint8_t,
                                             std::uint16_t requestId, InBuffer request, OutBuffer& reply) {
    switch (requestId) {
    case proto::kSettingSet: return set(client, request, reply);
    case proto::kGetSetting: return get(request, reply);
    default: return std::make_error_code(std::errc::invalid_argument);
    }
}

// The decoded request is reused as the reply, so the key goes back with the value. On success the
// type byte stays as asked; on a failed read it is replaced by a result code. Only a packet that
// can't be decoded or encoded makes the call itself fail.
core::Result<> SettingsModule::get(InBuffer request, OutBuffer& reply) {
    proto::Setting0Packet packet;
    if (auto r = proto::decodeSetting0Packet({request.data, request.size}, packet); !r) return r;
    // A view into packet, which therefore has to outlive it; the code below changes the type and
    // value fields but leaves the key alone.
    const std::string_view key = proto::textView(packet.key);
    if (key.empty()) {
        packet.type = resultByte(GetSettingResult::EmptyKey);
    } else {
        switch (static_cast<SettingType>(packet.type)) {
        case SettingType::String: {
            std::string value;
            if (auto r = store_->get(key, value); r) {
                proto::setText(packet.stringValue, value);
            } else {
                packet.type = failedRead(r.error());
            }
            break;
        }
        case SettingType::Integer:
            if (auto r = store_->get(key, packet.integerValue); !r) packet.type = failedRead(r.error());
            break;
        case SettingType::Floating:
            if (auto r = store_->get(key, packet.floatValue); !r) packet.type = failedRead(r.error());
            break;
        default: packet.type = resultByte(GetSettingResult::UnknownType); break;
        }
    }
    auto written = proto::encodeSetting0Packet({reply.data, reply.length}, packet);
    if (!written) return written.error();
    reply.length = static_cast<std::uint32_t>(*written);
    return {};
}

void SettingsModule::onDeviceEvent(const usb::UsbDeviceId& device, const DeviceEvent& event) {
    // Removals are ignored: a serial stays known after its glasses leave, so their wands' keys can
    // still be written as the service's.
    if (event != DeviceEvent::Arrival || !isGlasses(device.kind)) return;
    std::lock_guard lock(serialsLock_);
    connectedSince_.insert(device.serial);
}

// With glasses "ABC" known, "hmd.wand.accessibility.ABC.1f" has its last dot at 26, after the
// 23-character prefix. The serial is the 3 characters between, and the result is
// "hmd.wand.accessibility.ABC.", final dot included.
std::optional<std::string> SettingsModule::accessibilityPrefixOf(std::string_view key) const {
    if (!key.starts_with(kAccessibilityPrefix)) return std::nullopt;
    // Searched from the end because a session ID holds no dot, while a serial might. In
    // "hmd.wand.accessibility.1f" the last dot is the prefix's own, at 22, so the key is turned
    // down.
    const auto dot = key.rfind('.');
    if (dot < kAccessibilityPrefix.size() || !isSessionId(key.substr(dot + 1))) return std::nullopt;
    // Any client could make up serials: only the spelling of glasses that came.
    const std::string_view serial = key.substr(kAccessibilityPrefix.size(), dot - kAccessibilityPrefix.size());
    std::lock_guard lock(serialsLock_);
    if (!connectedSince_.contains(serial)) return std::nullopt;
    return std::string(key.substr(0, dot + 1));
}

// Chooses the owner in three steps: a fixed service key is the service's whoever writes it, a key
// that isn't a recognised accessibility key is the writer's, and a recognised one is the service's
// while the glasses' allowance lasts.
template <typename Value>
core::Result<> SettingsModule::store(std::string_view key, const Value& value, storage::Owner writer) {
    constexpr auto kMode = storage::WriteMode::Signal;
    for (const auto name : kServiceKeys) {
        if (key == name) return store_->set(key, value, kMode, storage::Owner::service());
    }
    const auto prefix = accessibilityPrefixOf(key);
    if (!prefix) return store_->set(key, value, kMode, writer);
    // Counted and written as one step, so that writers at once cannot take
    // more than the glasses' keys between them.
    std::lock_guard lock(accessibilityLock_);
    // A key the service already holds stays the service's even at the limit, since rewriting it
    // adds no key. A new key beyond the limit is still stored, but as the writer's.
    const bool service = store_->ownerOf(key) == storage::Owner::service() ||
                         store_->countHeld(*prefix, storage::Owner::service()) < kServiceKeysPerGlasses;
    return store_->set(key, value, kMode, service ? storage::Owner::service() : writer);
}

core::Result<> SettingsModule::set(const ClientInfo& client, InBuffer request, OutBuffer& reply) {
    proto::Setting0Packet packet;
    if (auto r = proto::decodeSetting0Packet({request.data, request.size}, packet); !r) return r;
    const std::string_view key = proto::textView(packet.key);
    std::optional<proto::ServiceErrorCodes> refusal;
    if (!key.empty()) {
        const auto writer = writerOf(client);
        // Starts as success and stays so for an invalid type, so the check after the switch
        // doesn't replace that refusal with a storage error.
        core::Result<> stored;
        switch (static_cast<SettingType>(packet.type)) {
        case SettingType::Erase: stored = store_->erase(key, storage::WriteMode::Signal); break;
        case SettingType::String: stored = store(key, proto::getText(packet.stringValue).str(), writer); break;
        case SettingType::Integer: stored = store(key, packet.integerValue, writer); break;
        case SettingType::Floating: stored = store(key, packet.floatValue, writer); break;
        default:
            logg::logAndReturnErrorFmt(LOGG_HERE, std::make_error_code(std::errc::invalid_argument),
                                       "Invalid type on set : {:#x}", packet.type);
            refusal = proto::ServiceErrorCodes::InvalidRequest;
            break;
        }
        // Tested before the general failure, so a full store or share is told apart from a store
        // that failed.
        if (!stored && stored.error() == std::errc::value_too_large) {
            // Not logged: a client that fills the store would write a line per set.
            refusal = proto::ServiceErrorCodes::Overflow;
        } else if (!stored) {
            logg::logAndReturnError(LOGG_HERE, stored.error(),
                                    packet.type == static_cast<std::uint8_t>(SettingType::Erase) ? "Failed to erase"
                                                                                                 : "Failed to set");
            refusal = proto::ServiceErrorCodes::FileIoError;
        }
    }
    bool firstDrop = false;
    {
        std::lock_guard lock(queueLock_);
        // When full, the oldest entry's slot is the one reused: with 256 entries and the head at
        // 255, the head wraps to 0, the count drops to 255, and the new packet goes to (0 + 255) %
        // 256 = 255.
        if (changesCount_ == kMaxQueuedChanges) {
            changesHead_ = (changesHead_ + 1) % kMaxQueuedChanges;
            --changesCount_;
            // True just for the first drop since getBroadcast last reset the counter.
            firstDrop = droppedChanges_++ == 0;
        }
        // The slot after the newest entry, wrapped: head 250 with 10 queued gives 260 % 256 = 4. A
        // refused set is queued as well.
        changes_[(changesHead_ + changesCount_++) % kMaxQueuedChanges] = packet;
    }
    // One line when the drops begin and one with their count when a broadcast
    // goes out again: a client that sets in a loop while nobody listens would
    // otherwise log a line per request.
    if (firstDrop) logg::logWarning("Setting change queue full: dropped the oldest change");
    // Called after queueLock_ is released, because getBroadcast takes that lock.
    context_.requestBroadcast();
    if (refusal) return refusedSet(*refusal, reply);
    // The normal end of a set that met no refusal: no payload is written.
    return Error::ModuleDeclinedToOutput;
}

core::Result<std::uint16_t> SettingsModule::getBroadcast(OutBuffer& out) {
    bool more = false;
    std::size_t dropped = 0;
    {
        std::lock_guard lock(queueLock_);
        if (changesCount_ == 0) return Error::ModuleDeclinedToOutput;
        auto written = proto::encodeSetting0Packet({out.data, out.length}, changes_[changesHead_]);
        // The change is still at the head here, so one that fails to encode is kept for the next
        // call.
        if (!written) return written.error();
        out.length = static_cast<std::uint32_t>(*written);
        changesHead_ = (changesHead_ + 1) % kMaxQueuedChanges;
        more = --changesCount_ != 0;
        // Resetting the count lets the next drop log its first line again.
        dropped = std::exchange(droppedChanges_, 0);
    }
    if (dropped > 0) logg::logWarning("Setting change queue full: dropped {} changes in all", dropped);
    // Each call sends one change, so the rest of the queue needs another broadcast.
    if (more) context_.requestBroadcast();
    return proto::kGetSetting;
}

}  // namespace host::service
