/*
 * Checks the camera model against image positions worked out by hand and, where it is random,
 * against statistics over thousands of frames. The exact tests use the default configuration,
 * whose centroids match the projection up to float rounding; the statistical ones use a fixed seed
 * and margins several standard errors wide. Blobs come out shuffled, so the tests sort them,
 * identify them by led or count them, and do not rely on their position in the frame.
 */
#include "sim/wand/camera.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "sim/wand/glasses.h"

namespace sim::wand {
namespace {

using Eigen::Vector2d;
using Eigen::Vector3d;
namespace tracking = hmd::tracking;

// The defaults have no noise, clutter, merging or occlusion, so each test switches on just the
// effect it examines.
CameraConfig cleanCamera() { return CameraConfig{}; }

struct ProjectionCase {
    const char* name;
    Eigen::Quaterniond orientation;
    Vector3d position;
    Vector3d world;
    // Empty when the camera must not see the point.
    std::optional<Vector2d> image;
};

TEST(BlobCamera, ProjectsThroughTheNormalisedPinhole) {
    const Eigen::Quaterniond forward = forwardCameraOrientation();
    const Eigen::Quaterniond identity = Eigen::Quaterniond::Identity();
    // Worked example: looking forward at (0.2, 0.5, -0.1) the depth is 0.5, so the image is (0.2 /
    // 0.5, 0.1 / 0.5) = (0.4, 0.2). The last two cases fall just outside the default half extent
    // of 1: 0.6 / 0.5 = 1.2 and 0.51 / 0.5 = 1.02. The near one has a depth of 0.01, below the
    // default minDepth of 0.05.
    const ProjectionCase cases[] = {
        {"looking along +z", identity, Vector3d::Zero(), {0.1, -0.2, 1.0}, Vector2d(0.1, -0.2)},
        // Image x along world x, image y along world -z, depth along world y.
        {"looking forward", forward, Vector3d::Zero(), {0.2, 0.5, -0.1}, Vector2d(0.4, 0.2)},
        {"looking forward from behind", forward, {0, -0.5, 0.1}, {0.0, 0.5, 0.35}, Vector2d(0.0, -0.25)},
        {"behind the camera", forward, Vector3d::Zero(), {0.0, -0.5, 0.0}, std::nullopt},
        {"too near", forward, Vector3d::Zero(), {0.0, 0.01, 0.0}, std::nullopt},
        {"right of the view", forward, Vector3d::Zero(), {0.6, 0.5, 0.0}, std::nullopt},
        {"above the view", forward, Vector3d::Zero(), {0.0, 0.5, 0.51}, std::nullopt},
    };
    for (const ProjectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        CameraConfig config = cleanCamera();
        config.orientation = c.orientation;
        config.position = c.position;
        const auto image = BlobCamera(config).project(c.world);
        ASSERT_EQ(image.has_value(), c.image.has_value());
        if (image) {
            EXPECT_LT((*image - *c.image).norm(), 1e-12);
        }
    }
}

struct LedCase {
    const char* name;
    std::uint32_t pcbRevision;
    Eigen::Quaterniond wandToWorld;
    // Image position of the LED at offset d along the wand.
    Vector2d (*image)(double d);
    // LED indices expected in the frame, in ascending order because they are paired with blobs
    // sorted by led.
    std::vector<int> lit;
};

// A wand at rest at (0.1, 0.5, -0.1) in front of the default camera: upright its
// LEDs climb the image from (0.2, 0.2); lying along world x they run right.
TEST(BlobCamera, LedsOfAKnownPoseLandWhereExpected) {
    // A quarter turn about y carries the wand's own z axis onto world x.
    const Eigen::Quaterniond alongX(Eigen::AngleAxisd(std::numbers::pi / 2, Vector3d::UnitY()));
    // The wand stays at depth 0.5 in these poses, so an offset d along it moves the image by d /
    // 0.5 = 2d. The sign is negative when upright because image y runs along world -z.
    const LedCase cases[] = {
        {"upright, revision 3", 3, Eigen::Quaterniond::Identity(), [](double d) { return Vector2d(0.2, 0.2 - 2 * d); },
         {0, 1, 3, 5, 6}},
        {"upright, revision 2", 2, Eigen::Quaterniond::Identity(), [](double d) { return Vector2d(0.2, 0.2 - 2 * d); },
         {0, 1, 3, 4, 5, 6}},
        {"along x, revision 3", 3, alongX, [](double d) { return Vector2d(0.2 + 2 * d, 0.2); }, {0, 1, 3, 5, 6}},
    };
    for (const LedCase& c : cases) {
        SCOPED_TRACE(c.name);
        SyntheticWandConfig config;
        config.handle = 4;
        config.pcbRevision = c.pcbRevision;
        // A start at the largest possible time keeps the wand in its rest pose for this frame.
        config.motion.motionStartNs = std::numeric_limits<std::int64_t>::max();
        config.motion.restPosition = Vector3d(0.1, 0.5, -0.1);
        // The motion's orientation turns world into wand, the inverse of what the case states.
        config.motion.restOrientation = c.wandToWorld.conjugate();
        const SyntheticWand wand(config);
        const auto leds = wand.leds(1'000'000'000);
        BlobFrame frame = BlobCamera(cleanCamera()).render(1'000'000'000, leds);

        ASSERT_EQ(frame.blobs.size(), c.lit.size());
        std::sort(frame.blobs.begin(), frame.blobs.end(), [](const Blob& a, const Blob& b) { return a.led < b.led; });
        const auto& offsets = tracking::ledLayoutForPcbRevision(c.pcbRevision).ledOffsets;
        for (std::size_t i = 0; i < c.lit.size(); ++i) {
            const Blob& blob = frame.blobs[i];
            EXPECT_EQ(blob.led, c.lit[i]);
            EXPECT_EQ(blob.wandHandle, 4);
            const Vector2d expected = c.image(offsets[c.lit[i]]);
            EXPECT_NEAR(blob.centroid[0], expected.x(), 1e-6);
            EXPECT_NEAR(blob.centroid[1], expected.y(), 1e-6);
        }
    }
}

TEST(BlobCamera, CentroidNoiseHasItsSigma) {
    CameraConfig config = realisticCamera(11);
    BlobCamera camera(config);
    // This LED lies on the optical axis, so its exact image is (0, 0) and the reported coordinates
    // are pure noise.
    const LedPoint led{1, 0, {0.0, 0.5, 0.0}};
    constexpr int n = 20'000;
    double sum = 0, squares = 0;
    for (int i = 0; i < n; ++i) {
        const BlobFrame frame = camera.render(1, std::span(&led, 1));
        ASSERT_EQ(frame.blobs.size(), 1u);
        for (const float coordinate : frame.blobs[0].centroid) {
            sum += coordinate;
            squares += double{coordinate} * coordinate;
        }
    }
    // Two coordinates a frame make 2n = 40,000 samples, so the standard error of the mean is sigma
    // / 200, and five of those are allowed.
    EXPECT_NEAR(sum / (2 * n), 0.0, 5 * tracking::kImageSigma / std::sqrt(2 * n));
    EXPECT_NEAR(std::sqrt(squares / (2 * n)), tracking::kImageSigma, 0.03 * tracking::kImageSigma);
}

TEST(BlobCamera, ClutterFillsTheViewAfreshAndGivesWayToLeds) {
    CameraConfig config = cleanCamera();
    config.clutterBlobs = 10;
    config.halfExtent = 0.8;
    BlobCamera camera(config);
    const LedPoint led{2, 5, {0.0, 0.5, 0.0}};
    const BlobFrame first = camera.render(1, std::span(&led, 1));
    // The same camera renders both frames, so its generator runs on between them. A second camera
    // built from the same configuration would repeat the first frame's clutter.
    const BlobFrame second = camera.render(2, std::span(&led, 1));
    ASSERT_EQ(first.blobs.size(), 11u);
    std::vector<std::array<float, 2>> firstClutter;
    for (const Blob& b : first.blobs) {
        if (b.led != kClutter) continue;
        EXPECT_LE(std::abs(b.centroid[0]), 0.8f);
        EXPECT_LE(std::abs(b.centroid[1]), 0.8f);
        firstClutter.push_back(b.centroid);
    }
    EXPECT_EQ(firstClutter.size(), 10u);
    for (const Blob& b : second.blobs)
        if (b.led == kClutter) {
            EXPECT_EQ(std::count(firstClutter.begin(), firstClutter.end(), b.centroid), 0);
        }

    // More clutter than a packet carries: every LED is still there.
    config.clutterBlobs = 300;
    std::vector<LedPoint> leds;
    // At depth 0.5 these images run from x = 0 to 0.06 / 0.5 = 0.12, well inside the view, so a
    // missing LED could only have been crowded out by clutter.
    for (std::uint8_t i = 0; i < 7; ++i) leds.push_back({3, i, {0.01 * i, 0.5, 0.0}});
    const BlobFrame full = BlobCamera(config).render(1, leds);
    EXPECT_EQ(full.blobs.size(), hmd::usb::proto::ctl::kMaxBlobs);
    EXPECT_EQ(std::count_if(full.blobs.begin(), full.blobs.end(), [](const Blob& b) { return b.led != kClutter; }), 7);
}

TEST(BlobCamera, NearLedsMergeAndTheBodyHidesLedsSeenEndOn) {
    // Two LEDs 4 mm apart at half a metre: 0.008 apart in the image.
    const LedPoint pair[] = {{1, 0, {0.0, 0.5, 0.0}}, {1, 1, {0.004, 0.5, 0.0}}};
    CameraConfig config = cleanCamera();
    config.mergeDistance = 0.01;
    const BlobFrame merged = BlobCamera(config).render(1, pair);
    ASSERT_EQ(merged.blobs.size(), 1u);
    // The merged blob lies at the mean of 0 and 0.008.
    EXPECT_NEAR(merged.blobs[0].centroid[0], 0.004, 1e-6);
    // Now below the 0.008 gap, so the two stay apart.
    config.mergeDistance = 0.005;
    EXPECT_EQ(BlobCamera(config).render(1, pair).blobs.size(), 2u);

    // A wand pointing at the camera (along world -y) shows its tip LED only;
    // seen from the handle end, none; from the side, all.
    config = cleanCamera();
    config.selfOcclusionHalfAngle = 0.5;
    const struct {
        const char* name;
        Vector3d axis;
        std::size_t seen;
    } cases[] = {{"tip on", {0, -1, 0}, 1}, {"handle on", {0, 1, 0}, 0}, {"side on", {0, 0, 1}, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<LedPoint> leds;
        // LEDs sit 0, 2 and 4 cm along the axis, the last being the tip. In the first two cases
        // the camera is exactly on the axis, so the cosine is 1 or -1. Side on, the last LED gives
        // about -0.04 / 0.5 = -0.08, far from the limit of -0.878.
        for (std::uint8_t i = 0; i < 3; ++i) leds.push_back({1, i, Vector3d(0, 0.5, 0) + 0.02 * i * c.axis, c.axis, i == 2});
        const BlobFrame frame = BlobCamera(config).render(1, leds);
        EXPECT_EQ(frame.blobs.size(), c.seen);
        if (c.seen == 1) {
            EXPECT_EQ(frame.blobs[0].led, 2);
        }
    }
}

TEST(BlobCamera, DropoutsOutliersAndTheHeadsReportedPose) {
    CameraConfig config = realisticCamera(5);
    config.ledDropoutProbability = 0.25;
    config.outlierProbability = 0.1;
    config.outlierSigma = 0.05;
    config.headMotion = headPath();
    config.reportedPositionSigma = 1e-3;
    BlobCamera camera(config);
    std::vector<LedPoint> leds;
    for (std::uint8_t i = 0; i < 5; ++i) leds.push_back({1, i, {0.02 * i, 0.5, 0.0}});
    constexpr int n = 4'000;
    int missing = 0, outliers = 0;
    double offset = 0;
    for (int k = 0; k < n; ++k) {
        // Steps of about 1/60 s, so 4,000 frames cover some 67 s of head movement.
        const std::int64_t t = 1'000'000'000 + std::int64_t{k} * 16'666'667;
        const BlobFrame frame = camera.render(t, leds);
        // One LED at most goes missing per wand and frame.
        ASSERT_GE(frame.blobs.size(), leds.size() - 1);
        missing += static_cast<int>(leds.size() - frame.blobs.size());
        // The true pose, without the noise added to the one in the frame, serves as reference for
        // both centroids and reported position.
        const CameraPose truth = camera.poseAt(t);
        for (const Blob& b : frame.blobs) {
            // The value can be taken unchecked: a blob of this LED exists only because render
            // projected the same point from the same pose.
            const Vector2d exact = *camera.project(leds[static_cast<std::size_t>(b.led)].world, truth);
            // Ordinary noise practically never reaches eight sigma, so a larger error marks a draw
            // from the wider outlier spread.
            if ((Vector2d(b.centroid[0], b.centroid[1]) - exact).norm() > 8 * config.centroidSigma) ++outliers;
        }
        offset += (frame.cameraPosition.cast<double>() - truth.position).squaredNorm();
    }
    EXPECT_NEAR(missing / double{n}, 0.25, 0.03);
    // A quarter of the frames lose one of the five LEDs, which leaves 5 - 0.25 = 4.75 blobs a
    // frame on average.
    EXPECT_NEAR(outliers / (n * 4.75), 0.1, 0.015);
    // The squared distance sums three axes, so dividing by 3n gives the sigma of a single axis.
    EXPECT_NEAR(std::sqrt(offset / (3 * n)), 1e-3, 1e-4);
    // The head moves the camera away from its place on it.
    EXPECT_GT((camera.poseAt(5'000'000'000).position - config.position).norm(), 0.005);
}

}  // namespace
}  // namespace sim::wand
