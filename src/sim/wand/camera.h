#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <span>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "hmd/usb/proto/ctl/proto.h"
#include "sim/wand/motion.h"
#include "utils/static_vector.h"

// The glasses' camera as the tracker sees it: a normalised pinhole (x/z, y/z,
// no intrinsics, no distortion) at a pose in the world, giving frames of blob
// centroids.
namespace sim::wand {

struct CameraConfig {
    // R(orientation) turns world vectors into the camera frame; the camera looks
    // along its +z.
    Eigen::Quaterniond orientation = forwardCameraOrientation();
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    double frameRateHz = 60.0;
    std::int64_t firstFrameNs = 1'000'000'000;
    // Standard deviation of each centroid coordinate, normalised image units.
    double centroidSigma = 0;
    // The camera sees |x/z| and |y/z| up to this, and nothing nearer than
    // minDepth.
    double halfExtent = 1.0;
    double minDepth = 0.05;
    // Blobs that belong to no wand, anywhere in the view, new in every frame.
    std::size_t clutterBlobs = 0;
    std::uint64_t seed = 2;

    // Harder conditions, all off by default (a frame then draws nothing more
    // from the seed's stream than it always did).
    // When above clutterBlobs: each frame's clutter count is drawn uniformly
    // from clutterBlobs to this.
    std::size_t clutterBlobsMax = 0;
    // The probability that a frame misses one of each wand's LEDs, chosen at
    // random.
    double ledDropoutProbability = 0;
    // The probability that a centroid is an outlier: its noise then has this
    // standard deviation instead of centroidSigma.
    double outlierProbability = 0;
    double outlierSigma = 0;
    // LEDs whose images lie closer than this merge into one blob at their mean.
    double mergeDistance = 0;
    // The wand's body hides its LEDs when the camera looks within this angle of
    // the wand's axis: all of them from the handle end, all but the tip LED
    // from the tip end. Zero: no self-occlusion.
    double selfOcclusionHalfAngle = 0;
    // The glasses move: the camera rides on this motion (its rest pose the
    // identity at the origin), the configured pose being the camera's place on
    // the head.
    std::optional<MotionConfig> headMotion;
    // Noise of the camera pose the glasses report with each frame: metres, and
    // radians about a random axis.
    double reportedPositionSigma = 0;
    double reportedAngleSigma = 0;
};

// The camera's true pose at one time.
struct CameraPose {
    Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity();  // world → camera
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

// The camera of the default synthetic glasses with the centroid noise the
// tracker is configured for.
CameraConfig realisticCamera(std::uint64_t seed);

// One LED to be seen, in the world.
struct LedPoint {
    std::uint8_t wandHandle = 0;
    std::uint8_t led = 0;
    Eigen::Vector3d world = Eigen::Vector3d::Zero();
    // The wand's axis (its z, towards the tip) in the world, for self-occlusion;
    // zero when unknown.
    Eigen::Vector3d wandAxis = Eigen::Vector3d::Zero();
    // Whether this is the wand's LED nearest its tip.
    bool tip = false;
};

inline constexpr int kClutter = -1;

struct Blob {
    std::array<float, 2> centroid{};
    // What made it: a wand's LED, or clutter (led kClutter).
    std::uint8_t wandHandle = 0;
    int led = kClutter;
};

struct BlobFrame {
    std::int64_t timeNs = 0;
    // The camera pose at the frame time, as the glasses report it.
    Eigen::Quaternionf cameraOrientation = Eigen::Quaternionf::Identity();
    Eigen::Vector3f cameraPosition = Eigen::Vector3f::Zero();
    static_vector<Blob, hmd::usb::proto::ctl::kMaxBlobs> blobs;
};

class BlobCamera {
public:
    explicit BlobCamera(const CameraConfig& config);

    // The point's exact image position, or nothing when the camera cannot see it;
    // from the configured pose, or from the given one.
    std::optional<Eigen::Vector2d> project(const Eigen::Vector3d& world) const;
    std::optional<Eigen::Vector2d> project(const Eigen::Vector3d& world, const CameraPose& pose) const;
    // The configured pose carried by the head motion, if any.
    CameraPose poseAt(std::int64_t timeNs) const;

    // A frame of the given LEDs (those in view, with centroid noise) and the
    // clutter, in random order; a frame never holds more blobs than the packet
    // carries, clutter giving way first.
    BlobFrame render(std::int64_t timeNs, std::span<const LedPoint> leds);

    // The time of the next frame on the camera's clock, and the step to it.
    std::int64_t nextFrameTimeNs() const;
    void advance() { ++tick_; }

    const CameraConfig& config() const { return config_; }

private:
    bool hiddenByBody(const LedPoint& led, const CameraPose& pose) const;

    CameraConfig config_;
    std::optional<MotionModel> head_;
    Eigen::Matrix3d worldToCamera_;
    std::mt19937_64 rng_;
    std::normal_distribution<double> normal_;
    std::int64_t tick_ = 0;
};

}  // namespace sim::wand
