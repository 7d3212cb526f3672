#include "hmd/client/multi_wand_tracker/fresh_track_contest.h"

#include <algorithm>
#include <cstddef>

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

}  // namespace

void contestSharedBlobs(std::span<WandTracker* const> fresh) {
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        for (std::size_t j = i + 1; j < fresh.size(); ++j) {
            const auto a = fresh[i]->takenBlobs(), b = fresh[j]->takenBlobs();
            const auto shared = std::count_if(a.begin(), a.end(), [&](const Point2& p) {
                return std::any_of(b.begin(), b.end(), [&](const Point2& q) { return p.x == q.x && p.y == q.y; });
            });
            if (shared == 0) continue;
            switch (decide(*fresh[i], *fresh[j], static_cast<std::size_t>(shared))) {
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

}  // namespace hmd::client
