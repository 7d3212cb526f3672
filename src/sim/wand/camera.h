#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <span>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "hmd/tracking/wand_layout.h"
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
};

// The camera of the default synthetic glasses with the centroid noise the
// tracker is configured for.
CameraConfig realisticCamera(std::uint64_t seed);

// One LED to be seen, in the world.
struct LedPoint {
    std::uint8_t wandHandle = 0;
    std::uint8_t led = 0;
    Eigen::Vector3d world = Eigen::Vector3d::Zero();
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

    // The point's exact image position, or nothing when the camera cannot see it.
    std::optional<Eigen::Vector2d> project(const Eigen::Vector3d& world) const;

    // A frame of the given LEDs (those in view, with centroid noise) and the
    // clutter, in random order; a frame never holds more blobs than the packet
    // carries, clutter giving way first.
    BlobFrame render(std::int64_t timeNs, std::span<const LedPoint> leds);

    // The time of the next frame on the camera's clock, and the step to it.
    std::int64_t nextFrameTimeNs() const;
    void advance() { ++tick_; }

    const CameraConfig& config() const { return config_; }

private:
    CameraConfig config_;
    Eigen::Matrix3d worldToCamera_;
    std::mt19937_64 rng_;
    std::normal_distribution<double> normal_;
    std::int64_t tick_ = 0;
};

}  // namespace sim::wand
