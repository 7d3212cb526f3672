// The tracker end to end on synthetic wands with realistic noise and biases:
// reports and frames in the order the glasses send them, the poses compared
// with the true motion.
#include <cmath>
#include <cstdio>
#include <map>
#include <variant>

#include <gtest/gtest.h>

#include "hmd/client/multi_wand_tracker/multi_wand_tracker.h"
#include "sim/wand/glasses.h"

namespace hmd::client {
namespace {

namespace proto = usb::proto::ctl;
using sim::wand::HiddenSpan;
using sim::wand::SyntheticGlasses;
using sim::wand::SyntheticWandConfig;

constexpr std::int64_t kMillisecondNs = 1'000'000;
// Starts well away from zero, since processWandReport skips any sample stamped zero.
constexpr std::int64_t kFirstSampleNs = 1'000'000'000;
// The stillness window is full 400 samples after the first.
constexpr std::int64_t kStillnessEndNs = kFirstSampleNs + 400 * kMillisecondNs;

constexpr std::int64_t kMovingNs = 10'000 * kMillisecondNs;

// The last argument differs per wand: 12 for handle 1, 13 for handle 2.
SyntheticWandConfig wandConfig(std::uint8_t handle, std::uint32_t pcbRevision, double lateral, double phase) {
    return sim::wand::restThenMove(handle, pcbRevision, lateral, phase, kFirstSampleNs, kStillnessEndNs, 11 + handle);
}

// Keeps running sums instead of the errors themselves. Takes metres and radians; errors of 3 mm
// and 4 mm give sqrt((9 + 16) / 2), about 3.54 mm. With no poses the division gives NaN, which
// fails any upper-bound check.
struct ErrorSums {
    double positionSquares = 0;
    double angleSquares = 0;
    std::size_t poses = 0;

    void add(double position, double angle) {
        positionSquares += position * position;
        angleSquares += angle * angle;
        ++poses;
    }
    double positionRmseMm() const { return 1e3 * std::sqrt(positionSquares / static_cast<double>(poses)); }
    double angleRmseDeg() const { return std::sqrt(angleSquares / static_cast<double>(poses)) * 180.0 / M_PI; }
};

// What one run shows of one wand. A time of -1 means it has not happened yet, and each time keeps
// only its first occurrence.
struct WandFigures {
    std::int64_t firstPoseNs = -1;
    ErrorSums errors;
    // Frames after which the wand was lost although it had been tracked.
    std::size_t lossesWhileVisible = 0;
    // Set only by a loss inside a hidden span; a loss at other times goes into the count above.
    std::int64_t lostAtNs = -1;
    std::int64_t foundAgainNs = -1;
    // The state after the previous frame, against which the next frame's state shows a loss or a
    // return.
    bool tracked = false;
};

// The tracker ignores wands it has no record of, so this must run before the first packet. The LED
// callback just reports success, as the synthetic wands need no pattern set through it.
void describeWands(MultiWandTracker& tracker, const SyntheticGlasses& glasses) {
    const auto descriptions = glasses.descriptions();
    tracker.updateWands({descriptions.descriptions.data(), descriptions.descriptions.size()},
                        [](std::uint8_t, std::uint8_t) { return core::Result<>{}; });
}

// Spans are half-open and the margin extends only their end: a span from 2.0 s to 2.3 s with a 1 s
// margin covers 2.0 s up to, but not including, 3.3 s.
bool hiddenAround(const SyntheticWandConfig& c, std::int64_t t, std::int64_t margin) {
    for (const HiddenSpan& h : c.hidden) {
        if (t >= h.fromNs && t < h.untilNs + margin) return true;
    }
    return false;
}

// Runs the glasses until endNs; errors count only outside the hidden spans and
// the second after them (time to find the wand again and settle).
std::map<std::uint8_t, WandFigures> run(SyntheticGlasses& glasses, std::int64_t endNs) {
    MultiWandTracker tracker;
    describeWands(tracker, glasses);
    std::map<std::uint8_t, WandFigures> figures;
    for (;;) {
        const sim::wand::BulkPacket packet = glasses.next();
        // The first packet to arrive after the end is dropped, so every figure comes from packets
        // up to endNs.
        if (packet.arrivalNs > endNs) break;
        if (const auto* report = std::get_if<proto::WandReport0Packet>(&packet.record)) {
            const auto pose = tracker.processWandReport(*report);
            EXPECT_TRUE(pose.hasValue());
            if (!pose->has_value()) continue;
            // The pose is for the report's newest sample, in slot 0, so the truth is taken at that
            // time and not at the packet's arrival.
            const auto t = static_cast<std::int64_t>(report->sampleTimeNs[0]);
            WandFigures& f = figures[report->wandHandle];
            // Noted before the hidden check below, which only keeps poses out of the error sums.
            if (f.firstPoseNs < 0) f.firstPoseNs = t;
            const auto& wand = glasses.wand(report->wandHandle);
            if (hiddenAround(wand.config(), t, 1'000 * kMillisecondNs)) continue;
            const tracking::WandPose truth = wand.truePose(t);
            const double position = (pose->value().position - truth.position).cast<double>().norm();
            const double angle =
                pose->value().orientation.cast<double>().angularDistance(truth.orientation.cast<double>());
            f.errors.add(position, angle);
        } else {
            const auto& frame = std::get<proto::WandBlobs0Packet>(packet.record);
            EXPECT_TRUE(tracker.processBlobFrame(frame).hasValue());
            for (const auto& wand : glasses.wands()) {
                WandFigures& f = figures[wand.handle()];
                // describeWands made a record for each wand, so find gives no null here; it takes
                // no lock, which is fine on this single thread.
                const bool lost = tracker.find(wand.handle())->tracker.isLost();
                // A return counts only after a loss in a hidden span, so the wand's first start is
                // not taken for one. f.tracked still holds the previous frame's state, which is
                // why it is updated last.
                if (!lost && !f.tracked && f.lostAtNs >= 0 && f.foundAgainNs < 0) f.foundAgainNs = frame.frameTimeNs;
                if (lost && f.tracked) {
                    // No margin here: a wand lost once its span has ended counts as lost while
                    // visible.
                    if (hiddenAround(wand.config(), frame.frameTimeNs, 0)) {
                        if (f.lostAtNs < 0) f.lostAtNs = frame.frameTimeNs;
                    } else {
                        ++f.lossesWhileVisible;
                    }
                }
                f.tracked = !lost;
            }
        }
    }
    return figures;
}

// Times are given from the end of stillness, so a wand that never gave a pose prints -1.400 s.
void printFigures(const char* name, std::uint8_t handle, const WandFigures& f) {
    std::printf("%s wand %u: first pose %.3f s after stillness; RMSE %.2f mm %.3f deg over %zu poses; "
                "%zu losses while visible\n",
                name, unsigned{handle}, static_cast<double>(f.firstPoseNs - kStillnessEndNs) / 1e9,
                f.errors.positionRmseMm(), f.errors.angleRmseDeg(), f.errors.poses, f.lossesWhileVisible);
}

void expectTrackedWell(const WandFigures& f) {
    // Checked first because the -1 of a wand without a pose would pass the upper bound below. A
    // failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_GE(f.firstPoseNs, 0);
    EXPECT_LE(f.firstPoseNs - kStillnessEndNs, 1'500 * kMillisecondNs);
    // Ten seconds of run-ahead poses: nearly all the IMU samples of the motion.
    EXPECT_GT(f.errors.poses, 2'400u);
    EXPECT_LE(f.errors.positionRmseMm(), 5.0);
    EXPECT_LE(f.errors.angleRmseDeg(), 1.0);
    EXPECT_EQ(f.lossesWhileVisible, 0u);
}

TEST(MultiWandTrackerEndToEnd, OneWandFollowsItsPath) {
    SyntheticGlasses glasses({}, {wandConfig(1, 3, 0.0, 0.0)});
    const auto figures = run(glasses, kStillnessEndNs + kMovingNs);
    printFigures("one wand", 1, figures.at(1));
    expectTrackedWell(figures.at(1));
}

TEST(MultiWandTrackerEndToEnd, BriefOcclusionKeepsTheTrackALongOneLosesIt) {
    SyntheticWandConfig c = wandConfig(1, 2, 0.0, 0.5);
    const std::int64_t brief = kStillnessEndNs + 1'000 * kMillisecondNs;
    const std::int64_t longer = kStillnessEndNs + 2'000 * kMillisecondNs;
    c.hidden = {{brief, brief + 100 * kMillisecondNs}, {longer, longer + 300 * kMillisecondNs}};
    SyntheticGlasses glasses({}, {c});
    const WandFigures f = run(glasses, longer + 1'500 * kMillisecondNs).at(1);
    std::printf("occluded wand: lost %.3f s into the 300 ms occlusion, found again %.3f s after it ended\n",
                static_cast<double>(f.lostAtNs - longer) / 1e9,
                static_cast<double>(f.foundAgainNs - (longer + 300 * kMillisecondNs)) / 1e9);
    // lostAtNs keeps the first loss in either span, so a time before the longer one can only come
    // from the brief one. A track that was never lost leaves -1 and fails here too.
    EXPECT_GE(f.lostAtNs, longer) << "the 100 ms occlusion lost the track";
    EXPECT_LT(f.lostAtNs, longer + 300 * kMillisecondNs);
    // The IMU carried the lost track on: the first frame that shows its LEDs
    // again takes it up.
    EXPECT_GE(f.foundAgainNs, longer + 300 * kMillisecondNs);
    // With the check above, the return must fall between 3.700 s and 3.717 s.
    EXPECT_LE(f.foundAgainNs, longer + 300 * kMillisecondNs + 17 * kMillisecondNs);
    EXPECT_EQ(f.lossesWhileVisible, 0u);
}

// The wands are set apart sideways and in phase, and updateWands gives each the config of its own
// revision. Both must meet the same limits as a wand alone.
TEST(MultiWandTrackerEndToEnd, TwoWandsOfDifferentRevisionsAtOnce) {
    SyntheticGlasses glasses({}, {wandConfig(1, 2, -0.15, 0.0), wandConfig(2, 3, 0.15, 1.3)});
    const auto figures = run(glasses, kStillnessEndNs + kMovingNs);
    // A wand gets its entry with the first frame even if it is never tracked, so this checks only
    // that both were there; the loop judges the tracking.
    ASSERT_EQ(figures.size(), 2u);
    for (const auto& [handle, f] : figures) {
        printFigures("two wands,", handle, f);
        expectTrackedWell(f);
    }
}

// Has its own loop because run() passes on every frame, while here the frames must stop and the
// reports continue.
TEST(MultiWandTrackerEndToEnd, PosesStopWhenTheRunAheadReachesItsBound) {
    SyntheticGlasses glasses({}, {wandConfig(1, 3, 0.0, 0.0)});
    MultiWandTracker tracker;
    describeWands(tracker, glasses);
    // Tracked for a second, then the frames stop coming: the run-ahead pose
    // stays while the newest sample is less than 0.2 s past the last frame.
    const std::int64_t framesEndNs = kStillnessEndNs + 1'000 * kMillisecondNs;
    std::int64_t lastFrameNs = 0;
    std::int64_t lastPoseNs = 0;
    bool tracked = false;
    for (;;) {
        const sim::wand::BulkPacket packet = glasses.next();
        // Half a second without frames outlasts the 0.2 s bound, so reports from both sides of it
        // are seen.
        if (packet.arrivalNs > framesEndNs + 500 * kMillisecondNs) break;
        if (const auto* report = std::get_if<proto::WandReport0Packet>(&packet.record)) {
            const auto pose = tracker.processWandReport(*report);
            ASSERT_TRUE(pose.hasValue());
            const auto newest = static_cast<std::int64_t>(report->sampleTimeNs[0]);
            // Samples no newer than the last frame are left out, as the lead is counted from that
            // frame. A lead of 199 ms must give a pose, one of 200 ms must not.
            if (tracked && newest > lastFrameNs) {
                EXPECT_EQ(pose->has_value(), newest - lastFrameNs < MultiWandTracker::kMaxRunAheadNs) << newest;
            }
            if (pose->has_value()) lastPoseNs = newest;
        } else if (packet.arrivalNs <= framesEndNs) {
            const auto& frame = std::get<proto::WandBlobs0Packet>(packet.record);
            ASSERT_TRUE(tracker.processBlobFrame(frame).hasValue());
            lastFrameNs = frame.frameTimeNs;
            // Trust, not just a track, is what counts: processBlobFrame clears the run-ahead of a
            // wand whose pose is not trusted, and no pose would follow.
            tracked = tracker.find(1)->tracker.poseTrusted();
        }
    }
    // Without this, a wand never trusted would skip the check in the loop and leave it untested.
    ASSERT_TRUE(tracked);
    // The last pose came from the last 1 kHz sample inside the bound.
    EXPECT_LT(lastPoseNs, lastFrameNs + MultiWandTracker::kMaxRunAheadNs);
    // Together with the line above: for a last frame at 2.400 s, the last pose must be at 2.599 s
    // or later, but before 2.600 s.
    EXPECT_GE(lastPoseNs + kMillisecondNs, lastFrameNs + MultiWandTracker::kMaxRunAheadNs);
}

}  // namespace
}  // namespace hmd::client
