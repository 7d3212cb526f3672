#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "hmd/sensors/recording/stream_config.h"
#include "hmd/usb/proto/ctl/proto.h"
#include "sim/ctl/glasses_codec.h"
#include "sim/usb/bus.h"
#include "sim/usb/devices.h"

// Running glasses on the simulated bus: the device side of every control
// request and a bulk IN stream of one packet per transfer. Requests go to the
// control interface (wIndex 0) with wValue 0; the glasses stall others.
namespace sim::running {

namespace proto = hmd::usb::proto::ctl;

// One reply to a status poll. A status of nullopt gives a table without the
// field; `length` cuts the reply short.
struct StatusReply {
    std::optional<std::uint8_t> status;
    std::size_t length = SIZE_MAX;
};

struct FirmwareChunk {
    std::uint8_t wandHandle = 0;
    std::uint32_t flags = 0;
    std::uint32_t length = 0;
};

class RunningGlasses : public sim::usb::SimDevice {
public:
    static constexpr std::uint8_t kBulkIn = 0x81;

    explicit RunningGlasses(std::string serial);

    // Script; may be changed at any time.
    void setDeviceTime(std::uint64_t ns);
    // The device time read at every request instead; runs with the bus lock held.
    void setDeviceClock(std::function<std::uint64_t()> clock);
    // Bytes of the device-time reply actually sent.
    void setDeviceTimeReplyLength(std::size_t length);
    void setWands(std::vector<proto::WandDescription> wands);
    void setFirmwareVersion(std::uint8_t status, std::optional<sim::ctl::FirmwareVersionStrings> version);
    // Replies to the status request, in order; once they are used up the
    // operation reports done. A failed upload (chunk flags out of order)
    // reports failed instead.
    void scriptStatus(proto::ControlInRequest request, std::vector<StatusReply> replies);
    // Fails the control request, by (direction bit | bRequest): 0x80|1 is
    // GetDeviceTime0. No error: the request is answered again.
    void failRequest(std::uint8_t key, std::error_code error);
    void setBootloaderScript(sim::usb::BootloaderScript script);

    // What the glasses received.
    int requestCount(std::uint8_t key) const;
    std::optional<proto::SetPairingMode0Payload> pairing() const;
    std::optional<proto::SetWandSecret0Payload> secret() const;
    std::vector<proto::SetWandLedsMode0Packet> ledModes() const;
    std::optional<hmd::sensors::recording::StreamConfig> streamConfig() const;
    std::vector<FirmwareChunk> firmwareChunks() const;
    // The image of the last upload whose chunk flags were in order.
    std::vector<std::uint8_t> firmwareImage() const;
    bool firmwareFlagsOk() const;

    // Bulk stream. Packets wait in order until a receive takes them.
    void queuePacket(std::vector<std::uint8_t> packet);
    // A text-log record, only while the sensor-data control has the log stream on.
    void queueLog(std::string_view text, std::uint32_t value = 0);
    std::size_t queuedPackets() const;
    // Drops the packets no receive has taken, as unplugging would.
    void discardQueuedPackets();
    // Hands queued packets to pending receives, one per receive, oldest first.
    void deliver(sim::usb::SimBus& bus);

protected:
    core::Result<std::uint32_t> handleControl(const ::usb::ControlSetup& setup, std::uint8_t* data) override;

private:
    core::Result<std::uint32_t> controlIn(const ::usb::ControlSetup& setup, std::uint8_t* data);
    core::Result<std::uint32_t> controlOut(const ::usb::ControlSetup& setup, const std::uint8_t* data);
    void takeChunk(const proto::FirmwareUpdateChunk0Payload& chunk);

    mutable std::mutex mutex_;
    std::uint64_t deviceTimeNs_ = 0;
    std::function<std::uint64_t()> deviceClock_;
    std::size_t deviceTimeReplyLength_ = 8;
    std::vector<proto::WandDescription> wands_;
    std::uint8_t firmwareStatus_ = 0;
    std::optional<sim::ctl::FirmwareVersionStrings> firmwareVersion_;
    std::map<std::uint8_t, std::deque<StatusReply>> statusScripts_;
    std::map<std::uint8_t, std::error_code> failing_;
    std::map<std::uint8_t, int> requestCounts_;
    sim::usb::BootloaderScript bootloader_;
    std::optional<proto::SetPairingMode0Payload> pairing_;
    std::optional<proto::SetWandSecret0Payload> secret_;
    std::vector<proto::SetWandLedsMode0Packet> ledModes_;
    std::optional<hmd::sensors::recording::StreamConfig> streamConfig_;
    std::vector<FirmwareChunk> chunks_;
    std::vector<std::uint8_t> upload_;
    std::vector<std::uint8_t> image_;
    bool uploading_ = false;
    bool flagsOk_ = true;
    std::deque<std::vector<std::uint8_t>> packets_;
};

// The bulk packets of a record built by the glasses' codec.
std::vector<std::uint8_t> wandReportPacket(const proto::WandReport0Packet& report);
std::vector<std::uint8_t> wandBlobsPacket(const proto::WandBlobs0Packet& frame);
std::vector<std::uint8_t> sensorDataPacket(std::span<const std::uint8_t> record);

}  // namespace sim::running
