#pragma once

#include <algorithm>
#include <array>
#include <cstddef>

#include "hmd/tracking/error_state_filter.h"

// Whether a wand's track follows its wand: the window of its innovations, the
// trial a new track passes before its poses are given, and the bounds of what
// it must know of the wand for a pose to be trusted.
namespace hmd::tracking {

class TrackHealth {
public:
    // The frames over which the LEDs' normalised innovations squared must stay
    // consistent with their covariances, or the track is lost.
    static constexpr std::size_t kConsistencyFrames = 20;
    // A new track gives no pose before this many of its frames have been
    // measured: a start in motion takes its roll from a gravity the motion
    // disturbs, and its covariance claims a degree while the roll is off by
    // several until the innovations have had time to show it.
    static constexpr std::size_t kTrialFrames = 16;
    // A trial frame measures at least this many LEDs: one or two in the gates
    // of a fresh track show little of where it is, and a fresh track that
    // keeps finding fewer for kMaxWeakTrialFrames frames running follows
    // nothing of its own and is lost. Right after a start its gates are at
    // their widest, and among other wands' blobs, with some of its own
    // dropped, they may hold no clean chain for three frames: the fourth
    // loses it.
    static constexpr std::size_t kTrialLeds = 3;
    static constexpr std::size_t kMaxWeakTrialFrames = 4;
    // A track passes its trial once it has measured its trial frames and gone
    // this many frames uncontested since: its blobs are then its own, and
    // another wand's track no longer shares them.
    static constexpr std::size_t kUncontestedFrames = 3;

    // A track whose orientation is known worse than this (variance, rad²)
    // gives no pose: the covariance of a track started in motion runs ahead
    // of its error, which may still be four times its standard deviation:
    // 3°. The accelerometer's scale tolerance alone leaves the roll of a wand
    // that has not yet turned about half a degree uncertain.
    static constexpr float kMaxTrustedAttitudeVariance = 1.7135e-4f;  // (0.75°)²
    // A track that started from a tilt a rest or an earlier track told, not
    // from a gravity its motion disturbed, runs less far ahead of its error,
    // that of the heading its fixes gave: three and three quarter standard
    // deviations within 3°. Over the table's 800 seeds of its rows with wands
    // of one layout and 800 more of the rows of three rev-3 wands beside a
    // rev-2 one (75,200 runs of a wand), it brought the first poses more than
    // a second after the rest from 19 to 10, and no run newly gave a pose
    // beyond the bounds; at three and a half (0.85°), one run of 1,200 seeds
    // more gave a pose 3.33° off, and at three (1°), two of the table's,
    // 3.04° and 3.20°.
    static constexpr float kMaxTrustedKnownTiltAttitudeVariance = 1.94955e-4f;  // (0.8°)²
    // The wand's orientation, the mount's error with the IMU's, is trusted
    // known this well: three standard deviations within 3°, the most any
    // valid pose may be off.
    static constexpr float kMaxTrustedWandAttitudeVariance = 3.0462e-4f;  // (1°)²
    // A track whose position is known worse than this (variance, m², worst
    // direction) gives no pose: four standard deviations within 30 mm, the
    // most any valid pose may be off. A track carried by one or two LEDs
    // knows its depth along their rays from the IMU alone, and widens.
    static constexpr float kMaxTrustedPositionVariance = 5.625e-5f;  // (7.5 mm)²

    // A new track: its window, its trial and its record begin anew. Whether
    // its start knew the tilt, from a rest or an earlier track, or took it
    // from a gravity the motion disturbs.
    void begin(bool tiltKnown);

    // The innovations of the frames in the window so far, summed.
    struct Innovations {
        float nis = 0;
        std::size_t dof = 0;
    };
    // Adds one frame's normalised innovations squared and their degrees of
    // freedom; true when a full window's sum is too large for its
    // covariances. A short window says little, and a track only just started
    // has its noise still to learn.
    bool windowFails(float nis, std::size_t dof);
    // After a failed window: whether the track measures its trial frames
    // again rather than be lost. A track's window in its first two, or any of
    // a track that has given no pose yet, may only show that the blobs are
    // noisier than the start-up fixes told: the window has learnt the noise,
    // and the track measures its trial frames again with it, giving no pose
    // meanwhile, rather than start over in motion. A second window that fails
    // loses it.
    bool retryTrial();
    Innovations windowTotal() const;
    std::size_t windowFrames() const { return std::min(innovationCount_, kConsistencyFrames); }

    bool trialPassed() const { return trialFrames_ >= kTrialFrames && uncontestedFrames_ >= kUncontestedFrames; }
    // Counts a frame of the trial with the LEDs that corrected the track;
    // false when the track has found too few for too many frames running.
    bool countTrialFrame(std::size_t leds);
    // Another wand's fresh track shares this one's blobs.
    void contest() { uncontestedFrames_ = 0; }

    void gavePose() { gavePoses_ = true; }
    bool gavePoses() const { return gavePoses_; }

    // Whether what the filter knows of the wand is good enough for its pose to
    // be given: the window so far consistent, the orientation and position
    // within their bounds.
    bool trusted(const ErrorStateFilter& filter) const;

private:
    std::array<Innovations, kConsistencyFrames> innovations_{};
    std::size_t innovationCount_ = 0;
    // Whether the window's innovations so far pass the consistency bound.
    bool windowConsistent_ = true;
    // The trial frames so far, the weak frames running, and the frames since
    // another track last shared the blobs.
    std::size_t trialFrames_ = 0;
    std::size_t weakTrialFrames_ = 0;
    std::size_t uncontestedFrames_ = kUncontestedFrames;
    bool gavePoses_ = false;
    bool retriedTrial_ = false;
    bool tiltKnown_ = false;
};

}  // namespace hmd::tracking
