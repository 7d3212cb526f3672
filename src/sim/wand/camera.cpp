#include "sim/wand/camera.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "sim/wand/clock.h"

namespace sim::wand {

CameraConfig realisticCamera(std::uint64_t seed) {
    CameraConfig c;
    c.centroidSigma = hmd::tracking::kImageSigma;
    c.seed = seed;
    return c;
}

BlobCamera::BlobCamera(const CameraConfig& config)
    : config_(config), worldToCamera_(config.orientation.normalized().toRotationMatrix()), rng_(config.seed) {
    if (!(config.frameRateHz > 0)) throw std::invalid_argument("frame rate must be positive");
    if (config.firstFrameNs <= 0) throw std::invalid_argument("frame times must be positive");
    if (!(config.halfExtent > 0) || !(config.minDepth > 0)) throw std::invalid_argument("the camera must see something");
}

std::optional<Eigen::Vector2d> BlobCamera::project(const Eigen::Vector3d& world) const {
    const Eigen::Vector3d c = worldToCamera_ * (world - config_.position);
    if (c.z() < config_.minDepth) return std::nullopt;
    const Eigen::Vector2d image(c.x() / c.z(), c.y() / c.z());
    if (std::abs(image.x()) > config_.halfExtent || std::abs(image.y()) > config_.halfExtent) return std::nullopt;
    return image;
}

BlobFrame BlobCamera::render(std::int64_t timeNs, std::span<const LedPoint> leds) {
    BlobFrame frame;
    frame.timeNs = timeNs;
    frame.cameraOrientation = config_.orientation.normalized().cast<float>();
    frame.cameraPosition = config_.position.cast<float>();

    for (const LedPoint& led : leds) {
        const auto image = project(led.world);
        if (!image || frame.blobs.full()) continue;
        const double x = image->x() + config_.centroidSigma * normal_(rng_);
        const double y = image->y() + config_.centroidSigma * normal_(rng_);
        frame.blobs.push_back({{static_cast<float>(x), static_cast<float>(y)}, led.wandHandle, led.led});
    }
    std::uniform_real_distribution<double> anywhere(-config_.halfExtent, config_.halfExtent);
    for (std::size_t i = 0; i < config_.clutterBlobs && !frame.blobs.full(); ++i) {
        const double x = anywhere(rng_);
        const double y = anywhere(rng_);
        frame.blobs.push_back({{static_cast<float>(x), static_cast<float>(y)}, 0, kClutter});
    }
    // The glasses report blobs in no particular order.
    std::shuffle(frame.blobs.begin(), frame.blobs.end(), rng_);
    return frame;
}

std::int64_t BlobCamera::nextFrameTimeNs() const {
    return tickTimeNs(config_.firstFrameNs, config_.frameRateHz, tick_);
}

}  // namespace sim::wand
