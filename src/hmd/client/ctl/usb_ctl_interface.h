#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "hmd/client/ctl/stick_calibration.h"
#include "hmd/client/ctl/timing.h"
#include "hmd/client/ctl/wand_tracking.h"
#include "hmd/sensors/recording/records.h"
#include "hmd/sensors/recording/sensor_data_processor.h"
#include "hmd/sensors/recording/stream_config.h"
#include "hmd/tracking/records.h"
#include "hmd/usb/proto/ctl/proto.h"
#include "utils/triple_buffer/triple_buffer.h"
#include "utils/usb/os_bulk_interface.h"
#include "utils/version.h"

namespace hmd::client {

// Argument of the pairing request. Only `mode` and `key` are read.
struct PairingSetting {
    std::uint8_t mode = 0;  // a usb::proto::ctl::PairingMode
    std::uint8_t keyLength = 0;
    std::array<char, 6> key{};
};

// The service's client of the control interface of one pair of running
// glasses: blocking control requests, the bulk-read thread that turns the
// glasses' packets into callbacks and wand states, and the thread that
// exchanges the device time once a second. Both threads live as long as the
// object. Large (its receive buffers), so it lives on the heap.
class UsbCtlInterface {
public:
    struct WandState {
        std::uint8_t wandHandle = 0;
        std::uint64_t reportValue = 0;
        std::array<bool, 8> buttons{};
        float stickX = 0;
        float stickY = 0;
        float trigger = 0;
        // All zero when poseValid is false.
        tracking::WandPose pose;
        bool poseValid = false;
    };

    using DataCallback = std::function<void(const std::uint8_t* data, std::size_t size)>;
    using WandStateCallback = std::function<void(const WandState&)>;

    struct Options {
        // Null: the glasses' own multi-wand tracker, created empty.
        std::unique_ptr<WandTracking> tracker;
        // Null: the steady clock and real sleeps.
        std::shared_ptr<CtlTiming> timing;
    };

    static constexpr std::size_t kBulkReceives = 16;
    static constexpr std::uint32_t kBulkBufferSize = 0x40000;

    // Takes the opened and claimed interface and starts both threads.
    static core::Result<std::unique_ptr<UsbCtlInterface>> create(::usb::OsBulkInterface usb, Options options = {});
    // Must not run on a callback (the bulk thread).
    ~UsbCtlInterface();
    UsbCtlInterface(const UsbCtlInterface&) = delete;
    UsbCtlInterface& operator=(const UsbCtlInterface&) = delete;

    [[nodiscard]] core::Result<utils::Version> sendGetFirmwareVersion();
    [[nodiscard]] core::Result<std::vector<usb::proto::ctl::WandDescription>> sendGetWandDescriptions();
    [[nodiscard]] core::Result<> sendRebootToBootloader();
    [[nodiscard]] core::Result<> sendSetPairingMode(PairingSetting setting);
    [[nodiscard]] core::Result<> sendSetWandSecret(std::uint8_t wandHandle, const std::uint8_t* secret,
                                                   std::size_t length);
    [[nodiscard]] core::Result<> sendSetWandLedsMode(std::uint8_t wandHandle, std::uint8_t ledMode);
    [[nodiscard]] core::Result<> sendSensorDataControl(const sensors::recording::StreamConfig& config);
    [[nodiscard]] core::Result<> sendWandFirmware(std::uint8_t wandHandle, const std::uint8_t* image,
                                                  std::uint64_t size);

    // Each setter is the one writer of its callback: one thread at a time. A
    // callable takes effect from the next packet of its kind; callbacks run on
    // the bulk thread, in packet order, and the data they get are valid only
    // during the call.
    void setSensorDataCallback(DataCallback callback);
    void setLogDataCallback(DataCallback callback);
    void setWandStateCallback(WandStateCallback callback);
    // A sensor processor without a log processor takes the log packets too.
    void setSensorDataProcessors(std::shared_ptr<sensors::recording::SensorDataProcessor> sensorProcessor,
                                 std::shared_ptr<sensors::recording::SensorDataProcessor> logProcessor);

    // False once the bulk loop has ended for any reason other than a stop: the
    // glasses' streams have stopped and the owner should reopen them.
    bool bulkReadsHealthy() const noexcept { return bulkReadsHealthy_.load(); }

private:
    struct StatusPoll;

    UsbCtlInterface(::usb::OsBulkInterface usb, Options options);

    core::Result<const sensors::recording::schema::StatusRecord*> readStatus(
        usb::proto::ctl::ControlInRequest request, std::array<std::uint8_t, usb::proto::ctl::kControlReplySize>& buffer);
    core::Result<> pollStatus(const StatusPoll& poll);
    core::Result<> setWandLedPattern(std::uint8_t wandHandle, std::uint8_t ledMode);

    void bulkReadLoop();
    core::Result<> runBulkReads();
    core::Result<> handleBulkPacket(const std::uint8_t* buffer, std::size_t length);
    core::Result<> handleWandReport(const std::uint8_t* buffer, std::size_t length);
    core::Result<> handleWandBlobs(const std::uint8_t* buffer, std::size_t length);
    core::Result<> resubmitRead(std::size_t index);
    void cancelTransfers();

    void clockSyncLoop();

    ::usb::OsBulkInterface usb_;
    std::array<::usb::TransferToken, kBulkReceives> transferTokens_;
    struct alignas(16) BulkBuffer {
        std::uint8_t bytes[kBulkBufferSize];
    };
    std::array<BulkBuffer, kBulkReceives> bulkBuffers_;
    std::size_t currentBuffer_ = 0;
    std::unique_ptr<WandTracking> tracker_;
    std::shared_ptr<CtlTiming> timing_;
    std::map<std::uint8_t, StickCalibration> stickCalibrations_;
    std::mutex waitMutex_;
    std::condition_variable stopSignal_;
    std::jthread clockThread_;
    utils::triple_buffer::TripleBuffer<DataCallback> sensorDataCallback_;
    utils::triple_buffer::TripleBuffer<DataCallback> logDataCallback_;
    utils::triple_buffer::TripleBuffer<WandStateCallback> wandStateCallback_;
    std::atomic<bool> bulkReadsHealthy_{true};
    std::atomic<bool> stopRequested_{false};
    std::jthread bulkThread_;
};

}  // namespace hmd::client
