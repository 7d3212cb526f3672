#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "velmora/channel/channel.h"
#include "velmora/service/records.h"

namespace velmora::service {

// The application's only road to the service: each operation invokes one method
// of the channel and turns its reply into a typed result. An error reply to a
// read becomes the read's neutral result after its line is printed; an error
// reply to anything the user asked the service to do (a write, a boot, a
// flash) prints its line and fails the operation with its ServiceError, so
// that the screen can say so. A failure of the call itself (no handler, an
// undecodable reply) fails the operation with an error code.
class UiServiceClient {
public:
    template <typename T>
    using Async = channel::Future<core::Result<T>>;

    using Print = std::function<void(const std::string& line)>;
    using Exit = std::function<void()>;

    // print writes one line to standard output by default; exitProcess ends the
    // process at once with code 0 by default.
    explicit UiServiceClient(channel::Channel& channel, Print print = {}, Exit exitProcess = {});

    Async<std::optional<std::int64_t>> getIntegerSetting(const std::string& key);
    Async<std::optional<double>> getFloatingSetting(const std::string& key);
    Async<std::optional<std::string>> getStringSetting(const std::string& key);
    Async<void> setIntegerSetting(const std::string& key, std::int64_t value);
    Async<void> setFloatingSetting(const std::string& key, double value);
    Async<void> setStringSetting(const std::string& key, const std::string& value);
    Async<void> bootBootloader(const std::string& id);
    Async<void> setBootConfig(std::int64_t flags, const std::string& firmware);
    Async<std::int64_t> flashWand(const std::string& serial, const std::string& firmware, std::int64_t mappedId);
    Async<WandList> getWands(const std::string& id);
    using PairEventCallback = std::function<void(const WandPairEvent& event, bool isDefault)>;
    Async<WandPairEvent> pairWand(const std::string& id, PairEventCallback callback);
    Async<WandPairEvent> cancelWandPair(const std::string& id);
    Async<BootloaderStatusMap> getBootloaderStatus();
    Async<std::vector<ConnectedDevice>> getConnectedDevices();
    Async<std::optional<HmdLockStatus>> queryHmdLock(const std::string& id);
    Async<void> requestShowUi();
    Async<void> bringToForeground();
    Async<void> redirectLogs(const std::string& stdoutFile, const std::string& stderrFile);

    // Makes this binding the handler of the calls the native side makes.
    void initCallbackHandler();
    // The handler itself: nullopt answers the call with success.
    std::optional<std::string> handleCall(const std::string& method, const channel::Value& payload);

    // Where incoming notifications go; an empty callable drops them.
    std::function<void(const std::string& key, std::int64_t value)> onIntegerSettingChange;
    std::function<void(std::int64_t flags)> onShowHideUi;
    std::function<void(std::int64_t flags)> onUiFlags;
    std::function<void(std::int64_t state)> onServiceState;
    std::function<void(const std::vector<ConnectedDevice>&)> onHardwareChange;
    std::function<void(const std::vector<BootloaderStatus>&)> onBootloaderStatus;
    std::function<void(const std::string& deviceId, const std::string& error, const std::vector<WandStatus>& wands,
                       const WandVersion& currentVersion)>
        onWands;
    PairEventCallback onWandPairEvent;

private:
    channel::Channel& channel_;
    Print print_;
    Exit exit_;
};

}  // namespace velmora::service
