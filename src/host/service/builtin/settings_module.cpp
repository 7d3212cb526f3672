#include "host/service/builtin/settings_module.h"

#include <string_view>
#include <utility>

#include "host/service/error.h"
#include "logg/log.h"
#include "utils/persistent_storage/persistent_storage.h"

namespace host::service {
namespace {

namespace storage = utils::persistent_storage;
using proto::GetSettingResult;
using proto::SettingType;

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
    case proto::kSettingSet: return set(request);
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

core::Result<> SettingsModule::set(InBuffer request) {
    proto::Setting0Packet packet;
    if (auto r = proto::decodeSetting0Packet({request.data, request.size}, packet); !r) return r;
    const std::string_view key = proto::textView(packet.key);
    if (!key.empty()) {
        const auto mode = storage::WriteMode::Signal;
        switch (static_cast<SettingType>(packet.type)) {
        case SettingType::Erase:
            if (auto r = store_->erase(key, mode); !r) logg::logAndReturnError(LOGG_HERE, r.error(), "Failed to erase");
            break;
        case SettingType::String:
            if (auto r = store_->set(key, proto::getText(packet.stringValue).str(), mode); !r) {
                logg::logAndReturnError(LOGG_HERE, r.error(), "Failed to set");
            }
            break;
        case SettingType::Integer:
            if (auto r = store_->set(key, packet.integerValue, mode); !r) {
                logg::logAndReturnError(LOGG_HERE, r.error(), "Failed to set");
            }
            break;
        case SettingType::Floating:
            if (auto r = store_->set(key, packet.floatValue, mode); !r) {
                logg::logAndReturnError(LOGG_HERE, r.error(), "Failed to set");
            }
            break;
        default:
            logg::logAndReturnErrorFmt(LOGG_HERE, std::make_error_code(std::errc::invalid_argument),
                                       "Invalid type on set : {:#x}", packet.type);
            break;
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
