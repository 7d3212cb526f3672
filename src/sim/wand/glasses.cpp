/*
 * Merges simulated wands and a camera into one stream of bulk packets in order of arrival. Each
 * call to SyntheticGlasses::next compares the wands' pending reports with the camera's next frame,
 * advances only the source that comes first and returns its packet, which encodeBulkPacket can
 * turn into bytes. A wand's IMU samples and the LEDs shown to the camera come from the same
 * motion, so both kinds of packet describe one movement.
 */
#include "sim/wand/glasses.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <stdexcept>
#include <type_traits>

#include "sim/ctl/glasses_codec.h"

namespace sim::wand {

SyntheticWandConfig restThenMove(std::uint8_t handle, std::uint32_t pcbRevision, double lateral, double phase,
                                 std::int64_t firstSampleNs, std::int64_t motionStartNs, std::uint64_t imuSeed) {
    SyntheticWandConfig c;
    c.handle = handle;
    c.pcbRevision = pcbRevision;
    // defaultPath replaces the whole motion, as realisticImu does the IMU configuration below, so
    // the single fields must be set after these calls.
    c.motion = defaultPath(lateral, phase);
    c.motion.motionStartNs = motionStartNs;
    // The tilt of 0.6 rad about x is given as wand to world; the conjugate makes it world to wand,
    // as the motion expects.
    c.motion.restOrientation = Eigen::Quaterniond(Eigen::AngleAxisd(0.6, Eigen::Vector3d::UnitX())).conjugate();
    c.imu = realisticImu(imuSeed);
    c.imu.firstSampleNs = firstSampleNs;
    return c;
}

SyntheticWand::SyntheticWand(const SyntheticWandConfig& config)
    : config_(config),
      layout_(hmd::tracking::ledLayoutForPcbRevision(config.pcbRevision)),
      motion_(config.motion),
      imu_(motion_, config.imu,
           ImuScales{hmd::tracking::kGyroScale,
                     hmd::tracking::accelScaleForFirmware(config.firmwareMajor, config.firmwareMinor)}) {
    // Zero must be refused as well as too many: nextReportTimeNs looks samplesPerReport - 1
    // samples ahead, which would be -1.
    if (config.samplesPerReport < 1 || config.samplesPerReport > proto::kWandReportSamples)
        throw std::invalid_argument("a wand report carries 1 to 4 samples");
}

proto::WandDescription SyntheticWand::description() const {
    proto::WandDescription d;
    d.handle = config_.handle;
    d.major = config_.firmwareMajor;
    d.minor = config_.firmwareMinor;
    d.pcbRevision = config_.pcbRevision;
    // Padded to three digits, enough for an 8-bit handle: handle 4 becomes SIMWAND004.
    std::snprintf(d.serial.data(), d.serial.size(), "SIMWAND%03u", static_cast<unsigned>(config_.handle));
    return d;
}

hmd::tracking::WandPose SyntheticWand::truePose(std::int64_t timeNs) const { return wandPose(motion_.at(timeNs)); }

static_vector<LedPoint, hmd::tracking::kWandLedCount> SyntheticWand::leds(std::int64_t timeNs) const {
    std::uint32_t shown = layout_.ledMask;
    // A span is half open: its LEDs are hidden at fromNs and visible again at untilNs. Overlapping
    // spans add up.
    for (const HiddenSpan& span : config_.hidden)
        if (span.fromNs <= timeNs && timeNs < span.untilNs) shown &= ~span.leds;

    const WandMotion m = motion_.at(timeNs);
    const Eigen::Quaterniond wandToWorld = m.orientation.conjugate();
    const Eigen::Vector3d axis = wandToWorld * Eigen::Vector3d::UnitZ();
    // The tip LED is the highest one in the board's own mask, not in shown, so hiding it does not
    // promote another. With LEDs 0, 1, 3, 5 and 6 the mask is 0x6B, which has 25 leading zeros,
    // and 31 - 25 = 6.
    const int tipLed = 31 - std::countl_zero(layout_.ledMask & ((1u << hmd::tracking::kWandLedCount) - 1));
    static_vector<LedPoint, hmd::tracking::kWandLedCount> points;
    for (std::uint8_t i = 0; i < hmd::tracking::kWandLedCount; ++i) {
        if (!(shown & (1u << i))) continue;
        const Eigen::Vector3d model(0.0, 0.0, static_cast<double>(layout_.ledOffsets[i]));
        points.push_back({config_.handle, i, m.position + wandToWorld * model, axis, i == tipLed});
    }
    return points;
}

proto::WandReport0Packet SyntheticWand::nextReport() {
    reportCount_ = config_.samplesPerReport;
    // The samples are drawn oldest first, the order packWandReport takes, and stay stored until
    // the next report overwrites them.
    for (std::size_t i = 0; i < reportCount_; ++i) reportSamples_[i] = imu_.next();
    return packWandReport(config_.handle, lastReportSamples());
}

void SyntheticWand::setFirmwareVersion(std::uint8_t major, std::uint8_t minor) {
    config_.firmwareMajor = major;
    config_.firmwareMinor = minor;
    // The accelerometer scale depends on the firmware version, so it has to change together with
    // the version that description gives.
    imu_.setScales({hmd::tracking::kGyroScale, hmd::tracking::accelScaleForFirmware(major, minor)});
}

std::int64_t SyntheticWand::nextReportTimeNs() const {
    // A report is due when its last sample is: with 4 samples, three after the next one.
    return imu_.nextTimeNs(static_cast<std::int64_t>(config_.samplesPerReport) - 1);
}

proto::WandReport0Packet packWandReport(std::uint8_t wandHandle, std::span<const SimulatedImuSample> oldestFirst) {
    if (oldestFirst.size() > proto::kWandReportSamples) throw std::invalid_argument("a wand report carries 4 samples");
    proto::WandReport0Packet p;
    p.wandHandle = wandHandle;
    for (std::size_t i = 0; i < oldestFirst.size(); ++i) {
        // The packet lists the newest sample first, so the index runs backwards: of 4 samples,
        // slot 0 takes sample 3 and slot 3 takes sample 0.
        const SimulatedImuSample& s = oldestFirst[oldestFirst.size() - 1 - i];
        p.sampleTimeNs[i] = static_cast<std::uint64_t>(s.timestampNs);
        p.gyro[i] = s.rawGyro;
        p.accel[i] = s.rawAccel;
    }
    return p;
}

proto::WandBlobs0Packet packBlobFrame(const BlobFrame& frame) {
    proto::WandBlobs0Packet p;
    p.frameTimeNs = frame.timeNs;
    p.orientation = {frame.cameraOrientation.x(), frame.cameraOrientation.y(), frame.cameraOrientation.z(),
                     frame.cameraOrientation.w()};
    p.position = {frame.cameraPosition.x(), frame.cameraPosition.y(), frame.cameraPosition.z()};
    p.count = frame.blobs.size();
    // Only centroids go into the packet. Which LED made a blob, or that it is clutter, stays in
    // the BlobFrame.
    for (std::size_t j = 0; j < frame.blobs.size(); ++j) p.centroids[j] = frame.blobs[j].centroid;
    return p;
}

core::Result<std::vector<std::uint8_t>> encodeBulkPacket(const BulkPacket& packet) {
    // Room for a blob packet with every slot filled; the buffer is cut to the encoded length at
    // the end.
    std::vector<std::uint8_t> bytes(proto::kWandBlobs0HeaderSize + proto::kMaxBlobs * proto::kBlobCentroidSize);
    const core::Result<std::size_t> n = std::visit(
        [&](const auto& record) -> core::Result<std::size_t> {
            if constexpr (std::is_same_v<std::decay_t<decltype(record)>, proto::WandReport0Packet>)
                return sim::ctl::encodeWandReport0(bytes.data(), bytes.size(), record);
            else
                return sim::ctl::encodeWandBlobs0(bytes.data(), bytes.size(), record);
        },
        packet.record);
    if (!n) return n.error();
    bytes.resize(*n);
    return bytes;
}

SyntheticGlasses::SyntheticGlasses(const GlassesConfig& config, const std::vector<SyntheticWandConfig>& wands)
    : config_(config), camera_(config.camera) {
    for (const SyntheticWandConfig& w : wands) addWand(w);
}

void SyntheticGlasses::addWand(const SyntheticWandConfig& w) {
    // next sizes its LED list for this many wands, so the limit also keeps that list from
    // overflowing.
    if (wands_.size() >= proto::kMaxWandDescriptions) throw std::invalid_argument("glasses describe at most 8 wands");
    if (std::any_of(wands_.begin(), wands_.end(), [&](const SyntheticWand& o) { return o.handle() == w.handle; }))
        throw std::invalid_argument("wand handles must be distinct");
    wands_.emplace_back(w);
}

proto::GetWandDescriptions0Packet SyntheticGlasses::descriptions() const {
    proto::GetWandDescriptions0Packet p;
    for (const SyntheticWand& w : wands_) p.descriptions.push_back(w.description());
    return p;
}

SyntheticWand& SyntheticGlasses::wand(std::uint8_t handle) {
    for (SyntheticWand& w : wands_)
        if (w.handle() == handle) return w;
    throw std::out_of_range("no synthetic wand with that handle");
}

BulkPacket SyntheticGlasses::next() {
    SyntheticWand* reporting = nullptr;
    std::int64_t reportArrival = 0;
    for (SyntheticWand& w : wands_) {
        const std::int64_t arrival = w.nextReportTimeNs() + config_.reportLatencyNs;
        // The strict comparison lets the wand added first win when two reports arrive together.
        if (!reporting || arrival < reportArrival) {
            reporting = &w;
            reportArrival = arrival;
        }
    }
    const std::int64_t frameTime = camera_.nextFrameTimeNs();
    const std::int64_t frameArrival = frameTime + config_.frameLatencyNs;
    // A report goes before a frame that arrives at the same time. Without wands reporting stays
    // null and the stream is frames only.
    if (reporting && reportArrival <= frameArrival) return {reportArrival, reporting->nextReport()};

    static_vector<LedPoint, proto::kMaxWandDescriptions * hmd::tracking::kWandLedCount> leds;
    // LEDs are placed at the time the frame was taken, not at its later arrival.
    for (const SyntheticWand& w : wands_)
        for (const LedPoint& p : w.leds(frameTime)) leds.push_back(p);
    // Kept whole because the packet drops the origin of each blob.
    lastFrame_ = camera_.render(frameTime, leds);
    camera_.advance();
    return {frameArrival, packBlobFrame(lastFrame_)};
}

}  // namespace sim::wand
