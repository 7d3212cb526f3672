#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/model/listeners.h"
#include "velmora/model/log.h"
#include "velmora/model/poll_timer.h"
#include "velmora/service/ui_service_client.h"

namespace velmora::model {

using service::BootloaderStatus;
using service::BootloaderStatusMap;
using service::ConnectedDevice;
using service::HmdLockStatus;
using service::WandPairEvent;
using service::WandStatus;
using service::WandVersion;

// What a wand listener gets: a poll's result or, at subscription, the cache.
struct WandsUpdate {
    std::string deviceId;
    std::string error;
    std::optional<std::vector<WandStatus>> wands;
    std::optional<WandVersion> currentVersion;
};

// The application's one model: it caches the device state the screens show,
// tells subscribed screens of every change, polls what the service does not
// announce, and carries out every operation a screen performs on the service.
// It runs on the UI thread only.
class Config {
public:
    template <typename T>
    using Async = service::UiServiceClient::Async<T>;

    using ServiceStateListener = std::function<void(std::int64_t serviceState, bool isDefault)>;
    using DevicesListener = std::function<void(const std::vector<ConnectedDevice>& devices, bool isDefault)>;
    using BootloaderStatusListener = std::function<void(const BootloaderStatusMap& status, bool isDefault)>;
    using ValueListener = std::function<void(std::optional<std::int64_t> value, bool isDefault)>;
    using ShowHideListener = std::function<void(bool shown, bool synthetic, bool isDefault)>;
    using HmdLockListener =
        std::function<void(const std::string& deviceId, const std::optional<HmdLockStatus>& status, bool isDefault)>;
    using WandsListener = std::function<void(const WandsUpdate& update, bool isDefault)>;
    using NoticeListener = std::function<void(const std::string& text)>;

    static constexpr const char* kSupportUrl = "https://support.quorvane.com/";
    static constexpr const char* kCtlEnhancedLogging = "ctl.enhanced_logging";
    static constexpr const char* kUiFlagsSettingKey = "ui.notifier.flags";
    static constexpr const char* kDeveloperModeKey = "ui.velmora.developer-mode";
    static constexpr const char* kFriendlyNameSettingKeyPrefix = "hmd.params.friendly-name.value.";
    static constexpr const char* kIpdSettingKeyPrefix = "hmd.params.ipd.value.";
    static constexpr const char* kIpdSettingKeyMin = "hmd.params.ipd.min";
    static constexpr const char* kIpdSettingKeyMax = "hmd.params.ipd.max";
    static constexpr const char* kIpdSettingKeyDefault = "hmd.params.ipd.default";
    static constexpr const char* kWandAccessibilityKeyPrefix = "hmd.wand.accessibility.";
    static constexpr std::chrono::milliseconds kPollPeriod{1000};

    // Installs the model's handler and callbacks in the binding.
    Config(service::UiServiceClient& client, TimerFactory timers);
    ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // The console log; until it is set, log lines go to standard output.
    void setLog(std::unique_ptr<Log> log) { log_ = std::move(log); }
    Log* log() const { return log_.get(); }
    void logLine(Loglevel level, std::string_view message);

    // The accessibility key of a wand, named by its session ID in lower-case
    // hexadecimal as the service reads it.
    static std::string getKeyForWandAccessFlags(const std::string& glassesId, std::uint32_t sessionId);

    // Subscriptions: each calls the new listener at once with the cached value
    // (isDefault true) and, where a fetch belongs to it, with the fetched value.
    ListenerId addServiceStatusCallback(ServiceStateListener listener);
    void removeServiceStatusCallback(ListenerId id) { serviceStateListeners_.remove(id); }
    ListenerId getAndFollowConnectedDevices(DevicesListener listener);
    void unfollowConnectedDevices(ListenerId id) { devicesListeners_.remove(id); }
    ListenerId getAndFollowBootloaderStatus(BootloaderStatusListener listener);
    void unfollowBootloaderStatus(ListenerId id) { bootloaderStatusListeners_.remove(id); }
    ListenerId getAndFollowEnhancedLogging(ValueListener listener);
    void unfollowEnhancedLogging(ListenerId id) { enhancedLoggingListeners_.remove(id); }
    ListenerId getAndFollowFlags(ValueListener listener);
    void unfollowFlags(ListenerId id) { uiFlagsListeners_.remove(id); }
    ListenerId getAndFollowWandAccessFlags(const std::string& glassesId, std::uint32_t sessionId, ValueListener listener);
    void unfollowWandAccessFlags(const std::string& glassesId, ListenerId id);
    ListenerId getAndFollowWands(const std::string& glassesId, WandsListener listener);
    void unfollowWands(const std::string& glassesId, ListenerId id);
    ListenerId getAndFollowHmdLocks(const std::string& glassesId, HmdLockListener listener);
    void unfollowHmdLocks(const std::string& glassesId, ListenerId id);
    // The shell's reaction to the service's show and hide requests.
    ListenerId addShowHideListener(ShowHideListener listener);
    // What the screens tell the user in passing (a write that failed, how a
    // wand's update ended), whichever screen is shown by then: the window
    // shows it. The text is logged too.
    ListenerId addNoticeListener(NoticeListener listener);
    void removeNoticeListener(ListenerId id) { noticeListeners_.remove(id); }
    void tellUser(const std::string& text);

    // Operations.
    Async<std::string> getFriendlyName(const std::string& id);
    Async<void> setFriendlyName(const std::string& id, const std::string& name);
    Async<std::optional<double>> getIpd(const std::string& id);
    Async<void> setIpd(const std::string& id, double metres);
    Async<std::optional<double>> getMinIpd();
    Async<std::optional<double>> getMaxIpd();
    Async<void> setUiFlags(std::int64_t flags);
    Async<void> setEnhancedLogging(std::int64_t value);
    Async<void> setWandAccessFlags(const std::string& id, std::uint32_t sessionId, std::int64_t flags);
    Async<void> setBootConfig(std::int64_t flags, const std::string& firmware);
    Async<void> bootBootloader(const std::string& id);
    Async<std::int64_t> flashWand(const std::string& id, const std::string& firmware, std::int64_t mappedId);
    Async<WandPairEvent> pairWand(const std::string& id, service::UiServiceClient::PairEventCallback callback);
    Async<WandPairEvent> cancelPairWand(const std::string& id);
    Async<void> requestShowUi() { return client_.requestShowUi(); }
    Async<void> bringToForeground() { return client_.bringToForeground(); }
    Async<void> redirectLogs(const std::string& out, const std::string& err) { return client_.redirectLogs(out, err); }

    // On, off, or unset until the first read completes; the first call starts
    // that read.
    channel::Future<std::optional<bool>> getDeveloperMode();
    // Completes with the mode written (once the first read has given a mode to
    // negate); a write that failed leaves the mode as it was.
    Async<bool> toggleDeveloperMode();

    // Boot configuration of this run, kept for the settings screen.
    std::int64_t bootFlags = 0;
    std::optional<std::string> bootOverrideFile;

    // The cache, as the screens and tests read it.
    std::int64_t serviceState() const { return serviceState_; }
    std::int64_t enhancedLogging() const { return enhancedLogging_; }
    std::int64_t uiFlags() const { return uiFlags_; }
    const std::vector<ConnectedDevice>& connectedDevices() const { return connectedDevices_; }
    const BootloaderStatusMap& bootloaderStatus() const { return bootloaderStatus_; }
    std::optional<std::vector<WandStatus>> wands(const std::string& id) const;
    std::optional<std::int64_t> wandAccessFlags(const std::string& id, std::uint32_t sessionId) const;
    bool isPollingWands(const std::string& id) const { return wandTimers_.count(id) != 0; }
    bool isPollingHmdLock(const std::string& id) const { return hmdLockTimers_.count(id) != 0; }

    // Callbacks of the binding (public so that the polls and tests reach them).
    void onServiceStateCallback(std::int64_t state);
    void onHardwareChangeCallback(const std::vector<ConnectedDevice>& devices);
    void onShowHideUiCallback(std::int64_t flags);
    void onUiFlagsCallback(std::int64_t value);
    void onBootloaderStatusCallback(const std::vector<BootloaderStatus>& list);
    void onWandsCallback(const std::string& deviceId, const std::string& error,
                         const std::optional<std::vector<WandStatus>>& wands,
                         const std::optional<WandVersion>& currentVersion);
    void onIntegerSettingChangeCallback(const std::string& key, std::int64_t value);
    void onHmdLocksCallback(const std::string& id, const std::optional<HmdLockStatus>& status);

private:
    void refreshAfterConnect();
    void pollWands(const std::string& id);
    void pollHmdLock(const std::string& id);
    void handleWandAccessibilitySettingChange(const std::string& key, std::int64_t value);
    Async<bool> setDeveloperMode(bool on);
    void debug(const std::string& message) { logLine(Loglevel::LogDebug, message); }
    ListenerId nextId() { return ++lastId_; }

    service::UiServiceClient& client_;
    TimerFactory timers_;
    std::unique_ptr<Log> log_;
    ListenerId lastId_ = 0;

    std::int64_t serviceState_ = 0;
    Listeners<std::int64_t, bool> serviceStateListeners_;
    std::int64_t enhancedLogging_ = 0;
    std::int64_t uiFlags_ = 0;
    std::vector<ConnectedDevice> connectedDevices_;
    BootloaderStatusMap bootloaderStatus_;
    Listeners<std::optional<std::int64_t>, bool> uiFlagsListeners_;
    Listeners<std::optional<std::int64_t>, bool> enhancedLoggingListeners_;
    Listeners<std::vector<ConnectedDevice>, bool> devicesListeners_;
    Listeners<BootloaderStatusMap, bool> bootloaderStatusListeners_;
    Listeners<bool, bool, bool> showHideListeners_;
    Listeners<std::string> noticeListeners_;
    std::map<std::string, std::optional<HmdLockStatus>> hmdLocks_;
    std::map<std::string, Listeners<std::string, std::optional<HmdLockStatus>, bool>> hmdLockListeners_;
    std::map<std::string, std::unique_ptr<PollTimer>> hmdLockTimers_;
    std::map<std::string, std::optional<std::vector<WandStatus>>> wands_;
    std::map<std::string, Listeners<WandsUpdate, bool>> wandListeners_;
    std::map<std::string, std::unique_ptr<PollTimer>> wandTimers_;
    std::map<std::string, std::map<std::uint32_t, std::int64_t>> wandAccessFlags_;
    std::map<std::string, std::map<std::uint32_t, Listeners<std::optional<std::int64_t>, bool>>> wandAccessFlagsListeners_;
    std::optional<bool> developerMode_;
    bool developerModeReadPending_ = false;
    bool toggleWhenRead_ = false;
    // Toggles asked for before the mode was known: they end with the write
    // the read leads to.
    std::vector<channel::Promise<core::Result<bool>>> togglesWaiting_;
};

// The status text the screens show for a pair of glasses in their bootloader.
std::string bootloaderStatusToString(const BootloaderStatus* status);

}  // namespace velmora::model
