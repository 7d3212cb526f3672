/*
 * Pulls packets out of SyntheticGlasses one at a time with next() and checks their order, timing
 * and contents, some after a trip through encodeBulkPacket() and the decoders the service uses.
 * The expected values come from the simulator itself: lastReportSamples() and lastFrame() hold the
 * truth behind the latest report or frame only, so a test reads them before it asks for another
 * packet. The path test draws no packets and queries the motion directly, and the last test covers
 * configurations that must throw.
 */
#include "sim/wand/glasses.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "hmd/usb/proto/ctl/proto.h"
#include "sim/ctl/glasses_codec.h"

namespace sim::wand {
namespace {

using Eigen::Vector3d;
namespace tracking = hmd::tracking;

constexpr std::int64_t kMs = 1'000'000;

// The handle doubles as the phase of the path and the seed of the IMU errors, so wands with
// different handles move and err differently while every run repeats exactly.
SyntheticWandConfig wandConfig(std::uint8_t handle, std::uint32_t pcbRevision, double lateral) {
    SyntheticWandConfig c;
    c.handle = handle;
    c.pcbRevision = pcbRevision;
    c.motion = defaultPath(lateral, handle);
    c.imu = realisticImu(handle);
    return c;
}

// Handles 1 and 6 differ from the indices 0 and 1, so mixing up the two shows. The board revisions
// differ as well: revision 2 lights six LEDs, revision 3 five.
std::vector<SyntheticWandConfig> twoWands() { return {wandConfig(1, 2, -0.15), wandConfig(6, 3, 0.15)}; }

TEST(SyntheticGlasses, SendsReportsAndFramesInArrivalOrderFramesAfterTheirImuData) {
    SyntheticGlasses glasses(GlassesConfig{}, twoWands());
    std::map<std::uint8_t, std::int64_t> newestSample;
    std::int64_t lastArrival = 0;
    std::int64_t lastFrame = 0;
    int frames = 0;
    std::map<std::uint8_t, int> reports;
    // Everything up to 2 s: 250 reports per wand (newest samples 1.003 s,
    // 1.007 s, ...) and 60 frames.
    while (lastArrival < 2'100 * kMs) {
        const BulkPacket p = glasses.next();
        // Equal times are allowed because both wands sample on the same clock and reports have no
        // latency by default, so their reports arrive in pairs.
        EXPECT_GE(p.arrivalNs, lastArrival);
        lastArrival = p.arrivalNs;
        if (const auto* report = std::get_if<proto::WandReport0Packet>(&p.record)) {
            // Four consecutive samples, newest in slot 0, following on from the
            // wand's last report.
            for (std::size_t k = 0; k < 4; ++k)
                EXPECT_EQ(report->sampleTimeNs[k], report->sampleTimeNs[0] - k * kMs);
            const std::int64_t oldest = static_cast<std::int64_t>(report->sampleTimeNs[3]);
            // A wand's first report has no predecessor to follow on from.
            if (newestSample.count(report->wandHandle)) {
                EXPECT_EQ(oldest, newestSample[report->wandHandle] + kMs);
            }
            newestSample[report->wandHandle] = static_cast<std::int64_t>(report->sampleTimeNs[0]);
            if (newestSample[report->wandHandle] < 2'000 * kMs) ++reports[report->wandHandle];
        } else {
            const auto& frame = std::get<proto::WandBlobs0Packet>(p.record);
            // The first frame has no predecessor. A 60 Hz period is 16,666,666.67 ns, so
            // whole-nanosecond frame times are not evenly spaced and need the tolerance of 1.
            if (frames > 0) {
                EXPECT_NEAR(frame.frameTimeNs - lastFrame, 16'666'667, 1);
            }
            lastFrame = frame.frameTimeNs;
            // Counted by exposure, not arrival: a frame exposed just before 2 s arrives up to 10
            // ms later, which is why the loop runs on past 2 s.
            if (lastFrame < 2'000 * kMs) ++frames;
            // The tracker can only use a frame whose time its IMU samples reach.
            for (const auto& [handle, newest] : newestSample) EXPECT_GT(newest, frame.frameTimeNs) << int(handle);
        }
    }
    EXPECT_EQ(frames, 60);
    // The samples from 1.000 s to 1.999 s number 1000, four to a report; the 250th report ends at
    // 1.999 s.
    EXPECT_EQ(reports[1], 250);
    EXPECT_EQ(reports[6], 250);
}

TEST(SyntheticGlasses, DescribesItsWandsThroughTheCodec) {
    std::vector<SyntheticWandConfig> configs = twoWands();
    // Firmware 1.0 selects the 4 g scale checked below; the other wand keeps the default 2.0 and
    // its 16 g scale.
    configs[0].firmwareMajor = 1;
    configs[0].firmwareMinor = 0;
    SyntheticGlasses glasses(GlassesConfig{}, configs);

    std::vector<std::uint8_t> reply(proto::kControlReplySize);
    const auto n = sim::ctl::encodeGetWandDescriptions0Reply(reply.data(), reply.size(), glasses.descriptions());
    ASSERT_TRUE(n);
    proto::GetWandDescriptions0Packet decoded;
    ASSERT_TRUE(proto::decodeGetWandDescriptions0(reply.data(), *n, decoded));
    ASSERT_EQ(decoded.descriptions.size(), 2u);
    EXPECT_EQ(decoded.descriptions[0].handle, 1);
    EXPECT_EQ(decoded.descriptions[0].pcbRevision, 2u);
    EXPECT_EQ(decoded.descriptions[0].major, 1);
    EXPECT_EQ(decoded.descriptions[1].handle, 6);
    EXPECT_EQ(decoded.descriptions[1].pcbRevision, 3u);
    EXPECT_EQ(decoded.descriptions[1].serialText(), "SIMWAND006");

    // Each wand shows its revision's lit LEDs and scales its accelerometer by its
    // firmware.
    EXPECT_EQ(glasses.wand(1).leds(1).size(), 6u);
    EXPECT_EQ(glasses.wand(6).leds(1).size(), 5u);
    EXPECT_EQ(glasses.wand(1).imu().scales().accel, tracking::kAccelScale4g);
    EXPECT_EQ(glasses.wand(6).imu().scales().accel, tracking::kAccelScale16g);
    EXPECT_THROW(glasses.wand(2), std::out_of_range);
}

// Every packet survives the codec: what the service decodes is what was sent.
TEST(SyntheticGlasses, PacketsRoundTripThroughTheDecoders) {
    GlassesConfig config;
    config.camera.clutterBlobs = 3;
    SyntheticGlasses glasses(config, twoWands());
    int reports = 0, frames = 0;
    // Two wands send 500 reports a second beside 60 frames, so 200 packets cover about 0.36 s and
    // some 20 frames. The counts at the end confirm that both branches ran.
    for (int i = 0; i < 200; ++i) {
        const BulkPacket p = glasses.next();
        const auto bytes = encodeBulkPacket(p);
        ASSERT_TRUE(bytes);
        const auto type = proto::decodeBulkPacketType(bytes->data(), bytes->size());
        ASSERT_TRUE(type);
        if (const auto* report = std::get_if<proto::WandReport0Packet>(&p.record)) {
            ASSERT_EQ(*type, proto::BulkPacketType::WandReport0);
            proto::WandReport0Packet decoded;
            ASSERT_TRUE(proto::decodeWandReport0(bytes->data(), bytes->size(), decoded));
            EXPECT_EQ(decoded, *report);
            // The counts read back, as the tracker scales them, within half a
            // step of what the sensor measured.
            const SyntheticWand& wand = glasses.wand(decoded.wandHandle);
            // The span points into the wand's own sample array, so it has to be compared before
            // that wand's next report.
            const auto samples = glasses.wand(decoded.wandHandle).lastReportSamples();
            ASSERT_EQ(samples.size(), 4u);
            for (std::size_t k = 0; k < 4; ++k) {
                // The samples run oldest first and the slots newest first: slot 0 pairs with
                // samples[3].
                const SimulatedImuSample& s = samples[3 - k];
                EXPECT_EQ(decoded.sampleTimeNs[k], static_cast<std::uint64_t>(s.timestampNs));
                for (int a = 0; a < 3; ++a) {
                    EXPECT_NEAR(decoded.gyro[k][a] * tracking::kGyroScale, s.gyro[a], 0.5001 * tracking::kGyroScale);
                    // The 16 g scale fits both wands because twoWands() leaves the firmware at
                    // 2.0; a wand with firmware 1.0 would need the 4 g scale. The half-step bound
                    // also relies on no reading being saturated.
                    EXPECT_NEAR(decoded.accel[k][a] * tracking::kAccelScale16g, s.accel[a],
                                0.5001 * tracking::kAccelScale16g);
                }
            }
            EXPECT_EQ(wand.handle(), decoded.wandHandle);
            ++reports;
        } else {
            ASSERT_EQ(*type, proto::BulkPacketType::WandBlobs0);
            const auto& frame = std::get<proto::WandBlobs0Packet>(p.record);
            proto::WandBlobs0Packet decoded;
            ASSERT_TRUE(proto::decodeWandBlobs0(bytes->data(), bytes->size(), decoded));
            EXPECT_EQ(decoded, frame);
            // 6 and 5 lit LEDs and the clutter.
            ASSERT_EQ(decoded.count, 14u);
            for (std::size_t j = 0; j < decoded.count; ++j)
                EXPECT_EQ(decoded.centroids[j], glasses.lastFrame().blobs[j].centroid);
            const Eigen::Quaterniond camera = forwardCameraOrientation();
            // Indices 0 and 3 pin the packet's component order: x first, w last.
            EXPECT_FLOAT_EQ(decoded.orientation[0], static_cast<float>(camera.x()));
            EXPECT_FLOAT_EQ(decoded.orientation[3], static_cast<float>(camera.w()));
            ++frames;
        }
    }
    EXPECT_GT(reports, 0);
    EXPECT_GT(frames, 0);
}

TEST(SyntheticGlasses, ShortReportsLeaveTheirOlderSlotsEmpty) {
    SyntheticWandConfig config = wandConfig(3, 3, 0.0);
    config.samplesPerReport = 2;
    SyntheticGlasses glasses(GlassesConfig{}, {config});
    // The first packet is a report, since a frame is held back 10 ms after its exposure.
    BulkPacket p = glasses.next();
    const auto bytes = encodeBulkPacket(p);
    ASSERT_TRUE(bytes);
    proto::WandReport0Packet decoded;
    ASSERT_TRUE(proto::decodeWandReport0(bytes->data(), bytes->size(), decoded));
    // Two samples, at 1.000 s and 1.001 s, fill slots 0 and 1 newest first. The arrival time is
    // that of the newest sample, not of a full report of four.
    EXPECT_EQ(decoded.sampleTimeNs, (std::array<std::uint64_t, 4>{1'001'000'000, 1'000'000'000, 0, 0}));
    EXPECT_EQ(decoded.accel[2], (std::array<std::int16_t, 3>{0, 0, 0}));
    EXPECT_EQ(p.arrivalNs, 1'001'000'000);
}

TEST(SyntheticGlasses, HiddenLedsGoDarkForTheirSpanOnly) {
    SyntheticWandConfig config = wandConfig(2, 3, 0.0);
    // The first mask darkens LED 3 alone, the second all seven LEDs.
    config.hidden = {{1'100 * kMs, 1'200 * kMs, 1u << 3}, {1'300 * kMs, 1'400 * kMs, 0x7F}};
    SyntheticGlasses glasses(GlassesConfig{}, {config});
    std::map<std::int64_t, std::vector<int>> ledsByFrame;
    // The frame exposed at 1.4 s arrives at 1.41 s, so stopping at 1.5 s still includes it.
    // Reports advance arrival too, before they are skipped.
    for (std::int64_t arrival = 0; arrival < 1'500 * kMs;) {
        const BulkPacket p = glasses.next();
        arrival = p.arrivalNs;
        if (!std::holds_alternative<proto::WandBlobs0Packet>(p.record)) continue;
        std::vector<int> leds;
        for (const Blob& b : glasses.lastFrame().blobs) leds.push_back(b.led);
        // Sorting makes the comparison depend on which LEDs were seen, not on the order of the
        // blobs.
        std::sort(leds.begin(), leds.end());
        ledsByFrame[glasses.lastFrame().timeNs] = leds;
    }
    const std::vector<int> all{0, 1, 3, 5, 6};
    for (const auto& [t, leds] : ledsByFrame) {
        SCOPED_TRACE(t);
        // Spans are half-open: the frame at 1.1 s already lacks LED 3 and the one at 1.2 s shows
        // it again.
        if (t >= 1'100 * kMs && t < 1'200 * kMs) {
            EXPECT_EQ(leds, (std::vector<int>{0, 1, 5, 6}));
        } else if (t >= 1'300 * kMs && t < 1'400 * kMs) {
            // A frame is sent even when no LED is lit; the entry exists with an empty list.
            EXPECT_TRUE(leds.empty());
        } else {
            EXPECT_EQ(leds, all);
        }
    }
    // Frames fall exactly on the spans' ends (every sixth frame at 60 Hz).
    for (const std::int64_t t : {1'100 * kMs, 1'200 * kMs, 1'300 * kMs, 1'400 * kMs}) EXPECT_EQ(ledsByFrame.count(t), 1u);
}

// What the end-to-end tests rely on: the default paths keep every LED in view,
// 0.3 to 0.8 m in front of the camera, the IMU above the camera (the tracker
// takes a wand below and close to the glasses for a bad fix), and two wands at
// -0.15 and 0.15 apart in the image.
TEST(SyntheticGlasses, DefaultPathsStayInFrontOfTheCameraAndApart) {
    SyntheticGlasses glasses(GlassesConfig{}, twoWands());
    const BlobCamera camera(CameraConfig{});
    // A rotation alone gives camera coordinates because the camera sits at the world's origin.
    const Eigen::Matrix3d worldToCamera = forwardCameraOrientation().toRotationMatrix();
    double nearest = 1e9;
    // Steps of 5 ms over 29 s give 5800 instants, finer than the frame spacing.
    for (std::int64_t t = 1'000 * kMs; t < 30'000 * kMs; t += 5 * kMs) {
        std::vector<Eigen::Vector2d> images[2];
        for (int w = 0; w < 2; ++w) {
            const SyntheticWand& wand = glasses.wands()[w];
            const auto leds = wand.leds(t);
            ASSERT_EQ(leds.size(), w == 0 ? 6u : 5u);
            for (const LedPoint& led : leds) {
                const double depth = (worldToCamera * led.world).z();
                ASSERT_GE(depth, 0.3) << t;
                ASSERT_LE(depth, 0.8) << t;
                const auto image = camera.project(led.world);
                ASSERT_TRUE(image) << t;
                images[w].push_back(*image);
            }
            const ImuMotion imu = imuMotion(wand.motion().at(t), wand.config().imu.mount);
            ASSERT_GT(imu.position.z(), 0.0) << t;
        }
        // Both images belong to the same instant, so this takes the closest of 6 x 5 LED pairs,
        // and nearest keeps the minimum over the whole run.
        for (const auto& a : images[0])
            for (const auto& b : images[1]) nearest = std::min(nearest, (a - b).norm());
    }
    EXPECT_GT(nearest, 0.05);
}

TEST(SyntheticGlasses, RefusesConfigurationsTheGlassesCannotHave) {
    EXPECT_THROW(SyntheticGlasses(GlassesConfig{}, {wandConfig(1, 3, 0), wandConfig(1, 2, 0)}), std::invalid_argument);
    EXPECT_THROW(SyntheticGlasses(GlassesConfig{}, std::vector<SyntheticWandConfig>(9)), std::invalid_argument);
    for (const std::size_t perReport : {std::size_t{0}, std::size_t{5}}) {
        SyntheticWandConfig c = wandConfig(1, 3, 0);
        c.samplesPerReport = perReport;
        // The braces matter: SyntheticWand(c) as a statement would declare a variable named c
        // instead of constructing a wand from it.
        EXPECT_THROW(SyntheticWand{c}, std::invalid_argument);
    }
}

}  // namespace
}  // namespace sim::wand
