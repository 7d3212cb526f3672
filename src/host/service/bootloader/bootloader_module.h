#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hmd/client/bootloader_flow.h"
#include "host/proto/proto.h"
#include "host/service/module.h"
#include "host/service/module_utils/utils.h"

namespace host::service {

// Serials as glasses and clients spell them may differ in letter case; sets
// of this kind treat such spellings as one pair of glasses.
struct CaseInsensitiveLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept;
};
using SerialSet = std::set<std::string, CaseInsensitiveLess>;

// What the boot flow needs of the control-interface module: to be told whether
// the firmware the glasses run was chosen by a client, so that it skips its
// firmware version check.
class FirmwareOverrideListener {
public:
    virtual void setFirmwareOverridden(bool overridden) = 0;

protected:
    ~FirmwareOverrideListener() = default;
};

struct BootloaderModuleOptions {
    // The boot steps' clock and pauses; none: the steady clock, and pauses that
    // end as soon as the module stops.
    std::optional<hmd::client::BootTiming> timing;
};

// Owns glasses that come up in their own bootloader: keeps their status list
// and broadcasts it, takes manual boot requests, firmware uploads and the boot
// configuration from clients, and answers the service's questions about boots
// in progress as its lifecycle manager. Its worker opens and boots the glasses.
class BootloaderModule final : public ServiceModule, public LifecycleManager {
public:
    enum class FirmwareSource : std::uint32_t { BuiltIn = 0, BinaryOverride = 1, ApiOverride = 2 };

    // One configuration of how glasses are booted. A client's upload is received
    // into a fresh record, which its configuration request then completes and
    // installs, so the image lives exactly as long as the configuration using it.
    // Not changed once installed.
    struct BootConfiguration {
        BootConfiguration() { transfer.complete = &transferComplete; }
        BootConfiguration(const BootConfiguration&) = delete;
        BootConfiguration& operator=(const BootConfiguration&) = delete;

        ClientInfo owner;
        std::uint32_t manualBoot = 0;
        FirmwareSource firmwareSource = FirmwareSource::BuiltIn;
        std::uint64_t overrideMajor = 0;
        std::uint64_t overrideMinor = 0;
        std::uint64_t overridePatch = 0;
        BinaryTransfer transfer;
        std::atomic<bool> transferComplete{false};
        // Bit 0 (BootAnyway): boot even on an unsupported USB speed.
        std::uint32_t speedErrorOverride = 0;
    };
    using ConfigPtr = std::shared_ptr<const BootConfiguration>;

    struct StatusEntry {
        std::uint64_t status = 0;
        std::uint64_t errorCode = 0;
        friend bool operator==(const StatusEntry&, const StatusEntry&) = default;
    };

    static constexpr std::uint32_t kEventStop = 1;
    static constexpr std::uint32_t kEventSync = 2;
    static constexpr std::uint32_t kEventConfigChanged = 4;
    static constexpr std::uint32_t kEventDeadline = 8;
    static constexpr std::size_t kMaxListed = proto::kMaxConnectedDevices;
    // How long a boot counts as in progress for the rest of the service.
    static constexpr std::int64_t kBootWindowNs = 10'000'000'000;
    // The real images boot in seconds; glasses still not done after this are
    // given up, so that they cannot hold the worker from the others.
    static constexpr std::chrono::minutes kBootTimeLimit{1};

    // The control-interface module may be absent (null).
    explicit BootloaderModule(std::shared_ptr<FirmwareOverrideListener> ctlModule,
                              BootloaderModuleOptions options = {});
    ~BootloaderModule() override;

    std::string name() const override { return "BootloaderModule"; }
    std::vector<std::uint16_t> requestIds() const override;
    core::Result<> init(const ModuleContext& context) override;
    core::Result<> terminate() override;
    core::Result<> initialSettings(utils::persistent_storage::PersistentStorage& store) override;
    core::Result<std::uint16_t> getBroadcast(OutBuffer& out) override;
    core::Result<> handleRequest(const ClientInfo& client, const proto::ProtocolVersion& version, std::uint8_t flags,
                                 std::uint16_t requestId, InBuffer request, OutBuffer& reply) override;
    void onClientEvent(const ClientInfo& client, const ClientEvent& event) override;
    void onDeviceEvent(const usb::UsbDeviceId& device, const DeviceEvent& event) override;

    core::Result<> ensureCompatible(const std::string& serial, const std::string& sdkVersion) override;
    core::Result<> checkBootStatus(utils::string::FixedSizeString<32> serial) override;

    // The configuration in force: the process-wide default until a client sets one.
    ConfigPtr bootConfig() const;
    static ConfigPtr defaultBootConfig();

private:
    core::Result<> writeStatusList(OutBuffer& out);
    core::Result<> requestManualBoot(InBuffer request, OutBuffer& reply);
    core::Result<> receiveBootBinaryHeader(const ClientInfo& client, InBuffer request, OutBuffer& reply);
    core::Result<> receiveBootBinaryData(const ClientInfo& client, InBuffer request, OutBuffer& reply);
    core::Result<> setBootConfig(const ClientInfo& client, InBuffer request, OutBuffer& reply);
    void releaseClient(const ClientInfo& client);
    void wakeWorker(std::uint32_t events);

    // The worker's own operations.
    void workerLoop();
    core::Result<> syncAvailableBootloaders(const SerialSet& wanted, const SerialSet& departed);
    ConfigPtr takeBootConfig();
    void bootAvailableBootloaders(const SerialSet& manual, const std::set<std::string>& failed);
    core::Result<> bootDevice(const std::string& serial, hmd::client::UsbQVBootloaderInterface& bootloader,
                              bool manual);
    void markBootFailed(const std::string& serial, StatusEntry entry);
    static std::span<const std::uint8_t> provideFirmware(const BootConfiguration& config, const ModuleContext& context,
                                                         utils::Version version);
    std::optional<std::int64_t> expireBootDeadlines();
    core::Result<std::unique_ptr<hmd::client::UsbQVBootloaderInterface>> discoverInterface(const std::string& serial);
    bool stopRequested();
    void sleepUnlessStopping(std::chrono::steady_clock::duration duration);

    ModuleContext moduleContext_;
    std::shared_ptr<FirmwareOverrideListener> ctlModule_;

    // Guards the seven members below. May be held while workerMutex_ is taken,
    // never the reverse; never held together with deadlineMutex_.
    mutable std::mutex stateMutex_;
    SerialSet presentBootloaders_;
    // Compared ignoring case like presentBootloaders_: a request spelled in
    // other letters names the same glasses.
    SerialSet manualBootRequests_;
    ConfigPtr bootConfig_;
    std::set<std::string> failedBoots_;
    std::map<ClientInfo, std::shared_ptr<BootConfiguration>> clientUploads_;
    std::map<std::string, StatusEntry> statuses_;
    // Bootloaders removed since the worker's last sync: their open interfaces
    // belong to the devices that left, even when the glasses are back already.
    SerialSet departedBootloaders_;

    std::mutex deadlineMutex_;
    // Steady-clock nanoseconds until which a boot of that serial counts as in progress.
    std::map<std::string, std::int64_t> bootDeadlines_;

    // The worker's alone.
    // The configuration the worker last took over; a running boot holds its own.
    ConfigPtr workerConfig_;
    std::map<std::string, std::unique_ptr<hmd::client::UsbQVBootloaderInterface>> bootloaders_;
    std::shared_ptr<usb::Transport> transport_;
    hmd::client::BootFlowMemory flowMemory_;
    hmd::client::BootContext bootContext_;

    std::thread worker_;
    std::mutex workerMutex_;
    std::condition_variable workerCv_;
    std::uint32_t events_ = 0;
};

std::shared_ptr<BootloaderModule> makeBootloaderModule(std::shared_ptr<FirmwareOverrideListener> ctlModule,
                                                       BootloaderModuleOptions options = {});

}  // namespace host::service
