#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "core/result.h"
#include "hmd/tracking/records.h"
#include "hmd/tracking/wand_layout.h"
#include "hmd/usb/proto/ctl/proto.h"
#include "sim/wand/camera.h"
#include "sim/wand/imu.h"
#include "sim/wand/motion.h"
#include "utils/static_vector.h"

// Synthetic wands and the glasses that watch them: wand descriptions, wand
// reports of four IMU samples and blob frames, in the order the glasses send
// them, with the truth beside them.
namespace sim::wand {

namespace proto = hmd::usb::proto::ctl;

// LEDs (bit i: LED i) that are dark from fromNs until untilNs (exclusive).
struct HiddenSpan {
    std::int64_t fromNs = 0;
    std::int64_t untilNs = 0;
    std::uint32_t leds = 0x7F;
};

struct SyntheticWandConfig {
    std::uint8_t handle = 1;
    // Chooses the LED layout.
    std::uint32_t pcbRevision = 3;
    // Chooses the accelerometer's scale.
    std::uint8_t firmwareMajor = 2;
    std::uint8_t firmwareMinor = 0;
    MotionConfig motion = defaultPath();
    ImuConfig imu = realisticImu(1);
    std::vector<HiddenSpan> hidden;
    // IMU samples per wand report, 1 to 4; the other slots stay empty.
    std::size_t samplesPerReport = proto::kWandReportSamples;
};

// A wand that rests from firstSampleNs until motionStartNs and then follows
// defaultPath(lateral, phase), with realistic IMU errors drawn from imuSeed. It
// rests tilted 0.6 rad from upright: the pose solver cannot tell the roll of a
// wand within 16 degrees of vertical from gravity.
SyntheticWandConfig restThenMove(std::uint8_t handle, std::uint32_t pcbRevision, double lateral, double phase,
                                 std::int64_t firstSampleNs, std::int64_t motionStartNs, std::uint64_t imuSeed);

class SyntheticWand {
public:
    explicit SyntheticWand(const SyntheticWandConfig& config);

    std::uint8_t handle() const { return config_.handle; }
    const hmd::tracking::WandLedLayout& layout() const { return layout_; }
    const SyntheticWandConfig& config() const { return config_; }
    proto::WandDescription description() const;

    const MotionModel& motion() const { return motion_; }
    hmd::tracking::WandPose truePose(std::int64_t timeNs) const;

    // The LEDs that are lit in the wand's pattern and not hidden at that time.
    static_vector<LedPoint, hmd::tracking::kWandLedCount> leds(std::int64_t timeNs) const;

    // The next samplesPerReport IMU samples, packed; nextReportTimeNs is the time
    // of its newest sample.
    proto::WandReport0Packet nextReport();
    std::int64_t nextReportTimeNs() const;
    // The samples of the last report, oldest first.
    std::span<const SimulatedImuSample> lastReportSamples() const { return {reportSamples_.data(), reportCount_}; }

    ImuSimulator& imu() { return imu_; }
    // New firmware: the description reports it, and the accelerometer's range
    // follows it from the next sample.
    void setFirmwareVersion(std::uint8_t major, std::uint8_t minor);

private:
    SyntheticWandConfig config_;
    hmd::tracking::WandLedLayout layout_;
    MotionModel motion_;
    ImuSimulator imu_;
    std::array<SimulatedImuSample, proto::kWandReportSamples> reportSamples_{};
    std::size_t reportCount_ = 0;
};

// A report of up to four samples, given oldest first: the newest lands in slot
// 0, empty slots keep time stamp 0. More than four samples throw
// std::invalid_argument.
proto::WandReport0Packet packWandReport(std::uint8_t wandHandle, std::span<const SimulatedImuSample> oldestFirst);
proto::WandBlobs0Packet packBlobFrame(const BlobFrame& frame);

struct BulkPacket {
    // Device time at which the host receives it.
    std::int64_t arrivalNs = 0;
    std::variant<proto::WandReport0Packet, proto::WandBlobs0Packet> record;
};

// The packet's bytes as they come off the bulk IN pipe.
[[nodiscard]] core::Result<std::vector<std::uint8_t>> encodeBulkPacket(const BulkPacket& packet);

struct GlassesConfig {
    CameraConfig camera = realisticCamera(2);
    // A frame reaches the host this long after its exposure; it has to come
    // after the wand reports that cover its time, as with real glasses.
    std::int64_t frameLatencyNs = 10'000'000;
    // A report reaches the host this long after its newest sample.
    std::int64_t reportLatencyNs = 0;
};

class SyntheticGlasses {
public:
    // At most eight wands with distinct handles; otherwise std::invalid_argument.
    SyntheticGlasses(const GlassesConfig& config, const std::vector<SyntheticWandConfig>& wands);

    proto::GetWandDescriptions0Packet descriptions() const;
    // A wand that joins: its first sample must not come before the packets
    // already sent. The same limits as the constructor's.
    void addWand(const SyntheticWandConfig& wand);

    // The next packet in order of arrival. A report and a frame that arrive
    // together come report first.
    BulkPacket next();

    // std::out_of_range for a handle that is not there.
    SyntheticWand& wand(std::uint8_t handle);
    std::span<SyntheticWand> wands() { return wands_; }
    BlobCamera& camera() { return camera_; }
    // The last frame sent, with what made each blob.
    const BlobFrame& lastFrame() const { return lastFrame_; }

private:
    GlassesConfig config_;
    BlobCamera camera_;
    std::vector<SyntheticWand> wands_;
    BlobFrame lastFrame_;
};

}  // namespace sim::wand
