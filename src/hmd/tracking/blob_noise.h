#pragma once

#include <algorithm>
#include <cstddef>

// How noisy one camera's blobs are, as a wand's tracker has learnt it.
namespace hmd::tracking {

// The blob noise in multiples of the configured variance, between 1 and
// kMaxScale. A camera noisier than configured would otherwise have its blobs
// gated away before the innovations could show their spread. It outlives a
// track: the next start, on the same camera, begins from it.
class LearntBlobNoise {
public:
    static constexpr float kMaxScale = 25.0f;

    float scale() const { return scale_; }

    // A start-up fix's residuals, per degree of freedom, in multiples of the
    // configured variance: the first measure of the noise. A wand's first
    // fixes are averaged with the configured noise, as one sample, so that a
    // noisy camera shows within a few of them.
    void learnFromFix(float sample) {
        const float gain = std::max(kStartGain, 1.0f / static_cast<float>(fixSamples_ + 2));
        if (fixSamples_ < 2) ++fixSamples_;
        scale_ = std::clamp(scale_ + gain * (sample - scale_), 1.0f, kMaxScale);
    }

    // What one LED's innovation shows of the blob noise beyond the filter's
    // own uncertainty, in multiples of the configured variance, weighed by the
    // blobs' share of the innovation covariance: a fresh track's wide
    // covariance makes most of the innovation, which then says little about
    // the blobs, and taken at full weight would erase the noise the start-up
    // fixes showed.
    void learnFromInnovation(float sample, float blobShare) {
        scale_ += kInnovationGain * blobShare * blobShare * (std::min(sample, 4.0f * kMaxScale) - scale_);
        scale_ = std::clamp(scale_, 1.0f, kMaxScale);
    }

    // A window of innovations that failed its consistency test: the blobs may
    // be noisier than learnt from the innovations the gates let through, and
    // the next track starts from the noise the window showed.
    void learnFromWindow(float nisSum, std::size_t dofs) {
        scale_ = std::clamp(scale_ * nisSum / static_cast<float>(dofs), 1.0f, kMaxScale);
    }

    // A track starts from the noise learnt so far.
    void trackStarted() { atTrackStart_ = scale_; }
    // What the track learnt came from following blobs that were not its own.
    void forgetTrack() { scale_ = atTrackStart_; }

private:
    // How fast the noise follows the start-up fixes' residuals, and the
    // innovations, per LED.
    static constexpr float kStartGain = 0.25f;
    static constexpr float kInnovationGain = 0.02f;

    float scale_ = 1.0f;
    float atTrackStart_ = 1.0f;
    // How many start-up fixes have shown the noise.
    std::size_t fixSamples_ = 0;
};

}  // namespace hmd::tracking
