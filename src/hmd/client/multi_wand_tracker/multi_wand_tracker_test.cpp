/*
 * Checks how the tracker turns wand descriptions, IMU reports and blob frames into records,
 * samples and poses. A wand becomes known through updateWands, so that call comes before any
 * packet is fed; processWandReport then stores samples and may give a pose, and processBlobFrame
 * takes in the blobs. The short tests use hand-made input and look into the record that find
 * returns. The two long ones replay packets of simulated glasses in arrival order: one checks the
 * tracker's own state, the other compares poses with the true motion.
 */
#include "hmd/client/multi_wand_tracker/multi_wand_tracker.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "sim/wand/glasses.h"

namespace hmd::client {
namespace {

namespace proto = usb::proto::ctl;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Two-argument calls describe a wand of version 2.0. The version changes the units: with board
// revision 3 the tests expect an accelerometer scale of 0.0011971 for version 1.0 and 0.0047884,
// four times as much, for 2.0.
proto::WandDescription description(std::uint8_t handle, std::uint32_t pcb, std::uint8_t major = 2,
                                   std::uint8_t minor = 0) {
    proto::WandDescription d;
    d.handle = handle;
    d.pcbRevision = pcb;
    d.major = major;
    d.minor = minor;
    return d;
}

// The callback captures this, so the recorder has to outlive its use; a temporary Recorder{} in
// the argument list lives until updateWands has returned. Handle and mode are widened to unsigned
// so that a failed comparison prints them as numbers.
struct Recorder {
    std::vector<std::pair<unsigned, unsigned>> calls;
    LedPatternSetter setter() {
        return [this](std::uint8_t h, std::uint8_t mode) {
            calls.emplace_back(h, mode);
            return core::Result<>{};
        };
    }
};

// Glasses with wand 1, PCB revision 3.
struct OneWand {
    OneWand() {
        const proto::WandDescription d[] = {description(1, 3)};
        tracker.updateWands(d, Recorder{}.setter());
    }
    MultiWandTracker tracker;
};

// Points have to come through unaltered, hence the exact comparison: a merge keeps the first point
// and does not average. A gap of 0.0005 merges while 0.001 and 0.002 do not; the 0.001 case starts
// at 0 so that the difference is exact. Order is by x, then y, and one non-finite coordinate is
// enough to drop a point.
TEST(PrepareCentroids, DropsNonFiniteSortsAndMergesNearDuplicates) {
    const struct {
        std::vector<proto::BlobCentroid> in;
        std::vector<std::array<float, 2>> out;
    } cases[] = {
        {{{0.5f, 0.5f}, {0.5005f, 0.5f}}, {{0.5f, 0.5f}}},
        {{{0.5f, 0.5f}, {0.502f, 0.5f}}, {{0.5f, 0.5f}, {0.502f, 0.5f}}},
        {{{0.0f, 0.0f}, {0.001f, 0.0f}}, {{0.0f, 0.0f}, {0.001f, 0.0f}}},
        {{{0.3f, 0.1f}, {0.1f, 0.2f}, {0.1f, 0.1f}}, {{0.1f, 0.1f}, {0.1f, 0.2f}, {0.3f, 0.1f}}},
        {{{0.3f, kNaN}, {kNaN, 0.1f}, {0.2f, 0.1f}, {INFINITY, 0.0f}}, {{0.2f, 0.1f}}},
    };
    for (const auto& c : cases) {
        PreparedCentroids points;
        prepareCentroids(c.in, points);
        ASSERT_EQ(points.size(), c.out.size());
        for (std::size_t i = 0; i < points.size(); ++i) {
            EXPECT_EQ(points[i].x, c.out[i][0]);
            EXPECT_EQ(points[i].y, c.out[i][1]);
        }
    }
}

TEST(MultiWandTracker, UpdateWandsCreatesRemovesAndTellsNewWandsTheirPattern) {
    MultiWandTracker tracker;
    Recorder r;
    const proto::WandDescription first[] = {description(1, 2), description(2, 3, 1, 0)};
    tracker.updateWands(first, r.setter());
    EXPECT_EQ(r.calls, (std::vector<std::pair<unsigned, unsigned>>{{1, 31}, {2, 43}}));
    ASSERT_NE(tracker.find(2), nullptr);
    EXPECT_EQ(tracker.find(1)->tracker.config().ledMask, 0x7Bu);
    EXPECT_EQ(tracker.find(2)->tracker.config().ledMask, 0x6Bu);
    EXPECT_FLOAT_EQ(tracker.find(1)->accelScale, 0.0047884034f);
    EXPECT_FLOAT_EQ(tracker.find(2)->accelScale, 0.0011971008f);

    // The same list again must cause no setter call, so the count stays at two.
    tracker.updateWands(first, r.setter());
    EXPECT_EQ(r.calls.size(), 2u);
    // The list is the full set of wands, not an addition: a handle missing from it loses its
    // record.
    const proto::WandDescription without2[] = {description(1, 2)};
    tracker.updateWands(without2, r.setter());
    EXPECT_EQ(tracker.find(2), nullptr);
    tracker.updateWands(first, r.setter());
    EXPECT_EQ(r.calls.back(), (std::pair<unsigned, unsigned>{2, 43}));
    EXPECT_EQ(tracker.size(), 2u);
}

// The wand has to be known even when its pattern could not be set, or its reports would give no
// pose, as for any unknown handle.
TEST(MultiWandTracker, SetterFailureStillCreatesTheRecord) {
    MultiWandTracker tracker;
    const proto::WandDescription d[] = {description(4, 3)};
    tracker.updateWands(d, [](std::uint8_t, std::uint8_t) { return core::Result<>{std::errc::timed_out}; });
    EXPECT_NE(tracker.find(4), nullptr);
}

TEST(MultiWandTracker, ReportsConvertTheFilledSlotsOldestFirst) {
    OneWand w;
    MultiWandTracker& tracker = w.tracker;
    proto::WandReport0Packet report;
    report.wandHandle = 1;
    // Slots run from newest to oldest and a time of 0 marks an empty one. Slot 1 at 1 ms therefore
    // becomes ring[0] and slot 0 at 2 ms becomes ring[1], which is why accel[1] is looked for in
    // the first sample and gyro[0] in the second.
    report.sampleTimeNs = {2'000'000, 1'000'000, 0, 0};
    report.gyro[0] = {32767, 0, 0};
    report.accel[1] = {0, 0, 2048};
    const auto pose = tracker.processWandReport(report);
    ASSERT_TRUE(pose.hasValue());
    EXPECT_FALSE(pose->has_value());  // no filter state yet
    const auto& ring = tracker.find(1)->tracker.imuSamples();
    ASSERT_EQ(ring.size(), 2u);
    EXPECT_EQ(ring[0].timestampNs, 1'000'000);
    EXPECT_FLOAT_EQ(ring[0].accel.z(), 2048 * 0.0047884034f);
    EXPECT_FLOAT_EQ(ring[1].gyro.x(), 34.905518f);

    // A report from an unknown handle is no error: the call succeeds with an empty pose.
    report.wandHandle = 9;
    const auto none = tracker.processWandReport(report);
    ASSERT_TRUE(none.hasValue());
    EXPECT_FALSE(none->has_value());
}

TEST(MultiWandTracker, FrameWithANonFinitePoseIsSkipped) {
    OneWand w;
    MultiWandTracker& tracker = w.tracker;
    proto::WandReport0Packet report;
    report.wandHandle = 1;
    report.sampleTimeNs = {3'000'000, 2'000'000, 1'000'000, 0};
    ASSERT_TRUE(tracker.processWandReport(report).hasValue());
    proto::WandBlobs0Packet frame;
    // This time lies between the samples at 2 ms and 3 ms, so the ring can start at it only if the
    // samples were consumed up to the frame itself and not just to a neighbouring sample.
    frame.frameTimeNs = 2'500'000;
    frame.orientation = {0, 0, kNaN, 1};
    EXPECT_TRUE(tracker.processBlobFrame(frame).hasValue());
    // Not propagated: the ring still starts at the first sample.
    EXPECT_EQ(tracker.find(1)->tracker.imuSamples().front().timestampNs, 1'000'000);
    frame.orientation = {0, 0, 0, 1};
    EXPECT_TRUE(tracker.processBlobFrame(frame).hasValue());
    EXPECT_EQ(tracker.find(1)->tracker.imuSamples().front().timestampNs, 2'500'000);
}

// A tracked wand whose LEDs return just after the IMU has stopped carrying
// its lost track: the frame that ends the coast starts it again, with one fix
// of its blobs, not two.
TEST(MultiWandTracker, AWandLostByAFrameTakesOneStartUpFixFromIt) {
    constexpr std::int64_t kMs = 1'000'000;
    sim::wand::SyntheticWandConfig wand = sim::wand::restThenMove(1, 3, 0.0, 0.0, 1'000 * kMs, 1'400 * kMs, 5);
    // The frames run at 60 Hz from 1 s: the last update is the frame at 3 s,
    // the track is lost 167 ms later and coasts until the frame at 3.583 s,
    // the first with LEDs again.
    wand.hidden.push_back({3'001 * kMs, 3'580 * kMs});
    sim::wand::SyntheticGlasses glasses(sim::wand::GlassesConfig{}, {wand});
    MultiWandTracker tracker;
    // Kept in a named variable because updateWands gets a pointer into its array.
    const auto descriptions = glasses.descriptions();
    tracker.updateWands({descriptions.descriptions.data(), descriptions.descriptions.size()}, Recorder{}.setter());
    // The reference stays usable through the loop because the set of wands is not updated again.
    const tracking::WandTracker& t = tracker.find(1)->tracker;
    bool trackedAtHiding = false;
    for (;;) {
        const sim::wand::BulkPacket packet = glasses.next();
        // Bounds the loop, which otherwise ends only at the first frame after the LEDs return.
        ASSERT_LT(packet.arrivalNs, 3'700 * kMs) << "no start-up fix from the returning LEDs";
        if (const auto* report = std::get_if<proto::WandReport0Packet>(&packet.record)) {
            ASSERT_TRUE(tracker.processWandReport(*report).hasValue());
            continue;
        }
        const auto& frame = std::get<proto::WandBlobs0Packet>(packet.record);
        // Read before the frame is processed, so this is the state left by the packets before it.
        // It shows that there was a track to lose.
        if (frame.frameTimeNs == 3'000 * kMs) trackedAtHiding = !t.isLost();
        ASSERT_TRUE(tracker.processBlobFrame(frame).hasValue());
        if (frame.frameTimeNs <= 3'580 * kMs) continue;
        ASSERT_TRUE(trackedAtHiding);
        // One start-up fix does not make a track: the wand still counts as lost, but the coast is
        // over and the start-up has begun with a single record.
        ASSERT_TRUE(t.isLost());
        EXPECT_FALSE(t.coasting());
        EXPECT_EQ(t.bootstrap().records().size(), 1u);
        break;
    }
}

// Two wands of one layout resting at the same lean, turned apart about the
// vertical, start moving together: at rest nothing tells their chains apart
// but the foreshortening of a few centimetres of LEDs, so either may start on
// the other's. No valid pose of either may be another wand's, and both are
// found within the second and a half.
TEST(MultiWandTracker, WandsOfOneLayoutStartingTogetherGiveNoPoseOfEachOther) {
    constexpr std::int64_t kMs = 1'000'000;
    constexpr std::int64_t kStillEndNs = 1'400 * kMs;
    const struct {
        double azimuth;  // of the second wand's lean, rad
        std::uint64_t seed;
    } cases[] = {{0.8, 1},  {1.6, 2},  {2.4, 3}, {3.1, 4},  {-0.5, 5},  {-1.2, 6},
                 {-1.8, 7}, {-2.4, 8}, {0.3, 9}, {1.3, 10}, {2.0, 11}, {-3.0, 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE("azimuth " + std::to_string(c.azimuth) + ", seed " + std::to_string(c.seed));
        std::vector<sim::wand::SyntheticWandConfig> wands;
        for (std::uint8_t h = 1; h <= 2; ++h) {
            // The wands sit on opposite sides, at -0.1 and 0.1, and c.seed * 4 + h gives each wand
            // of each case its own seed: 5 and 6 for the first case, 9 and 10 for the second.
            auto w = sim::wand::restThenMove(h, 3, h == 1 ? -0.1 : 0.1, 1.3 * h + static_cast<double>(c.seed),
                                             1'000 * kMs, kStillEndNs, c.seed * 4 + h);
            // Both wands lean by the same 0.6 rad about a horizontal axis, and only the direction
            // of that axis differs. An azimuth of 1.6 turns the second axis from x to about
            // (-0.03, 1, 0).
            const Eigen::Vector3d axis(std::cos(h == 1 ? 0.0 : c.azimuth), std::sin(h == 1 ? 0.0 : c.azimuth), 0);
            w.motion.restOrientation = Eigen::Quaterniond(Eigen::AngleAxisd(0.6, axis)).conjugate();
            wands.push_back(w);
        }
        sim::wand::GlassesConfig config;
        config.camera.seed = c.seed;
        sim::wand::SyntheticGlasses glasses(config, wands);
        MultiWandTracker tracker;
        const auto descriptions = glasses.descriptions();
        tracker.updateWands({descriptions.descriptions.data(), descriptions.descriptions.size()},
                            Recorder{}.setter());
        // Keyed by handle. A new entry starts at 0, so the first error of a wand replaces it in
        // std::max.
        std::map<std::uint8_t, double> worstMm, worstDeg;
        std::map<std::uint8_t, std::int64_t> firstNs;
        for (;;) {
            const sim::wand::BulkPacket packet = glasses.next();
            if (packet.arrivalNs > kStillEndNs + 3'000 * kMs) break;
            if (const auto* frame = std::get_if<proto::WandBlobs0Packet>(&packet.record)) {
                ASSERT_TRUE(tracker.processBlobFrame(*frame).hasValue());
                continue;
            }
            const auto& report = std::get<proto::WandReport0Packet>(packet.record);
            const auto pose = tracker.processWandReport(report);
            ASSERT_TRUE(pose.hasValue());
            if (!pose->has_value()) continue;
            // Slot 0 holds the newest sample, so the pose is compared with the true motion at that
            // time and not at the packet's arrival.
            const auto t = static_cast<std::int64_t>(report.sampleTimeNs[0]);
            const tracking::WandPose truth = glasses.wand(report.wandHandle).truePose(t);
            const std::uint8_t h = report.wandHandle;
            if (!firstNs.contains(h)) firstNs[h] = t;
            const double mm = 1e3 * static_cast<double>((pose->value().position - truth.position).norm());
            // angularDistance gives radians and treats q and -q as the same rotation, so a flipped
            // sign is not counted as an error.
            const double deg = 180 / std::numbers::pi *
                               static_cast<double>(pose->value().orientation.angularDistance(truth.orientation));
            worstMm[h] = std::max(worstMm[h], mm);
            worstDeg[h] = std::max(worstDeg[h], deg);
        }
        for (std::uint8_t h = 1; h <= 2; ++h) {
            // Has to come before firstNs[h] is read: for a wand never found that would insert 0,
            // and 0 minus 1.4 s would pass the time limit.
            ASSERT_TRUE(firstNs.contains(h)) << "wand " << unsigned{h} << " never found";
            EXPECT_LE(firstNs[h] - kStillEndNs, 1'500 * kMs) << "wand " << unsigned{h};
            EXPECT_LE(worstMm[h], 30.0) << "wand " << unsigned{h};
            EXPECT_LE(worstDeg[h], 3.0) << "wand " << unsigned{h};
        }
    }
}

}  // namespace
}  // namespace hmd::client
