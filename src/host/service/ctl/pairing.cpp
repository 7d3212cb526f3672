// Pairing a new wand to a pair of glasses: begin, finish (polled) and cancel
// by the holder of their CTL lock.
#include "host/service/ctl/pairing.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "host/service/ctl/ctl_module.h"
#include "host/service/error.h"
#include "logg/log.h"

namespace host::service {
namespace {

namespace ctlproto = hmd::usb::proto::ctl;
using hmd::client::UsbCtlInterface;
using proto::WandPairingStatus;

// On entry out.length is the room at out.data, on return the bytes written. An encoding failure
// leaves it unchanged.
core::Result<> replyPairing(WandPairingStatus status, const std::string& code, OutBuffer& out) {
    proto::WandPairingReply0Packet packet{};
    packet.status = static_cast<std::uint8_t>(status);
    proto::setText(packet.code, code);
    auto written = proto::encodeWandPairingReply0Packet({out.data, out.length}, packet);
    if (!written) return written.error();
    out.length = static_cast<std::uint32_t>(*written);
    return {};
}

// toupper is undefined for negative values, so the lambda takes each character as unsigned char.
std::string upper(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return result;
}

}  // namespace

UserPairingKey makeUserPairingKey(std::int64_t systemTicks) {
    // Park-Miller minimal standard generator.
    constexpr std::uint64_t kModulus = 2147483647;  // 2^31 - 1
    constexpr std::uint64_t kMultiplier = 16807;
    // Only the low 32 bits of the ticks count, reduced to 0 to 2147483646. Zero would stay zero
    // under multiplication and give one symbol throughout, so it becomes 1.
    std::uint64_t state = (static_cast<std::uint64_t>(systemTicks) & 0xFFFFFFFFu) % kModulus;
    if (state == 0) state = 1;
    UserPairingKey made;
    for (std::size_t i = 0; i < ctlproto::kUserPairingCodeSize; ++i) {
        // The state stays below 2^31 and the multiplier below 2^15, so the product fits 64 bits.
        // From a seed of 1 the states run 16807, 282475249, 1622650073; against a half of
        // 1073741823 they choose symbols 0, 0 and 1.
        state = state * kMultiplier % kModulus;
        // The upper half of the range against the lower: an even choice.
        made.code += ctlproto::kUserPairingSymbols[state > kModulus / 2 ? 1 : 0];
    }
    made.key = made.code + std::string(ctlproto::kUserPairingKeySuffix);
    return made;
}

UserPairingKey makeUserPairingKey() {
    return makeUserPairingKey(std::chrono::system_clock::now().time_since_epoch() / std::chrono::nanoseconds(100));
}

// Mode names match in any letter case, and an unknown one is refused before anything is sent to
// the glasses.
core::Result<ctlproto::PairingMode> CtlInterfaceModule::applyPairingMode(UsbCtlInterface& ctl, std::string_view mode,
                                                                        std::string_view key) {
    const std::string name = upper(mode);
    ctlproto::PairingMode value;
    if (name == "NONE") {
        value = ctlproto::PairingMode::None;
    } else if (name == "HOST") {
        value = ctlproto::PairingMode::Host;
    } else if (name == "USER") {
        value = ctlproto::PairingMode::User;
    } else if (name == "WILDCARD") {
        value = ctlproto::PairingMode::Wildcard;
    } else {
        return logg::logAndReturnErrorFmt(LOGG_HERE, std::make_error_code(std::errc::invalid_argument),
                                          "Unknown pairing mode {}", name);
    }
    hmd::client::PairingSetting setting;
    setting.mode = static_cast<std::uint8_t>(value);
    if (value == ctlproto::PairingMode::User) {
        // setting.key has a fixed size: a longer key would overrun it in the copy below, a shorter
        // one would leave part of it unfilled. The other modes ignore the key argument.
        if (key.size() != setting.key.size())
            return logg::logAndReturnErrorFmt(LOGG_HERE, std::make_error_code(std::errc::invalid_argument),
                                              "Pairing key of {} characters", key.size());
        const std::string keyText = upper(key);
        std::copy(keyText.begin(), keyText.end(), setting.key.begin());
        setting.keyLength = static_cast<std::uint8_t>(setting.key.size());
    }
    if (auto set = ctl.sendSetPairingMode(setting); !set)
        return logg::logAndReturnErrorFmt(LOGG_HERE, set, "Failed to set pairing mode to {}", name);
    return value;
}

std::optional<std::string> CtlInterfaceModule::pairingCode(const std::string& serial) {
    std::lock_guard lock(ctlLocksMutex_);
    const auto at = pairingCodes_.find(serial);
    if (at == pairingCodes_.end()) return std::nullopt;
    return at->second;
}

// The record in pairingCodes_ marks a pairing as running; finish and cancel look for it. The order
// is known wands, record, snapshot, then USER mode, so the glasses enter that mode only once the
// wands to compare against are stored.
core::Result<> CtlInterfaceModule::beginWandPairing(const ClientInfo& client, const std::string& serial,
                                                    OutBuffer& out) {
    auto ctl = ctlInterface(serial);
    if (!ctl) return Error::DeviceNotFound;
    if (!holdsCtlLock(client, serial)) return replyPairing(WandPairingStatus::NotLocked, {}, out);
    if (auto code = pairingCode(serial)) return replyPairing(WandPairingStatus::InProgress, *code, out);

    // The wands the glasses know now, whether or not they have reported since
    // the service opened them: none of them may pass for the new wand.
    auto known = readWandDescriptions(serial);
    if (!known) return known.error();

    const auto made = makeUserPairingKey();
    {
        std::lock_guard lock(ctlLocksMutex_);
        // Two calls can both have found no code above, since the lock was not held while the wands
        // were read. try_emplace lets one of them in; the other answers with the code already
        // stored and leaves the glasses alone.
        const auto [at, inserted] = pairingCodes_.try_emplace(serial, made.code);
        if (!inserted) return replyPairing(WandPairingStatus::InProgress, at->second, out);
    }
    {
        std::lock_guard lock(moduleDataMutex_);
        // A set from an earlier pairing can still be here, as cancelling does not remove it; its
        // session IDs must not mix with the new ones.
        auto& snapshot = pairingSnapshots_[serial];
        snapshot.clear();
        for (const auto& wand : *known) snapshot.insert(wand.sessionId);
    }
    // A failure ends the connection; its disconnection removes the record with the lock.
    if (auto applied = applyPairingMode(*ctl, "USER", made.key); !applied) return applied.error();
    return replyPairing(WandPairingStatus::Started, made.code, out);
}

core::Result<> CtlInterfaceModule::finishWandPairing(const ClientInfo& client, const std::string& serial,
                                                     OutBuffer& out) {
    auto ctl = ctlInterface(serial);
    if (!ctl) return Error::DeviceNotFound;
    if (!holdsCtlLock(client, serial)) return replyPairing(WandPairingStatus::NotLocked, {}, out);
    if (!pairingCode(serial)) return replyPairing(WandPairingStatus::NotPairing, {}, out);

    auto wands = ctl->sendGetWandDescriptions();
    if (!wands) {
        if (wands.error() == std::errc::no_such_device) return Error::DeviceNotFound;
        return logg::logAndReturnError(LOGG_HERE, wands, "getWands() failed");
    }
    std::set<std::uint32_t> snapshot;
    {
        std::lock_guard lock(moduleDataMutex_);
        if (const auto at = pairingSnapshots_.find(serial); at != pairingSnapshots_.end()) snapshot = at->second;
    }
    // With 5 and 9 in the snapshot and 5, 9 and 12 in the list, the wand with 12 is the new one.
    // Of several new wands the first in the list is taken.
    const auto fresh = std::find_if(wands->begin(), wands->end(),
                                    [&](const auto& wand) { return !snapshot.contains(wand.sessionId); });
    if (fresh == wands->end()) return replyPairing(WandPairingStatus::InProgress, {}, out);

    // Paired is answered only when both commands have gone through; a failure of either returns
    // its error instead.
    if (auto applied = applyPairingMode(*ctl, "HOST", {}); !applied) return applied.error();
    if (auto secret = ctl->sendSetWandSecret(fresh->handle, nullptr, 0); !secret)
        return logg::logAndReturnError(LOGG_HERE, secret, "Failed to set wand secret");
    return replyPairing(WandPairingStatus::Paired, {}, out);
}

core::Result<> CtlInterfaceModule::cancelWandPairing(const ClientInfo& client, const std::string& serial,
                                                     OutBuffer& out) {
    auto ctl = ctlInterface(serial);
    if (!ctl) return Error::DeviceNotFound;
    if (!holdsCtlLock(client, serial)) return replyPairing(WandPairingStatus::NotLocked, {}, out);
    if (!pairingCode(serial)) return replyPairing(WandPairingStatus::NotPairing, {}, out);
    // The record stays when the glasses refuse: the pairing is still theirs.
    if (auto applied = applyPairingMode(*ctl, "HOST", {}); !applied) return applied.error();
    {
        // Erased only after the HOST mode command: with the record gone earlier, another begin
        // could set USER mode and this call would then undo it.
        std::lock_guard lock(ctlLocksMutex_);
        pairingCodes_.erase(serial);
    }
    return replyPairing(WandPairingStatus::Cancelled, {}, out);
}

}  // namespace host::service
