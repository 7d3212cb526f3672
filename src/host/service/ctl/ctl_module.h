#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hmd/client/ctl/usb_ctl_interface.h"
#include "hmd/sensors/recording/stream_config.h"
#include "host/proto/proto.h"
#include "host/service/ctl/device_log.h"
#include "host/service/ctl/mapped_ids.h"
#include "host/service/ctl/streams.h"
#include "host/service/ctl/wand_state_packet.h"
#include "host/service/ctl/wand_flash.h"
#include "host/service/module.h"
#include "utils/persistent_storage/persistent_storage.h"
#include "utils/string/compare.h"
#include "utils/triple_buffer/triple_buffer.h"

namespace host::service {

// Serials of glasses ordered without regard to letter case: one pair of
// glasses whatever case a path or a client spells its serial in.
struct SerialLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept {
        return utils::string::caseInsensitiveCompare(a, b) < 0;
    }
};

// One wand of one pair of glasses: (glasses serial, wand handle).
using WandKey = std::pair<std::string, std::uint8_t>;
struct WandKeyLess {
    bool operator()(const WandKey& a, const WandKey& b) const noexcept {
        if (const int c = utils::string::caseInsensitiveCompare(a.first, b.first); c != 0) return c < 0;
        return a.second < b.second;
    }
};

// The service module that owns the control interface of every pair of running
// glasses: the CTL lock of each serial, the wand lists and their mapped wand
// IDs, and one worker thread that opens and drops the glasses' interfaces as
// they come and go and follows their wands.
class CtlInterfaceModule final : public ServiceModule {
    struct Token {
        explicit Token() = default;
    };

public:
    using WandState = hmd::client::UsbCtlInterface::WandState;
    // Called on the worker thread, without the worker mutex held; state is set
    // for WandStreamEvent::State only.
    using WandStateListener = std::function<void(const WandKey& wand, WandStreamEvent event, const WandState* state)>;

    struct Options {
        // A wand silent for longer than this is reported lost.
        std::chrono::nanoseconds wandTimeout{std::chrono::milliseconds(200)};
        // Glasses that could not be opened are tried again after this.
        std::chrono::milliseconds reopenDelay{200};
    };

    static std::shared_ptr<CtlInterfaceModule> create() { return create(Options{}); }
    static std::shared_ptr<CtlInterfaceModule> create(Options options);
    CtlInterfaceModule(Token, Options options);
    ~CtlInterfaceModule() override;
    CtlInterfaceModule(const CtlInterfaceModule&) = delete;
    CtlInterfaceModule& operator=(const CtlInterfaceModule&) = delete;

    // ---- ServiceModule ----
    std::string name() const override { return "CtlInterfaceModule"; }
    std::vector<std::uint16_t> requestIds() const override;
    core::Result<> init(const ModuleContext& context) override;
    core::Result<> terminate() override;
    core::Result<> initialSettings(utils::persistent_storage::PersistentStorage& store) override;
    core::Result<std::uint16_t> getBroadcast(OutBuffer& out) override;
    core::Result<> handleRequest(const ClientInfo& client, const proto::ProtocolVersion& version, std::uint8_t flags,
                                 std::uint16_t requestId, InBuffer request, OutBuffer& reply) override;
    void onClientEvent(const ClientInfo& client, const ClientEvent& event) override;
    void onDeviceEvent(const usb::UsbDeviceId& device, const DeviceEvent& event) override;

    // ---- CTL locks ----
    // A serial whose glasses never connected since the start takes at most
    // ClientLimits::unknownSerialsPerConnection locks per connection; past
    // them the answer is Overflow.
    proto::ServiceErrorCodes lockCtlInterface(const ClientInfo& client, const std::string& serial);
    proto::ServiceErrorCodes unlockCtlInterface(const ClientInfo& client, const std::string& serial);
    bool holdsCtlLock(const ClientInfo& client, const std::string& serial);
    core::Result<> releaseClientLocks(const ClientInfo& client);

    // ---- wand lists and mapped wand IDs ----
    core::Result<> getWands0(const std::string& serial, OutBuffer& out);
    core::Result<> getWands1(const std::string& serial, OutBuffer& out);
    // The wands the glasses list now. Glasses that are not running (gone, or
    // waiting in their bootloader) are DeviceNotFound, their ordinary answer
    // and not logged; any other failure is logged here.
    core::Result<std::vector<hmd::usb::proto::ctl::WandDescription>> readWandDescriptions(const std::string& serial);
    template <typename Packet>
    core::Result<> encodeWands(const std::string& serial,
                               const std::vector<hmd::usb::proto::ctl::WandDescription>& descriptions, Packet& packet);
    core::Result<> readAvailableWandFirmwareVersion(proto::FirmwareVersion& version);
    core::Result<std::uint8_t> mappedIdForSessionId(const std::string& serial, std::uint32_t sessionId);
    core::Result<std::uint32_t> sessionIdForHandle(const std::string& serial, std::uint8_t handle);
    core::Result<std::uint8_t> handleForSessionId(const std::string& serial, std::uint32_t sessionId);

    // ---- wand pairing (pairing.cpp) ----
    // Each writes a WandPairingReply0Packet; glasses without an open interface
    // give DeviceNotFound.
    core::Result<> beginWandPairing(const ClientInfo& client, const std::string& serial, OutBuffer& out);
    core::Result<> finishWandPairing(const ClientInfo& client, const std::string& serial, OutBuffer& out);
    core::Result<> cancelWandPairing(const ClientInfo& client, const std::string& serial, OutBuffer& out);
    core::Result<hmd::usb::proto::ctl::PairingMode> applyPairingMode(hmd::client::UsbCtlInterface& ctl,
                                                                     std::string_view mode, std::string_view key);

    // ---- wand firmware (wand_flash.cpp) ----
    // Writes a SimpleData0Packet with the outcome.
    core::Result<> flashWand(const ClientInfo& client, InBuffer request, OutBuffer& out);

    // ---- worker signals ----
    void onWandState(const std::string& serial, const WandState& state);
    void onAccessibilityFlagsChanged();
    void onEnhancedLoggingChanged();

    // The bootloader module's worker sets this while the boot configuration in
    // force selects firmware other than the built-in image.
    void setFirmwareOverridden(bool overridden) noexcept { firmwareOverridden_.exchange(overridden ? 1 : 0); }
    // Listeners of the wand events the worker raises; added before init.
    void addWandStateListener(WandStateListener listener) { wandStateListeners_.push_back(std::move(listener)); }

    // The open interface of these glasses; null when none is open. The caller's
    // reference keeps it alive while the worker drops it.
    std::shared_ptr<hmd::client::UsbCtlInterface> ctlInterface(const std::string& serial);
    // The configuration the glasses are to stream: the base configuration with
    // every client's switches ORed in and the text-log switch from the setting.
    hmd::sensors::recording::StreamConfig effectiveStreamConfig(const std::string& serial);
    bool enhancedLogging() const noexcept { return enhancedLogging_.load() != 0; }

    // ---- streams and device logs ----
    // Only for glasses that are or were connected since the start
    // (DeviceNotFound otherwise), and within the client's limits (reply
    // status 9 otherwise).
    core::Result<> subscribeSensorData(const ClientInfo& client, InBuffer request, OutBuffer& reply);
    core::Result<> subscribeWandStream(const ClientInfo& client, InBuffer request, OutBuffer& reply);
    core::Result<> setStreamConfig(const ClientInfo& client, InBuffer request, OutBuffer& reply);
    // The intake of the glasses' raw sensor data, on their bulk-read thread.
    void onSdrData(const std::string& serial, const std::uint8_t* data, std::size_t size);
    void flushSdr();
    void setEnhancedLogging(bool enabled);
    SensorDataPool::Counters sensorDataCounters() const { return sdrPool_.counters(); }

private:
    struct PendingWandEvent {
        WandKey wand;
        WandStreamEvent event;
        WandState state;
    };

    std::optional<std::string> pairingCode(const std::string& serial);
    template <typename Packet>
    core::Result<> getWands(const std::string& serial, OutBuffer& out);
    void workerLoop();
    core::Result<> syncCtlInterfaces(std::set<std::string, SerialLess> wanted);
    // Glasses dropped to be opened again keep their clients' stream enables.
    void dropInterface(const std::string& serial, bool reopening = false);
    void connectInterface(const std::string& serial, std::shared_ptr<hmd::client::UsbCtlInterface> ctl,
                          bool reopened);
    core::Result<> connectWandManager(const std::string& serial);
    core::Result<std::unique_ptr<hmd::client::UsbCtlInterface>> discoverInterface(const std::string& serial);
    void checkFirmware(const std::string& serial, hmd::client::UsbCtlInterface& ctl);
    void applyLoggingMode();
    bool anyInterfaceUnhealthy();
    void raise(std::atomic<std::uint8_t>& flag);
    bool eventPending() const;
    void sendWandState(const WandKey& wand, WandStreamEvent event, const WandState* state);
    std::uint64_t accessibilityFlagsFor(const WandKey& wand, std::uint32_t sessionId);
    core::Result<> subscribe(const ClientInfo& client, InBuffer request, StreamSubscribers& subscribers,
                             OutBuffer& reply);
    void stopWorker();
    // The serials of the glasses that arrived since the start.
    std::set<std::string, SerialLess> connectedSince();
    // Held across computing a pair of glasses' stream configuration and
    // sending it, so that the last configuration the glasses receive is the
    // one that every change made before it gives.
    std::mutex& streamConfigSendMutex(const std::string& serial);
    // The serial's combined configuration, to the glasses; the caller holds
    // the serial's send mutex.
    core::Result<> sendEffectiveStreamConfig(const std::string& serial, hmd::client::UsbCtlInterface& ctl);

    const Options options_;
    ClientLimits limits_;

    // Every table keyed by serial ignores letter case, as the glasses do.
    // Present glasses, the five event flags and the wand-state table: under workerMutex_.
    std::set<std::string, SerialLess> presentGlasses_;
    // Every serial of glasses that arrived since the start, running or in their
    // bootloader; bounded by the glasses that exist.
    std::set<std::string, SerialLess> connectedSince_;
    std::map<WandKey, utils::triple_buffer::TripleBuffer<WandState>, WandKeyLess> wandStates_;
    std::map<WandKey, std::int64_t, WandKeyLess> lastSeen_;
    // The worker's alone: each wand's packet numbers and accessibility options.
    std::map<WandKey, std::uint64_t, WandKeyLess> packetCounters_;
    std::map<WandKey, std::uint64_t, WandKeyLess> accessibilityFlags_;
    // The worker's alone: the device log of every open pair of glasses.
    std::map<std::string, std::shared_ptr<TextLogProcessor>, SerialLess> textLogProcessors_;

    SensorDataPool sdrPool_;
    // Serves the control pipes of subscribers that fall behind: sends what
    // they had no room for as they drain and takes in their give-backs. Made
    // by init; declared before the subscribers, so that it finishes the
    // closes of their pipes.
    std::shared_ptr<utils::pipe::ControlSender> streamSender_;
    StreamSubscribers sdrSubscribers_{
        {"Sensor-data stream", "SDR packet too large for pipe", "Failed to write SDR to pipe"}};
    StreamSubscribers wandSubscribers_{
        {"Wand-state stream", "Wand packet too large for pipe", "Failed to write wand report to pipe", true}};

    std::mutex ctlLocksMutex_;
    std::map<std::string, ClientInfo, SerialLess> ctlLocks_;
    std::map<std::string, std::string, SerialLess> pairingCodes_;
    WandUploads wandUploads_;

    std::atomic<std::uint8_t> enhancedLogging_{0};
    // Each client's stream switches per pair of glasses and the configuration
    // last asked for on each. Their own mutex, never held across a transfer;
    // the per-glasses send mutexes are taken before it.
    std::mutex streamConfigMutex_;
    std::map<std::string, std::map<ClientInfo, hmd::sensors::recording::StreamConfig>, SerialLess> streamEnables_;
    std::map<std::string, hmd::sensors::recording::StreamConfig, SerialLess> baseStreamConfigs_;
    std::map<std::string, std::unique_ptr<std::mutex>, SerialLess> streamConfigSends_;
    // The worker's alone: glasses dropped for a dead bulk loop while still
    // plugged in, whose clients' stream enables wait for the reopen.
    std::set<std::string, SerialLess> reopening_;

    // The tables request handlers share with the worker; held only for each
    // lookup or update, never across a USB transfer or an interface's destructor.
    std::mutex moduleDataMutex_;
    std::map<std::string, std::shared_ptr<hmd::client::UsbCtlInterface>, SerialLess> ctlInterfaces_;
    std::map<std::pair<std::string, std::uint8_t>, std::uint32_t, WandKeyLess> handleSessionCache_;
    std::map<std::string, MappedIdTable, SerialLess> mappedIdTables_;
    // The session IDs the glasses listed when their pairing began.
    std::map<std::string, std::set<std::uint32_t>, SerialLess> pairingSnapshots_;
    struct BuiltinWandVersion {
        proto::FirmwareVersion version;
        bool cached = false;
        std::atomic<bool> magicMissing{false};
    } builtinWandVersion_;

    std::mutex workerMutex_;
    std::condition_variable workerSignal_;
    std::atomic<std::uint8_t> devicesChanged_{0};
    std::atomic<std::uint8_t> wandStateChanged_{0};
    std::atomic<std::uint8_t> accessibilityChanged_{0};
    std::atomic<std::uint8_t> sensorDataPending_{0};
    std::atomic<std::uint8_t> loggingChanged_{0};

    ModuleContext context_;
    std::shared_ptr<utils::persistent_storage::PersistentStorage> settings_;
    utils::persistent_storage::Observer accessibilityObserver_;
    utils::persistent_storage::Observer enhancedLoggingObserver_;
    std::atomic<std::uint8_t> firmwareOverridden_{0};
    std::vector<WandStateListener> wandStateListeners_;
    std::thread worker_;
    std::atomic<std::uint8_t> stop_{0};
};

}  // namespace host::service
