/*
 * Keeps a local copy of what the service reports, such as its state, devices, wands, locks and
 * settings, and passes changes on to listeners. The constructor hooks handlers into the client;
 * announcements and poll replies end in the callback methods, which store the value first and then
 * notify. A getAndFollow call registers its listener, asks the service for the current value and
 * hands over the cached one with the last argument true, while fresh values carry false. Setters
 * write to the service without touching the cache, except for developer mode, which is cached at
 * once.
 */
#include "velmora/model/config.h"

#include <charconv>
#include <cstdio>

#include <fmt/format.h>

namespace velmora::model {

using service::WandList;

Config::Config(service::UiServiceClient& client, TimerFactory timers) : client_(client), timers_(std::move(timers)) {
    client_.initCallbackHandler();
    // The handlers capture this, so the object has to stay at one address for as long as they are
    // installed.
    client_.onServiceState = [this](std::int64_t s) { onServiceStateCallback(s); };
    client_.onHardwareChange = [this](const std::vector<ConnectedDevice>& d) { onHardwareChangeCallback(d); };
    client_.onShowHideUi = [this](std::int64_t f) { onShowHideUiCallback(f); };
    client_.onUiFlags = [this](std::int64_t v) { onUiFlagsCallback(v); };
    client_.onBootloaderStatus = [this](const std::vector<BootloaderStatus>& l) { onBootloaderStatusCallback(l); };
    client_.onWands = [this](const std::string& id, const std::string& error, const std::vector<WandStatus>& wands,
                             const WandVersion& version) { onWandsCallback(id, error, wands, version); };
    client_.onIntegerSettingChange = [this](const std::string& k, std::int64_t v) { onIntegerSettingChangeCallback(k, v); };
}

// Takes back the handlers set in the constructor, because they capture this and the client would
// otherwise go on calling a destroyed object.
Config::~Config() {
    client_.onServiceState = nullptr;
    client_.onHardwareChange = nullptr;
    client_.onShowHideUi = nullptr;
    client_.onUiFlags = nullptr;
    client_.onBootloaderStatus = nullptr;
    client_.onWands = nullptr;
    client_.onIntegerSettingChange = nullptr;
}

void Config::logLine(Loglevel level, std::string_view message) {
    if (log_) {
        log_->log(level, message);
    } else {
        // Written by length because a string_view need not end in a null character. The flush
        // makes the line appear at once even when stdout is buffered.
        std::fwrite(message.data(), 1, message.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
}

// Builds the setting key that handleWandAccessibilitySettingChange takes apart again, so the two
// must change together. The session id is lowercase hex without padding: glasses "G1" with session
// 31 gives the prefix followed by "G1.1f".
std::string Config::getKeyForWandAccessFlags(const std::string& glassesId, std::uint32_t sessionId) {
    return fmt::format("{}{}.{:x}", kWandAccessibilityKeyPrefix, glassesId, sessionId);
}

// Subscriptions ------------------------------------------------------------

ListenerId Config::addServiceStatusCallback(ServiceStateListener listener) {
    auto id = nextId();
    serviceStateListeners_.add(id, std::move(listener));
    // The listener must already be in the list here, since it is addressed by its id. It learns
    // the present state at once instead of waiting for the next change.
    serviceStateListeners_.notifyOne(id, serviceState_, true);
    return id;
}

ListenerId Config::getAndFollowConnectedDevices(DevicesListener listener) {
    auto id = nextId();
    devicesListeners_.add(id, std::move(listener));
    // The reply goes to this one listener and is not stored in connectedDevices_; the cache
    // changes through onHardwareChangeCallback. If the request fails, the listener keeps the
    // cached list it was given.
    client_.getConnectedDevices().then([this, id](core::Result<std::vector<ConnectedDevice>> r) {
        if (r) devicesListeners_.notifyOne(id, *r, false);
    });
    devicesListeners_.notifyOne(id, connectedDevices_, true);
    return id;
}

ListenerId Config::getAndFollowBootloaderStatus(BootloaderStatusListener listener) {
    auto id = nextId();
    bootloaderStatusListeners_.add(id, std::move(listener));
    client_.getBootloaderStatus().then([this, id](core::Result<BootloaderStatusMap> r) {
        if (r) bootloaderStatusListeners_.notifyOne(id, *r, false);
    });
    bootloaderStatusListeners_.notifyOne(id, bootloaderStatus_, true);
    return id;
}

namespace {
template <typename L>
void fetchSettingFor(service::UiServiceClient& client, const std::string& key, L& listeners, ListenerId id) {
    // The reply refers to the list itself, so that list must still exist when the reply arrives. A
    // setting the service does not have reaches the listener as an empty optional, while a failed
    // call is dropped.
    client.getIntegerSetting(key).then([&listeners, id](core::Result<std::optional<std::int64_t>> r) {
        if (r) listeners.notifyOne(id, *r, false);
    });
}
}  // namespace

ListenerId Config::getAndFollowEnhancedLogging(ValueListener listener) {
    auto id = nextId();
    enhancedLoggingListeners_.add(id, std::move(listener));
    fetchSettingFor(client_, kCtlEnhancedLogging, enhancedLoggingListeners_, id);
    enhancedLoggingListeners_.notifyOne(id, std::optional<std::int64_t>(enhancedLogging_), true);
    return id;
}

ListenerId Config::getAndFollowFlags(ValueListener listener) {
    auto id = nextId();
    uiFlagsListeners_.add(id, std::move(listener));
    fetchSettingFor(client_, kUiFlagsSettingKey, uiFlagsListeners_, id);
    uiFlagsListeners_.notifyOne(id, std::optional<std::int64_t>(uiFlags_), true);
    return id;
}

ListenerId Config::getAndFollowWandAccessFlags(const std::string& glassesId, std::uint32_t sessionId,
                                               ValueListener listener) {
    auto id = nextId();
    // Creates the list for this pair of glasses and session on first use. The pending reply below
    // keeps a reference to it, so unfollowing must empty the list and not erase it.
    auto& listeners = wandAccessFlagsListeners_[glassesId][sessionId];
    listeners.add(id, std::move(listener));
    fetchSettingFor(client_, getKeyForWandAccessFlags(glassesId, sessionId), listeners, id);
    listeners.notifyOne(id, wandAccessFlags(glassesId, sessionId), true);
    return id;
}

void Config::unfollowWandAccessFlags(const std::string& glassesId, ListenerId id) {
    auto it = wandAccessFlagsListeners_.find(glassesId);
    if (it == wandAccessFlagsListeners_.end()) return;
    // The caller gives no session id, so the listener is looked for under every session of these
    // glasses.
    for (auto& [session, listeners] : it->second) listeners.remove(id);
}

ListenerId Config::getAndFollowWands(const std::string& glassesId, WandsListener listener) {
    auto id = nextId();
    auto& listeners = wandListeners_[glassesId];
    listeners.add(id, std::move(listener));
    // The reply runs through onWandsCallback, so it refreshes the cache and reaches all followers
    // of these glasses, not just the new one.
    pollWands(glassesId);
    listeners.notifyOne(id, WandsUpdate{glassesId, {}, wands(glassesId), std::nullopt}, true);
    // One timer serves all followers of a pair of glasses. A second follower finds it running and
    // adds none; unfollowWands drops it with the last follower, and a later follower starts a new
    // one.
    if (!wandTimers_.count(glassesId))
        wandTimers_[glassesId] = timers_(kPollPeriod, [this, glassesId] { pollWands(glassesId); });
    return id;
}

namespace {
// Removes a follower of one pair of glasses; the last one stops that poll. The
// emptied list stays (a notification may still be walking it).
template <typename ListenerMap, typename TimerMap>
void unfollowPolled(ListenerMap& listeners, TimerMap& timers, const std::string& glassesId, ListenerId id) {
    auto it = listeners.find(glassesId);
    // An id that is not in this list ends the call here, so a repeated or mistaken unfollow does
    // not touch the timer.
    if (it == listeners.end() || !it->second.remove(id)) return;
    if (it->second.empty()) timers.erase(glassesId);
}
}  // namespace

void Config::unfollowWands(const std::string& glassesId, ListenerId id) {
    unfollowPolled(wandListeners_, wandTimers_, glassesId, id);
}

ListenerId Config::getAndFollowHmdLocks(const std::string& glassesId, HmdLockListener listener) {
    auto id = nextId();
    auto& listeners = hmdLockListeners_[glassesId];
    listeners.add(id, std::move(listener));
    pollHmdLock(glassesId);
    auto cached = hmdLocks_.find(glassesId);
    // Nullopt here means either that no answer has come yet or that the last query brought no
    // status.
    listeners.notifyOne(id, glassesId, cached == hmdLocks_.end() ? std::nullopt : cached->second, true);
    if (!hmdLockTimers_.count(glassesId))
        hmdLockTimers_[glassesId] = timers_(kPollPeriod, [this, glassesId] { pollHmdLock(glassesId); });
    return id;
}

void Config::unfollowHmdLocks(const std::string& glassesId, ListenerId id) {
    unfollowPolled(hmdLockListeners_, hmdLockTimers_, glassesId, id);
}

ListenerId Config::addShowHideListener(ShowHideListener listener) {
    auto id = nextId();
    showHideListeners_.add(id, std::move(listener));
    return id;
}

ListenerId Config::addNoticeListener(NoticeListener listener) {
    auto id = nextId();
    noticeListeners_.add(id, std::move(listener));
    return id;
}

// Notices are not cached: a listener added later does not get earlier ones, and with no listener
// the text ends up in the log alone.
void Config::tellUser(const std::string& text) {
    logLine(Loglevel::LogInfo, "Told the user : " + text);
    noticeListeners_.notify(text);
}

void Config::pollWands(const std::string& id) {
    client_.getWands(id).then([this, id](core::Result<WandList> r) {
        // The id asked for, not the reply's: a mismatch was reported by the binding.
        if (r) {
            onWandsCallback(id, r->error, r->wands, r->currentVersion);
        } else {
            // A failed call takes the same path as a reply, with the error text and no wands, so
            // followers hear about the failure.
            onWandsCallback(id, r.error().message(), std::nullopt, std::nullopt);
        }
    });
}

void Config::pollHmdLock(const std::string& id) {
    client_.queryHmdLock(id).then([this, id](core::Result<std::optional<HmdLockStatus>> r) {
        // A failed query and an answer without a status both become nullopt, so followers cannot
        // tell the two apart.
        onHmdLocksCallback(id, r ? *r : std::nullopt);
    });
}

// Nullopt stands both for glasses that were never polled and for a last poll that failed. An empty
// vector means the service answered and listed no wands.
std::optional<std::vector<WandStatus>> Config::wands(const std::string& id) const {
    auto it = wands_.find(id);
    return it == wands_.end() ? std::nullopt : it->second;
}

std::optional<std::int64_t> Config::wandAccessFlags(const std::string& id, std::uint32_t sessionId) const {
    auto it = wandAccessFlags_.find(id);
    if (it == wandAccessFlags_.end()) return std::nullopt;
    auto w = it->second.find(sessionId);
    return w == it->second.end() ? std::nullopt : std::optional<std::int64_t>(w->second);
}

// Callbacks ----------------------------------------------------------------

void Config::onServiceStateCallback(std::int64_t state) {
    // Worked out before serviceState_ is overwritten, because it needs the previous value. Going
    // from 0 to 1 triggers a refresh; a repeated 1 does not.
    bool connectedNow = state == 1 && serviceState_ != 1;
    serviceState_ = state;
    serviceStateListeners_.notify(state, false);
    // A service that (re)starts has forgotten nothing it announces, but it does
    // not announce it again: what the screens show is fetched anew.
    if (connectedNow) refreshAfterConnect();
}

// Fetches the cached values again and sends them to all followers as if they had been announced.
// The calls run independently, and one that fails leaves its old cached value in place.
void Config::refreshAfterConnect() {
    client_.getConnectedDevices().then([this](core::Result<std::vector<ConnectedDevice>> r) {
        if (r) onHardwareChangeCallback(*r);
    });
    client_.getBootloaderStatus().then([this](core::Result<BootloaderStatusMap> r) {
        if (!r) return;
        bootloaderStatus_ = std::move(*r);
        bootloaderStatusListeners_.notify(bootloaderStatus_, false);
    });
    client_.getIntegerSetting(kCtlEnhancedLogging).then([this](core::Result<std::optional<std::int64_t>> r) {
        // A setting the service does not have is skipped as well, so the cached value stays.
        if (!r || !*r) return;
        enhancedLogging_ = **r;
        enhancedLoggingListeners_.notify(*r, false);
    });
    client_.getIntegerSetting(kUiFlagsSettingKey).then([this](core::Result<std::optional<std::int64_t>> r) {
        if (r && *r) onUiFlagsCallback(**r);
    });
    // The wands' preferences are announced when they change, which may have
    // happened while the service was away.
    for (const auto& [glassesId, wands] : wandAccessFlagsListeners_) {
        for (const auto& [sessionId, listeners] : wands) {
            // Unfollowing leaves empty lists behind, and there is nobody to fetch a value for.
            if (listeners.empty()) continue;
            auto key = getKeyForWandAccessFlags(glassesId, sessionId);
            // The reply is passed on under its full key, so it is parsed, cached and announced
            // exactly like a change sent by the service.
            client_.getIntegerSetting(key).then([this, key](core::Result<std::optional<std::int64_t>> r) {
                if (r && *r) onIntegerSettingChangeCallback(key, **r);
            });
        }
    }
    // The service keeps a client's boot configuration only while that client
    // is connected: a restarted service runs its defaults, while the settings
    // screen still shows what the user set this run. The user's set is sent
    // again; a run that set nothing leaves the defaults alone.
    if (bootFlags != 0 || bootOverrideFile) (void)setBootConfig(bootFlags, bootOverrideFile.value_or(std::string()));
}

void Config::onHardwareChangeCallback(const std::vector<ConnectedDevice>& devices) {
    connectedDevices_ = devices;
    devicesListeners_.notify(devices, false);
}

// Bit 0 and bit 1 are handed over as two separate booleans: flags 3 gives true and true, flags 2
// gives false and true. Higher bits are ignored.
void Config::onShowHideUiCallback(std::int64_t flags) { showHideListeners_.notify((flags & 1) != 0, (flags & 2) != 0, false); }

void Config::onUiFlagsCallback(std::int64_t value) {
    uiFlags_ = value;
    uiFlagsListeners_.notify(std::optional<std::int64_t>(value), false);
}

void Config::onBootloaderStatusCallback(const std::vector<BootloaderStatus>& list) {
    // Replaces the whole map instead of merging, so a device missing from the new list is dropped.
    bootloaderStatus_ = BootloaderStatusMap(list);
    bootloaderStatusListeners_.notify(bootloaderStatus_, false);
}

void Config::onWandsCallback(const std::string& deviceId, const std::string& error,
                             const std::optional<std::vector<WandStatus>>& wands,
                             const std::optional<WandVersion>& currentVersion) {
    // Stored even when wands is empty because of an error, so a failed poll wipes the last known
    // list. The error text is not cached: a new follower first gets an update with an empty error.
    wands_[deviceId] = wands;
    auto it = wandListeners_.find(deviceId);
    if (it != wandListeners_.end()) it->second.notify(WandsUpdate{deviceId, error, wands, currentVersion}, false);
}

void Config::onHmdLocksCallback(const std::string& id, const std::optional<HmdLockStatus>& status) {
    hmdLocks_[id] = status;
    auto it = hmdLockListeners_.find(id);
    if (it != hmdLockListeners_.end()) it->second.notify(id, status, false);
}

void Config::onIntegerSettingChangeCallback(const std::string& key, std::int64_t value) {
    if (key == kCtlEnhancedLogging) {
        enhancedLogging_ = value;
        enhancedLoggingListeners_.notify(std::optional<std::int64_t>(value), false);
    } else if (key.starts_with(kWandAccessibilityKeyPrefix)) {
        handleWandAccessibilitySettingChange(key, value);
    }
    // Other keys, the tray flags among them (they come as "onUiFlags"), change nothing here.
}

// Splits a key made by getKeyForWandAccessFlags back into glasses and session. After the prefix,
// "G1.1f" gives glasses "G1" and session 31. The glasses id ends at the first dot, so an id must
// not contain one itself. Keys that do not fit this form are ignored.
void Config::handleWandAccessibilitySettingChange(const std::string& key, std::int64_t value) {
    std::string_view rest(key);
    rest.remove_prefix(std::string_view(kWandAccessibilityKeyPrefix).size());
    auto dot = rest.find('.');
    if (dot == std::string_view::npos) return;
    std::string glassesId(rest.substr(0, dot));
    auto hex = rest.substr(dot + 1);
    // Anything after a second dot is cut off, so "1f.x" is read as "1f". Without a second dot,
    // find returns npos and the whole text is kept.
    hex = hex.substr(0, hex.find('.'));
    std::uint32_t sessionId = 0;
    auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), sessionId, 16);
    // The whole text has to be a hex number that fits 32 bits: "1fz" stops early at the z, and
    // "100000000" is out of range.
    if (ec != std::errc() || end != hex.data() + hex.size() || hex.empty()) return;
    // Cached even when nobody follows this wand, so that wandAccessFlags can give the value to a
    // later follower.
    wandAccessFlags_[glassesId][sessionId] = value;
    auto g = wandAccessFlagsListeners_.find(glassesId);
    if (g == wandAccessFlagsListeners_.end()) return;
    auto w = g->second.find(sessionId);
    if (w != g->second.end()) w->second.notify(std::optional<std::int64_t>(value), false);
}

// Operations ---------------------------------------------------------------

Config::Async<std::string> Config::getFriendlyName(const std::string& id) {
    return client_.getStringSetting(kFriendlyNameSettingKeyPrefix + id)
        .map([](core::Result<std::optional<std::string>> r) -> core::Result<std::string> {
            if (!r) return r.error();
            // Glasses without a stored name yield an empty string, not an error; callers see an
            // error only when the call itself failed.
            return r->value_or(std::string());
        });
}

Config::Async<void> Config::setFriendlyName(const std::string& id, const std::string& name) {
    auto f = client_.setStringSetting(kFriendlyNameSettingKeyPrefix + id, name);
    debug("Set friendly name : " + id + " / " + name);
    return f;
}

// Asks for the value of these glasses first and for the default key only if none is stored. An
// error in the first call is returned as it is and does not lead to the default. The result can
// still be empty if the default is not set either.
Config::Async<std::optional<double>> Config::getIpd(const std::string& id) {
    channel::Promise<core::Result<std::optional<double>>> result;
    client_.getFloatingSetting(kIpdSettingKeyPrefix + id).then([this, result](core::Result<std::optional<double>> r) {
        if (!r || r->has_value()) {
            result.set(std::move(r));
            return;
        }
        client_.getFloatingSetting(kIpdSettingKeyDefault).then([result](core::Result<std::optional<double>> d) {
            result.set(std::move(d));
        });
    });
    return result.future();
}

Config::Async<void> Config::setIpd(const std::string& id, double metres) {
    return client_.setFloatingSetting(kIpdSettingKeyPrefix + id, metres);
}
Config::Async<std::optional<double>> Config::getMinIpd() { return client_.getFloatingSetting(kIpdSettingKeyMin); }
Config::Async<std::optional<double>> Config::getMaxIpd() { return client_.getFloatingSetting(kIpdSettingKeyMax); }

// Leaves uiFlags_ alone; the cache and the followers change when the service announces the new
// value through onUiFlags.
Config::Async<void> Config::setUiFlags(std::int64_t flags) {
    auto f = client_.setIntegerSetting(kUiFlagsSettingKey, flags);
    debug(fmt::format("UI flags changed : {}", flags));
    return f;
}

Config::Async<void> Config::setEnhancedLogging(std::int64_t value) {
    return client_.setIntegerSetting(kCtlEnhancedLogging, value);
}

Config::Async<void> Config::setWandAccessFlags(const std::string& id, std::uint32_t sessionId, std::int64_t flags) {
    return client_.setIntegerSetting(getKeyForWandAccessFlags(id, sessionId), flags);
}

// Sends the configuration but does not remember it. After a reconnect, refreshAfterConnect sends
// what bootFlags and bootOverrideFile hold, so whoever changes the configuration must keep those
// two up to date.
Config::Async<void> Config::setBootConfig(std::int64_t flags, const std::string& firmware) {
    auto f = client_.setBootConfig(flags, firmware);
    debug(fmt::format("Set boot config : {} / {}", flags, firmware));
    return f;
}

Config::Async<void> Config::bootBootloader(const std::string& id) {
    auto f = client_.bootBootloader(id);
    debug("Boot bootloader : " + id);
    return f;
}

Config::Async<std::int64_t> Config::flashWand(const std::string& id, const std::string& firmware, std::int64_t mappedId) {
    debug(fmt::format("Request wand flash : {} / {} / {}", id, firmware, mappedId));
    return client_.flashWand(id, firmware, mappedId);
}

Config::Async<WandPairEvent> Config::pairWand(const std::string& id, service::UiServiceClient::PairEventCallback callback) {
    debug("Begin wand pairing : " + id);
    return client_.pairWand(id, std::move(callback));
}

Config::Async<WandPairEvent> Config::cancelPairWand(const std::string& id) {
    debug("Cancel wand pairing : " + id);
    return client_.cancelWandPair(id);
}

// Developer mode -----------------------------------------------------------

channel::Future<std::optional<bool>> Config::getDeveloperMode() {
    // At most one read is under way at a time. The returned future is already complete and holds
    // nullopt while the mode is unknown; the value read shows up in later calls.
    if (!developerMode_ && !developerModeReadPending_) {
        developerModeReadPending_ = true;
        client_.getIntegerSetting(kDeveloperModeKey).then([this](core::Result<std::optional<std::int64_t>> r) {
            developerModeReadPending_ = false;
            // Both are taken out before any promise is completed, so a toggle made from a
            // continuation starts from a clean slate and cannot alter the list being walked.
            bool toggle = std::exchange(toggleWhenRead_, false);
            auto waiting = std::exchange(togglesWaiting_, {});
            // A read whose call failed leaves the mode unknown; the next call reads again.
            if (!r) {
                for (const auto& p : waiting) p.set(r.error());
                return;
            }
            // Just a stored 1 counts as on; a missing setting or another number, such as 2, counts
            // as off.
            developerMode_ = *r == std::optional<std::int64_t>(1);
            if (!toggle) {
                // Toggled an even number of times: the mode stays.
                for (const auto& p : waiting) p.set(*developerMode_);
                return;
            }
            // All waiting toggles share this single write. With three toggles during the read and
            // a stored 0, the mode is set to on once and all three futures receive that result.
            setDeveloperMode(!*developerMode_).then([waiting](core::Result<bool> written) {
                for (const auto& p : waiting) p.set(written);
            });
        });
    }
    return channel::Future<std::optional<bool>>::ready(developerMode_);
}

Config::Async<bool> Config::toggleDeveloperMode() {
    if (developerMode_) return setDeveloperMode(!*developerMode_);
    // Nothing to negate yet: the toggle applies to the value the read brings.
    (void)getDeveloperMode();
    // Only the parity matters: two toggles before the read arrives cancel out, and a third one
    // asks for a change again.
    toggleWhenRead_ = !toggleWhenRead_;
    togglesWaiting_.emplace_back();
    return togglesWaiting_.back().future();
}

// Changes the cached mode before the service has confirmed it, so that another toggle right away
// negates the new value. If the write fails, the earlier mode comes back; where that was unknown,
// the next getDeveloperMode reads it again.
Config::Async<bool> Config::setDeveloperMode(bool on) {
    const std::optional<bool> before = developerMode_;
    developerMode_ = on;
    debug(std::string("Developer mode : ") + (on ? "Enabled" : "Disabled"));
    return client_.setIntegerSetting(kDeveloperModeKey, on ? 1 : 0)
        .map([this, on, before](core::Result<void> r) -> core::Result<bool> {
            if (r) return on;
            // The service kept the mode it had; one toggled since is left alone.
            if (developerMode_ == std::optional<bool>(on)) developerMode_ = before;
            return r.error();
        });
}

// Bootloader status text ---------------------------------------------------

std::string bootloaderStatusToString(const BootloaderStatus* status) {
    if (!status) return "Initializing...";
    switch (status->status) {
        case 0:
            if (status->errorCode == 0x100000000004) return "Unsupported USB Port";
            return fmt::format("Error : 0x{:x}", status->errorCode);
        case 1: return "Ready to boot";
        case 2: return "Resetting...";
        case 0x1000: return "Loading Firmware...";
        case 0x2000: return "Validating Firmware...";
        case 0x3000: return "Firmware Valid";
        case 0x3001: return "Firmware Invalid";
        case 0x3002: return "Rebooting...";
        default: return fmt::format("Unknown Status : 0x{:x}", status->status);
    }
}

}  // namespace velmora::model
