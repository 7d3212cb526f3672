/*
 * Turns the glasses' IMU reports and shared blob frames into one pose per wand. A blob frame
 * passes through every wand's filter in three passes, then restarts each trusted wand's run-ahead
 * from its filter state. IMU reports feed the filter and advance the run-ahead, from which the
 * returned pose is read. A wand needs its record from updateWands before its reports have effect.
 * One mutex guards the records, so reports and frames may come from different threads.
 */
#include "hmd/client/multi_wand_tracker/multi_wand_tracker.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "hmd/client/multi_wand_tracker/fresh_track_contest.h"
#include "hmd/tracking/delaunay.h"
#include "hmd/tracking/wand_layout.h"
#include "logg/log.h"

namespace hmd::client {

namespace proto = usb::proto::ctl;
using tracking::ImuSample;
using tracking::Point2;
using tracking::WandPose;

namespace {

// In the centroids' own units squared: two points less than 0.001 apart count as one.
constexpr double kMinSquaredSeparation = 1e-6;

bool finite(std::span<const float> values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// Each count becomes a float before the scale applies, so a fractional scale keeps its effect; a
// float holds every 16-bit count exactly.
Eigen::Vector3f scaled(const std::array<std::int16_t, 3>& raw, float scale) {
    return Eigen::Vector3f(static_cast<float>(raw[0]), static_cast<float>(raw[1]), static_cast<float>(raw[2])) * scale;
}

}  // namespace

PerWandTracker::PerWandTracker(std::uint8_t handle, float gyro, float accel, const tracking::WandTrackerConfig& config)
    : wandHandle(handle), gyroScale(gyro), accelScale(accel), tracker(config) {}

void MultiWandTracker::updateWands(std::span<const proto::WandDescription> descriptions,
                                   const LedPatternSetter& setLedPattern) {
    // The lock is held while setLedPattern runs, and std::mutex is not recursive: the callback
    // must not call a locking method of this tracker.
    std::lock_guard lock(mutex_);
    // Dropping a record drops its filter, so a handle that goes and comes back starts anew. An
    // empty list removes every wand.
    std::erase_if(wands_, [&](const auto& entry) {
        return std::none_of(descriptions.begin(), descriptions.end(),
                            [&](const proto::WandDescription& d) { return d.handle == entry.first; });
    });
    for (const proto::WandDescription& d : descriptions) {
        // A known handle keeps the scales and config it was created with, even if its description
        // now differs. A handle listed twice takes its first description.
        if (wands_.contains(d.handle)) continue;
        const tracking::WandTrackerConfig config = tracking::wandTrackerConfig(d.pcbRevision);
        // The first handle is the map key, the rest are constructor arguments: the record is built
        // inside the map because it cannot be copied.
        wands_.try_emplace(d.handle, d.handle, tracking::kGyroScale, tracking::accelScaleForFirmware(d.major, d.minor),
                           config);
        if (auto r = setLedPattern(d.handle, static_cast<std::uint8_t>(config.ledMode)); !r) {
            logg::logAndReturnErrorFmt(LOGG_HERE, r.error(), "error setting wand {} LED pattern", unsigned{d.handle});
        }
    }
}

// An unknown handle gives an empty pose, not an error, and a sample that fails is logged while the
// rest of the report still counts.
core::Result<std::optional<WandPose>> MultiWandTracker::processWandReport(const proto::WandReport0Packet& report) {
    std::lock_guard lock(mutex_);
    const auto it = wands_.find(report.wandHandle);
    if (it == wands_.end()) return std::optional<WandPose>{};
    PerWandTracker& w = it->second;
    const unsigned handle = w.wandHandle;
    // Slot 0 holds the newest sample, so walking down feeds them oldest first. The test comes
    // before the decrement: three slots would give k = 2, 1, 0, and the unsigned index never wraps
    // inside the body.
    for (std::size_t k = proto::kWandReportSamples; k-- > 0;) {
        if (report.sampleTimeNs[k] == 0) continue;
        ImuSample s;
        s.gyro = w.gyroAlignment * scaled(report.gyro[k], w.gyroScale);
        s.accel = w.accelAlignment * scaled(report.accel[k], w.accelScale);
        s.timestampNs = static_cast<std::int64_t>(report.sampleTimeNs[k]);
        // The filter goes first: a sample it refuses is kept from the run-ahead too, so that the
        // pose does not move by motion the filter has not taken.
        if (auto r = w.tracker.addImuSample(s); !r) {
            logg::logAndReturnErrorFmt(LOGG_HERE, r.error(), "error processing wand {} IMU sample", handle);
            continue;
        }
        if (auto r = w.runAhead.advance(s); !r) {
            logg::logAndReturnErrorFmt(LOGG_HERE, r.error(), "error advancing wand {} run-ahead", handle);
        }
    }
    const std::int64_t tState = w.runAhead.stateTimeNs();
    const std::int64_t tNewest = w.runAhead.newestSampleTimeNs();
    // Both times must be set, and the bound is strict: a state at 1.000 s with a newest sample at
    // 1.199 s gives a pose, one at 1.200 s does not.
    if (tState >= 1 && tNewest >= 1 && tNewest - tState < kMaxRunAheadNs) {
        return std::optional<WandPose>{tracking::poseFromState(w.runAhead.state())};
    }
    return std::optional<WandPose>{};
}

void prepareCentroids(std::span<const proto::BlobCentroid> centroids, PreparedCentroids& points) {
    points.clear();
    for (const proto::BlobCentroid& c : centroids) {
        // A NaN would break the sort's ordering.
        if (std::isfinite(c[0]) && std::isfinite(c[1])) points.push_back({c[0], c[1]});
    }
    std::sort(points.begin(), points.end(), tracking::lessXY);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        // Each point is measured from the last one kept, not the last one seen. On one row at x =
        // 0, 0.0006 and 0.0012 the second is dropped (3.6e-7) and the third stays (1.44e-6 from
        // the first).
        if (kept > 0) {
            const float dx = points[i].x - points[kept - 1].x;
            const float dy = points[i].y - points[kept - 1].y;
            if (static_cast<double>(dx * dx + dy * dy) < kMinSquaredSeparation) continue;
        }
        points[kept++] = points[i];
    }
    points.resize(kept);
}

core::Result<> MultiWandTracker::processBlobFrame(const proto::WandBlobs0Packet& frame) {
    // Every wand's filter would take this pose, so the frame is dropped before any sees it. That
    // counts as success, and the run-aheads go on from their earlier states.
    if (!finite(frame.orientation) || !finite(frame.position)) {
        logg::logWarning("blob frame at {} ns skipped: the glasses' pose is not finite", frame.frameTimeNs);
        return {};
    }
    PreparedCentroids points;
    // The packet's own count is capped at the array's size, so a larger one cannot make the span
    // read past the end.
    const std::size_t count = std::min<std::uint64_t>(frame.count, frame.centroids.size());
    prepareCentroids({frame.centroids.data(), count}, points);
    // The packet stores the quaternion as x, y, z, w, so index 3 goes first.
    const tracking::GlassesPose glasses{
        tracking::quaternionFromWxyz(frame.orientation[3], frame.orientation[0], frame.orientation[1],
                                     frame.orientation[2]),
        Eigen::Vector3f(frame.position[0], frame.position[1], frame.position[2])};
    const tracking::BlobFrameView view{frame.frameTimeNs, {points.data(), points.size()}};

    std::lock_guard lock(mutex_);
    // Established tracks first: the blobs their predictions explained and
    // their updates took are theirs. Then the fresh tracks, on the blobs left,
    // which they may share, and then contest. Then the lost wands, which must
    // not start on any track's blobs (two wands of one revision show the same
    // cross-ratios). Blobs a track only predicts near stay free: a track gone
    // wrong would otherwise hold its place against the wand's own start.
    static_vector<Point2, proto::kMaxWandDescriptions * tracking::kWandLedCount> claimed;
    const auto claim = [&](const tracking::WandTracker& t) {
        for (const tracking::LedBlobPair& p : t.takenLeds()) {
            if (!claimed.full()) claimed.push_back({p.imageX, p.imageY});
        }
    };
    // Each wand sees the frame once, in the pass its state at the frame's
    // start chose: one lost in the first pass would otherwise take a second
    // start-up fix, and learn its blob noise twice, from the same blobs.
    enum Pass : unsigned char { kEstablished, kFresh, kLost };
    // Indexed by handle: 256 entries cover every 8-bit key.
    std::array<Pass, 256> passAtStart{};
    for (const auto& [key, w] : wands_) {
        passAtStart[key] = w.tracker.trialPassed() ? kEstablished : w.tracker.isLost() ? kLost : kFresh;
    }
    PreparedCentroids unclaimed;
    // The frame without the claimed blobs.
    const auto leftOver = [&] {
        unclaimed.clear();
        for (const Point2& c : points) {
            // Exact equality is enough because claimed points come from this same frame; a
            // tolerance could also take away a neighbouring blob.
            const bool theirs = std::any_of(claimed.begin(), claimed.end(),
                                            [&](const Point2& p) { return p.x == c.x && p.y == c.y; });
            if (!theirs) unclaimed.push_back(c);
        }
        return tracking::BlobFrameView{view.timeNs, {unclaimed.data(), unclaimed.size()}};
    };
    // These point into the map's records, which stay put while the lock keeps updateWands from
    // adding or removing any.
    static_vector<tracking::WandTracker*, proto::kMaxWandDescriptions> fresh, lost;
    static_vector<const tracking::WandTracker*, proto::kMaxWandDescriptions> tracks;
    for (const auto& [key, w] : wands_) {
        if (!tracks.full()) tracks.push_back(&w.tracker);
    }
    for (const Pass pass : {kEstablished, kFresh, kLost}) {
        // The fresh tracks all see the blobs that the established ones left,
        // the lost wands those that no track took.
        tracking::BlobFrameView blobs = pass == kEstablished ? view : leftOver();
        for (auto& [key, w] : wands_) {
            if (passAtStart[key] != pass) continue;
            // An established track sees the blobs the tracks before it left.
            if (pass == kEstablished && !claimed.empty()) blobs = leftOver();
            // An error ends the frame here: wands not yet reached do not see it, and no run-ahead
            // is reset.
            if (auto r = w.tracker.processFrame(glasses, blobs); !r) {
                return logg::logAndReturnErrorFmt(LOGG_HERE, r.error(), "error processing blob frame for wand {}",
                                                  unsigned{w.wandHandle});
            }
            // Noted before the check below, so that a wand still searching and one that has just
            // started its track are both weighed after the loop.
            if (pass == kLost && !lost.full()) lost.push_back(&w.tracker);
            if (w.tracker.isLost()) continue;
            if (pass == kEstablished) {
                claim(w.tracker);
            } else if (pass == kFresh && !fresh.full()) {
                fresh.push_back(&w.tracker);
            }
        }
        if (pass != kFresh) continue;
        contestSharedBlobs({fresh.data(), fresh.size()});
        contestMisfits({fresh.data(), fresh.size()}, {tracks.data(), tracks.size()});
        contestLeans({fresh.data(), fresh.size()}, {tracks.data(), tracks.size()}, glasses);
        // Claimed before the lost pass builds its view, so that no search is offered a blob one of
        // these tracks holds.
        for (const tracking::WandTracker* t : fresh) {
            claim(*t);
        }
    }
    // Must come before the loop below, so that a track found lost here has its run-ahead cleared
    // in the same frame.
    weighSearchLeans({lost.data(), lost.size()}, {tracks.data(), tracks.size()}, glasses);
    for (auto& [key, w] : wands_) {
        const unsigned handle = w.wandHandle;
        // A lost track's last state may be the one that diverged.
        if (w.tracker.isLost() || !w.tracker.poseTrusted()) {
            w.runAhead.clear();
            continue;
        }
        const auto state = w.tracker.getState();
        if (!state) {
            logg::logAndReturnErrorFmt(LOGG_HERE, state.error(), "failed to estimate wand {} state", handle);
            continue;
        }
        // The state's own time goes with it: processWandReport measures the run-ahead's lead from
        // there, so each good frame renews the bound.
        if (auto r = w.runAhead.reset(state->state, state->timeNs); !r) {
            logg::logAndReturnErrorFmt(LOGG_HERE, r.error(), "failed to reset wand {} run-ahead state", handle);
        }
    }
    return {};
}

// The pointer holds until updateWands drops the handle; adding other wands does not move a record.
const PerWandTracker* MultiWandTracker::find(std::uint8_t handle) const {
    const auto it = wands_.find(handle);
    return it == wands_.end() ? nullptr : &it->second;
}

}  // namespace hmd::client
