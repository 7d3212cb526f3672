/*
 * Turns LED positions in the world into frames of noisy, shuffled blob centroids. render finds the
 * camera's pose at the frame time, picks dropouts, projects and merges the remaining LEDs, then
 * adds centroid noise, clutter and pose noise. The random draws share one seeded generator, so
 * their order is part of the result: adding or moving a draw changes the frames that a seed gives.
 * Reading the next frame time and advancing the clock are separate steps left to the caller.
 */
#include "sim/wand/camera.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "hmd/tracking/wand_layout.h"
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
    // The negated comparison also rejects NaN, which would pass a plain test for <= 0.
    if (!(config.frameRateHz > 0)) throw std::invalid_argument("frame rate must be positive");
    if (config.firstFrameNs <= 0) throw std::invalid_argument("frame times must be positive");
    if (!(config.halfExtent > 0) || !(config.minDepth > 0)) throw std::invalid_argument("the camera must see something");
    if (config.headMotion) head_.emplace(*config.headMotion);
}

CameraPose BlobCamera::poseAt(std::int64_t timeNs) const {
    const Eigen::Quaterniond onHead = config_.orientation.normalized();
    if (!head_) return {onHead, config_.position};
    const WandMotion head = head_->at(timeNs);
    // Read right to left, the product turns world into head, then head into camera. The configured
    // position is in the head's frame, so the conjugate brings it into the world before the head's
    // position is added.
    return {(onHead * head.orientation).normalized(), head.position + head.orientation.conjugate() * config_.position};
}

std::optional<Eigen::Vector2d> BlobCamera::project(const Eigen::Vector3d& world) const {
    return project(world, CameraPose{config_.orientation.normalized(), config_.position});
}

std::optional<Eigen::Vector2d> BlobCamera::project(const Eigen::Vector3d& world, const CameraPose& pose) const {
    const Eigen::Vector3d c = pose.orientation * (world - pose.position);
    // This drops points behind the camera too, and as minDepth is positive, the divisions below
    // never meet a zero depth.
    if (c.z() < config_.minDepth) return std::nullopt;
    const Eigen::Vector2d image(c.x() / c.z(), c.y() / c.z());
    if (std::abs(image.x()) > config_.halfExtent || std::abs(image.y()) > config_.halfExtent) return std::nullopt;
    return image;
}

bool BlobCamera::hiddenByBody(const LedPoint& led, const CameraPose& pose) const {
    if (!(config_.selfOcclusionHalfAngle > 0) || led.wandAxis.isZero()) return false;
    const double cosLimit = std::cos(config_.selfOcclusionHalfAngle);
    const double along = (pose.position - led.world).normalized().dot(led.wandAxis.normalized());
    // along is the cosine between the wand's axis and the direction from the LED to the camera.
    // With a half angle of 0.5 the limit is about 0.878: at or above it the camera faces the tip
    // end, at or below -0.878 the handle end.
    if (along >= cosLimit) return !led.tip;
    return along <= -cosLimit;
}

BlobFrame BlobCamera::render(std::int64_t timeNs, std::span<const LedPoint> leds) {
    const CameraPose pose = poseAt(timeNs);
    BlobFrame frame;
    frame.timeNs = timeNs;
    frame.cameraOrientation = pose.orientation.cast<float>();
    frame.cameraPosition = pose.position.cast<float>();

    // One LED of a wand missing from this frame: (handle, LED) pairs.
    static_vector<std::pair<std::uint8_t, std::uint8_t>, 64> dropped;
    if (config_.ledDropoutProbability > 0) {
        std::bernoulli_distribution drop(config_.ledDropoutProbability);
        for (std::size_t i = 0; i < leds.size(); ++i) {
            const std::uint8_t handle = leds[i].wandHandle;
            // A wand is considered only at its first LED in the list, so the probability counts
            // once per wand and not once per LED.
            const bool first = std::none_of(leds.begin(), leds.begin() + static_cast<std::ptrdiff_t>(i),
                                            [&](const LedPoint& p) { return p.wandHandle == handle; });
            if (!first || !drop(rng_) || dropped.full()) continue;
            const auto count = std::count_if(leds.begin(), leds.end(), [&](const LedPoint& p) { return p.wandHandle == handle; });
            std::uniform_int_distribution<long> which(0, count - 1);
            long k = which(rng_);
            for (const LedPoint& p : leds) {
                // k counts down over this wand's LEDs only. With k = 2 the third one is dropped,
                // and k then turns negative, so no other matches.
                if (p.wandHandle == handle && k-- == 0) dropped.push_back({handle, p.led});
            }
        }
    }

    // Exact images first: LEDs that project close together make one blob.
    struct Spot {
        Eigen::Vector2d image;
        const LedPoint* led;
        int merged;
    };
    static_vector<Spot, hmd::usb::proto::ctl::kMaxBlobs> spots;
    for (const LedPoint& led : leds) {
        if (std::find(dropped.begin(), dropped.end(), std::pair{led.wandHandle, led.led}) != dropped.end()) continue;
        const auto image = project(led.world, pose);
        if (!image || spots.full() || hiddenByBody(led, pose)) continue;
        if (config_.mergeDistance > 0) {
            const auto near = std::find_if(spots.begin(), spots.end(), [&](const Spot& s) {
                return (s.image - *image).norm() < config_.mergeDistance;
            });
            if (near != spots.end()) {
                // A running mean weighted by the LEDs already merged: one at 0 and one at 0.008
                // give 0.004. The spot keeps the identity of its first LED.
                near->image = (near->image * near->merged + *image) / (near->merged + 1);
                ++near->merged;
                continue;
            }
        }
        spots.push_back({*image, &led, 1});
    }
    std::bernoulli_distribution outlier(config_.outlierProbability);
    for (const Spot& s : spots) {
        // The probability is tested before the draw, so a camera without outliers takes nothing
        // extra from the generator.
        const double sigma = config_.outlierProbability > 0 && outlier(rng_) ? config_.outlierSigma : config_.centroidSigma;
        const double x = s.image.x() + sigma * normal_(rng_);
        const double y = s.image.y() + sigma * normal_(rng_);
        frame.blobs.push_back({{static_cast<float>(x), static_cast<float>(y)}, s.led->wandHandle, s.led->led});
    }

    std::size_t clutter = config_.clutterBlobs;
    if (config_.clutterBlobsMax > config_.clutterBlobs) {
        clutter = std::uniform_int_distribution<std::size_t>(config_.clutterBlobs, config_.clutterBlobsMax)(rng_);
    }
    std::uniform_real_distribution<double> anywhere(-config_.halfExtent, config_.halfExtent);
    // LED blobs are already in the frame, so clutter gets only the slots they left.
    for (std::size_t i = 0; i < clutter && !frame.blobs.full(); ++i) {
        const double x = anywhere(rng_);
        const double y = anywhere(rng_);
        frame.blobs.push_back({{static_cast<float>(x), static_cast<float>(y)}, 0, kClutter});
    }

    if (config_.reportedPositionSigma > 0 || config_.reportedAngleSigma > 0) {
        Eigen::Vector3d dp, axis;
        for (int k = 0; k < 3; ++k) dp[k] = config_.reportedPositionSigma * normal_(rng_);
        for (int k = 0; k < 3; ++k) axis[k] = config_.reportedAngleSigma * normal_(rng_);
        // A zero vector has no direction to turn about; it occurs when only position noise is on.
        const Eigen::Quaterniond turn = axis.isZero() ? Eigen::Quaterniond::Identity()
                                                      : Eigen::Quaterniond(Eigen::AngleAxisd(axis.norm(), axis.normalized()));
        // Only the reported pose is disturbed; the blobs were projected from the true one.
        frame.cameraOrientation = (turn * pose.orientation).normalized().cast<float>();
        frame.cameraPosition = (pose.position + dp).cast<float>();
    }
    // The glasses report blobs in no particular order.
    std::shuffle(frame.blobs.begin(), frame.blobs.end(), rng_);
    return frame;
}

std::int64_t BlobCamera::nextFrameTimeNs() const {
    return tickTimeNs(config_.firstFrameNs, config_.frameRateHz, tick_);
}

}  // namespace sim::wand
