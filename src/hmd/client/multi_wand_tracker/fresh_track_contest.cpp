#include "hmd/client/multi_wand_tracker/fresh_track_contest.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>

#include "hmd/tracking/run_ahead.h"
#include "hmd/tracking/start_fix.h"
#include "hmd/usb/proto/ctl/proto.h"
#include "utils/static_vector.h"

namespace hmd::client {

namespace {

using tracking::Point2;
using tracking::WandTracker;

// Two tracks' estimates of one camera's blob noise, from a few start-up fixes
// each, differ by more than this ratio where one follows blobs that are not
// its wand's.
constexpr float kContestNoiseRatio = 3.0f;
// Two tracks on one wand's blobs whose windows, of this many frames at least,
// found them this many times further from their predictions, in the
// configured blob noise: the one that misses more follows the other's wand.
constexpr std::size_t kContestFrames = 4;
constexpr float kContestMisfitRatio = 2.0f;
// A fresh track whose window, of this many frames at least, misses its blobs
// by more than twice as far as the best-fitting track of another wand of its
// layout past its trial frames misses its own, or by more than 2.5 times as
// far as one still in them, in the configured blob noise, follows another
// wand's blobs, and is lost; by more than 1.4 times, it may, and is held on
// trial. A window only just begun still holds the misses of its start, and a
// track that learnt its blobs noisier than its misses show has its filter's
// uncertainty take up part of them: a track's misses count as no less than
// the noise it learnt, nor than the configured one. Over 250 seeds of the
// table's rows with wands of one layout (3,000 runs of a wand), tracks still
// in their trial frames as the measure at twice the misses lost right tracks,
// whose first poses then came more than a second after the rest, in 11 runs,
// and in one with the misses counted so. Over 100 seeds of three rev-3 wands
// beside a rev-2 one (4,000 runs of a wand), the tracks past their trial
// frames alone as the measure left 5 runs with poses beyond the bounds,
// against 27; with the others at 2.5 times, 3.
//
// A track whose covariance is still wide, its trial frames passed or not,
// takes up part of the camera's noise as well, and misses by less than the
// camera's noise: nor do the misses of the best-fitting track count as less
// than the most noise any established track, of any layout, has learnt. Over
// the table's 800 seeds of its rows with wands of one layout and 1,600 more
// of the rows of three rev-3 wands beside a rev-2 one (107,200 runs of a
// wand), measured against the sibling's misses alone, right tracks that
// missed by the camera's whole noise were lost in 17 runs whose first poses
// then came more than a second after the rest, and one recovery took longer
// than half a second; counted so, none of those, and no run newly late or
// beyond the bounds.
constexpr std::size_t kMisfitFrames = 8;
constexpr std::size_t kSettledFrames = tracking::TrackHealth::kTrialFrames;
constexpr float kMisfitLoseRatio = 2.0f;
constexpr float kMisfitHoldRatio = 1.4f;
constexpr float kEarlyMisfitLoseRatio = 2.5f;
// The log of the odds, summed over a fresh track's frames, that its blobs
// are another wand's LEDs, past which they are taken to be: odds of about
// 3,000 to one. Over 800 seeds of the rows of three rev-3 wands beside a
// rev-2 one (32,000 runs of a wand), it left 2 runs with poses beyond the
// bounds, against 18, none of them a wand given another's pose, and 38 first
// poses more than a second after the rest, against 231. With the other
// track's odds against the exchange taken to clear a track, 75; in that form,
// 85 at 12 and 71 at 6, more of them new. The odds are taken in the blob
// noise learnt: in the configured noise, a noisy camera's blobs would tell
// apart leans they do not.
constexpr float kLeanLoseOdds = 8.0f;
// Two fresh tracks that took one chain, three blobs or more, cannot both be
// right: the odds that one's blobs are the other's wand's LEDs need not
// outweigh that the start was right, only that the other's was, and past
// about 55 to one they are taken to be. Wands of one layout resting alike
// start on one chain in the same frame, and the wrong track, lost only at
// the odds above, left its wand to start again later, in motion, and take
// more than a second to its first pose. Over the table's 800 seeds of its
// rows with wands of one layout and 1,600 more of the rows of three rev-3
// wands beside a rev-2 one (107,200 runs of a wand), first poses more than
// a second after the rest went from 31 to 25, one of them new, and 2,350
// came earlier, against 219 later; the worst errors of any pose stayed as
// they were.
constexpr float kSharedLeanLoseOdds = 4.0f;

// Whether the two wands' LEDs make one layout, whose chains each may take for
// its own.
bool sameLayout(const WandTracker& a, const WandTracker& b) {
    return a.config().ledMask == b.config().ledMask && a.config().ledOffsets == b.config().ledOffsets;
}

enum class Outcome { kFirstLoses, kSecondLoses, kShared };

Outcome decide(const WandTracker& a, const WandTracker& b, std::size_t shared) {
    // Where the two share three blobs or more, the wand whose IMU moves them
    // predicts them, and the other's predictions miss them by more than the
    // noise it learnt to pass them off as. One shared blob may be where two
    // wands' LEDs meet in the image; misses within the configured noise tell
    // nothing.
    const bool measured = shared >= tracking::TrackHealth::kTrialLeds &&
                          std::min(a.windowFrames(), b.windowFrames()) >= kContestFrames;
    const float ma = a.windowMisfit(), mb = b.windowMisfit();
    if (measured && ma > 1.0f && ma > kContestMisfitRatio * mb) return Outcome::kFirstLoses;
    if (measured && mb > 1.0f && mb > kContestMisfitRatio * ma) return Outcome::kSecondLoses;
    // Every track sees one camera's blobs: one that has learnt them far
    // noisier than the other follows blobs its LEDs fit worse, the other
    // wand's.
    const float na = a.noiseScale(), nb = b.noiseScale();
    if (na > kContestNoiseRatio * nb) return Outcome::kFirstLoses;
    if (nb > kContestNoiseRatio * na) return Outcome::kSecondLoses;
    return Outcome::kShared;
}

// The blobs that both tracks took in the frame just processed.
std::size_t sharedBlobs(const WandTracker& x, const WandTracker& y) {
    const auto a = x.takenLeds(), b = y.takenLeds();
    return static_cast<std::size_t>(std::count_if(a.begin(), a.end(), [&](const tracking::LedBlobPair& p) {
        return std::any_of(b.begin(), b.end(),
                           [&](const tracking::LedBlobPair& q) { return p.imageX == q.imageX && p.imageY == q.imageY; });
    }));
}

// The squares by which the LEDs' blobs miss the LED line turned, in the
// plane through the camera that holds the track's own line, to the lean
// upModel gives, nearest that line; nothing where that plane holds no line
// of that lean. Out of that plane the line would turn in the image, which its
// blobs show well.
std::optional<float> missesAtLean(const tracking::GlassesPose& glasses, const tracking::WandPose& pose,
                                  std::span<const tracking::LedBlobPair> leds, const Eigen::Vector3f& upModel) {
    const auto fixes = tracking::refineFix(glasses, pose, upModel, leds, true, 0.0f, 0.0f);
    if (fixes.empty()) return std::nullopt;
    return fixes.front().residualSquares;
}

}  // namespace

void contestSharedBlobs(std::span<WandTracker* const> fresh) {
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        for (std::size_t j = i + 1; j < fresh.size(); ++j) {
            const std::size_t shared = sharedBlobs(*fresh[i], *fresh[j]);
            if (shared == 0) continue;
            switch (decide(*fresh[i], *fresh[j], shared)) {
            case Outcome::kFirstLoses:
                fresh[i]->loseContest();
                break;
            case Outcome::kSecondLoses:
                fresh[j]->loseContest();
                break;
            case Outcome::kShared:
                fresh[i]->contest();
                fresh[j]->contest();
                break;
            }
        }
    }
}

void contestMisfits(std::span<WandTracker* const> fresh, std::span<const WandTracker* const> tracks) {
    for (WandTracker* t : fresh) {
        if (t->isLost() || t->windowFrames() < kMisfitFrames) continue;
        // The camera's noise as the other established tracks, of any layout,
        // have learnt it: the most any has, no less than the configured one.
        float camera = 1.0f;
        for (const WandTracker* o : tracks) {
            if (o != t && o->trialPassed()) camera = std::max(camera, o->noiseScale());
        }
        // The best fits of the other wands' tracks past their trial frames,
        // and of those still in them; a track this loop has lost is no
        // measure.
        float settled = INFINITY, early = INFINITY;
        for (const WandTracker* o : tracks) {
            if (o == t || !sameLayout(*o, *t) || o->isLost() || o->windowFrames() < kMisfitFrames) continue;
            float& best = o->windowFrames() >= kSettledFrames ? settled : early;
            best = std::min(best, std::max({o->windowMisfit(), o->noiseScale(), camera}));
        }
        const float misfit = t->windowMisfit();
        if (misfit > kMisfitLoseRatio * settled || misfit > kEarlyMisfitLoseRatio * early) {
            t->loseAndStartElsewhere();
        } else if (misfit > kMisfitHoldRatio * std::min(settled, early)) {
            t->contest();
        }
    }
}

namespace {

// The wands whose LEDs a fresh track's blobs may be: those with no track of
// their own, or a fresh one; an established track's blobs are its own.
bool candidate(const WandTracker& o) { return !o.trialPassed(); }

// The log of the odds, for each other wand of t's layout that may own them,
// that the blobs t takes at that pose are that wand's LEDs rather than t's.
template <typename Weigh>
void weighLeans(const WandTracker& t, std::span<const WandTracker* const> tracks, const tracking::GlassesPose& glasses,
                const tracking::WandPose& pose, std::span<const tracking::LedBlobPair> leds, Weigh&& weigh) {
    if (leds.size() < tracking::TrackHealth::kTrialLeds) return;
    const auto own = t.imuUpModel();
    if (!own) return;
    const auto ownMisses = missesAtLean(glasses, pose, leds, *own);
    if (!ownMisses) return;
    // Gaussian blobs: the log of the odds of one lean against another is
    // half the difference of the squares they miss by, in the variance.
    const float sigma = t.config().imageSigma;
    const float variance = std::max(t.noiseScale(), 1.0f) * sigma * sigma;
    for (const WandTracker* o : tracks) {
        if (o == &t || !sameLayout(*o, t) || !candidate(*o)) continue;
        const auto up = o->imuUpModel();
        if (!up) continue;
        if (const auto misses = missesAtLean(glasses, pose, leds, *up))
            weigh(o, (*ownMisses - *misses) / (2.0f * variance));
    }
}

void loseToLikelierLeans(std::span<WandTracker* const> fresh, std::span<const WandTracker* const> tracks) {
    // Two fresh tracks that each took the other's chain each hold evidence of
    // the exchange: the odds of both add up. Odds against it tell only that
    // the other track's blobs are its own wand's, which they may be while
    // this track shares them, or a third wand's: they clear this one of
    // nothing. A track whose own odds are against the exchange keeps its
    // blobs.
    static_vector<WandTracker*, usb::proto::ctl::kMaxWandDescriptions> losing;
    for (WandTracker* t : fresh) {
        if (t->isLost()) continue;
        for (const WandTracker* o : tracks) {
            if (o == t || !sameLayout(*o, *t) || !candidate(*o)) continue;
            const float mine = t->leanOdds(o);
            if (mine <= 0.0f) continue;
            const float theirs = o->isLost() ? 0.0f : std::max(o->leanOdds(t), 0.0f);
            const bool oneChain = !o->isLost() && sharedBlobs(*t, *o) >= tracking::TrackHealth::kTrialLeds;
            if (mine + theirs > (oneChain ? kSharedLeanLoseOdds : kLeanLoseOdds)) {
                if (!losing.full()) losing.push_back(t);
                break;
            }
        }
    }
    for (WandTracker* t : losing) t->loseAndStartElsewhere();
}

}  // namespace

void contestLeans(std::span<WandTracker* const> fresh, std::span<const WandTracker* const> tracks,
                  const tracking::GlassesPose& glasses) {
    for (WandTracker* t : fresh) {
        if (t->isLost()) continue;
        weighLeans(*t, tracks, glasses, tracking::poseFromState(t->filter().state()), t->takenLeds(),
                   [&](const WandTracker* o, float odds) { t->weighLean(o, odds); });
    }
    loseToLikelierLeans(fresh, tracks);
}

void weighSearchLeans(std::span<WandTracker* const> lost, std::span<const WandTracker* const> tracks,
                      const tracking::GlassesPose& glasses) {
    static_vector<WandTracker*, usb::proto::ctl::kMaxWandDescriptions> started;
    for (WandTracker* t : lost) {
        const auto fix = t->searchFix();
        if (!fix) continue;
        weighLeans(*t, tracks, glasses, fix->pose, fix->pairs,
                   [&](const WandTracker* o, float odds) { t->weighSearchFixLean(o, odds); });
        if (!t->isLost() && !started.full()) started.push_back(t);
    }
    loseToLikelierLeans({started.data(), started.size()}, tracks);
}

}  // namespace hmd::client
