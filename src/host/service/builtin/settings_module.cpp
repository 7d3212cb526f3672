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
// Followed by a glasses serial, a dot and a wand's number.
constexpr std::string_view kAccessibilityPrefix = "hmd.wand.accessibility.";

std::string lowerCase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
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
    store_ = context_.getPersistentStorage ? context_.getPersistentStorage() : nullptr;
    if (!store_) {
        return logg::logAndReturnError(LOGG_HERE, std::make_error_code(std::errc::bad_address),
                                       "Failed to obtain persistent storage");
    }
    return {};
}

core::Result<> SettingsModule::handleRequest(const ClientInfo&, const proto::ProtocolVersion&, std::uint8_t,
                                             std::uint16_t requestId, InBuffer request, OutBuffer& reply) {
    switch (requestId) {
    case proto::kSettingSet: return set(request, reply);
    case proto::kGetSetting: return get(request, reply);
    default: return std::make_error_code(std::errc::invalid_argument);
    }
}

core::Result<> SettingsModule::get(InBuffer request, OutBuffer& reply) {
    proto::Setting0Packet packet;
    if (auto r = proto::decodeSetting0Packet({request.data, request.size}, packet); !r) return r;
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
    if (event != DeviceEvent::Arrival || !isGlasses(device.kind)) return;
    std::lock_guard lock(serialsLock_);
    connectedSince_.insert(lowerCase(device.serial));
}

bool SettingsModule::isServiceKey(std::string_view key) const {
    for (const auto name : kServiceKeys)
        if (key == name) return true;
    if (!key.starts_with(kAccessibilityPrefix)) return false;
    // Any client could make up serials: only glasses that came hold the
    // service's room, a few keys each.
    const std::string_view rest = key.substr(kAccessibilityPrefix.size());
    const auto dot = rest.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::lock_guard lock(serialsLock_);
    return connectedSince_.contains(lowerCase(rest.substr(0, dot)));
}

core::Result<> SettingsModule::set(InBuffer request, OutBuffer& reply) {
    proto::Setting0Packet packet;
    if (auto r = proto::decodeSetting0Packet({request.data, request.size}, packet); !r) return r;
    const std::string_view key = proto::textView(packet.key);
    std::optional<proto::ServiceErrorCodes> refusal;
    if (!key.empty()) {
        const auto mode = storage::WriteMode::Signal;
        const auto share = isServiceKey(key) ? storage::Share::Service : storage::Share::Clients;
        core::Result<> stored;
        switch (static_cast<SettingType>(packet.type)) {
        case SettingType::Erase: stored = store_->erase(key, mode); break;
        case SettingType::String: stored = store_->set(key, proto::getText(packet.stringValue).str(), mode, share); break;
        case SettingType::Integer: stored = store_->set(key, packet.integerValue, mode, share); break;
        case SettingType::Floating: stored = store_->set(key, packet.floatValue, mode, share); break;
        default:
            logg::logAndReturnErrorFmt(LOGG_HERE, std::make_error_code(std::errc::invalid_argument),
                                       "Invalid type on set : {:#x}", packet.type);
            refusal = proto::ServiceErrorCodes::InvalidRequest;
            break;
        }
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
        if (changesCount_ == kMaxQueuedChanges) {
            changesHead_ = (changesHead_ + 1) % kMaxQueuedChanges;
            --changesCount_;
            firstDrop = droppedChanges_++ == 0;
        }
        changes_[(changesHead_ + changesCount_++) % kMaxQueuedChanges] = packet;
    }
    // One line when the drops begin and one with their count when a broadcast
    // goes out again: a client that sets in a loop while nobody listens would
    // otherwise log a line per request.
    if (firstDrop) logg::logWarning("Setting change queue full: dropped the oldest change");
    context_.requestBroadcast();
    if (refusal) return refusedSet(*refusal, reply);
    return Error::ModuleDeclinedToOutput;
}

core::Result<std::uint16_t> SettingsModule::getBroadcast(OutBuffer& out) {
    bool more = false;
    std::size_t dropped = 0;
    {
        std::lock_guard lock(queueLock_);
        if (changesCount_ == 0) return Error::ModuleDeclinedToOutput;
        auto written = proto::encodeSetting0Packet({out.data, out.length}, changes_[changesHead_]);
        if (!written) return written.error();
        out.length = static_cast<std::uint32_t>(*written);
        changesHead_ = (changesHead_ + 1) % kMaxQueuedChanges;
        more = --changesCount_ != 0;
        dropped = std::exchange(droppedChanges_, 0);
    }
    if (dropped > 0) logg::logWarning("Setting change queue full: dropped {} changes in all", dropped);
    if (more) context_.requestBroadcast();
    return proto::kGetSetting;
}

}  // namespace host::service
