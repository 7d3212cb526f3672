// The tracker over the harder synthetic scenarios, twenty seeds each: a table of
// its accuracy, its first poses, its losses and re-acquisitions, and the
// bounds no valid pose may break.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <numbers>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "hmd/client/multi_wand_tracker/multi_wand_tracker.h"
#include "sim/wand/scenarios.h"

namespace hmd::client {
namespace {

namespace proto = usb::proto::ctl;
using sim::wand::HiddenSpan;
using sim::wand::Scenario;
using sim::wand::SyntheticGlasses;

constexpr std::int64_t kMs = 1'000'000;
// The sanitizers' builds run a short form that checks the bounds only.
#if defined(QUORVANE_SANITIZE_ADDRESS) || defined(QUORVANE_SANITIZE_THREAD)
constexpr bool kShort = true;
#else
constexpr bool kShort = false;
#endif
constexpr std::uint64_t kSeeds = kShort ? 2 : 20;
// While tuning: QUORVANE_SCENARIO_SEEDS runs fewer seeds, QUORVANE_SCENARIO_ONLY
// only the scenarios whose names hold that text.
std::uint64_t seedCount() {
    const char* v = std::getenv("QUORVANE_SCENARIO_SEEDS");
    const unsigned long n = v ? std::strtoul(v, nullptr, 10) : 0;
    return n > 0 ? n : kSeeds;
}
// QUORVANE_SCENARIO_FIRST_SEED starts the seeds elsewhere, to check on seeds
// not tuned on.
std::uint64_t firstSeed() {
    const char* v = std::getenv("QUORVANE_SCENARIO_FIRST_SEED");
    const unsigned long n = v ? std::strtoul(v, nullptr, 10) : 0;
    return n > 0 ? n : 1;
}
bool selected(const std::string& name) {
    const char* v = std::getenv("QUORVANE_SCENARIO_ONLY");
    return !v || name.find(v) != std::string::npos;
}
constexpr std::int64_t kMotionNs = (kShort ? 3'000 : 8'000) * kMs;

// The bounds every valid pose keeps, and the accuracy goals.
constexpr double kMaxPositionErrorMm = 30;
constexpr double kMaxAngleErrorDeg = 3;
constexpr double kPositionRmseGoalMm = 3;
constexpr double kAngleRmseGoalDeg = 0.5;
constexpr std::int64_t kFirstPoseGoalNs = 1'000 * kMs;
constexpr std::int64_t kReacquisitionGoalNs = 500 * kMs;
// One wand; then the rev-2 and rev-3 wands of two.
struct Baseline {
    double positionMm, angleDeg;
};
constexpr Baseline kCleanBaselines[] = {{1.00, 0.296}, {1.12, 0.331}, {1.08, 0.384}};
// A track outlives its last LED update by at most the gap the tracker allows,
// until the next frame (60 Hz) reaches it 10 ms after its exposure.
constexpr std::int64_t kCoastNs = static_cast<std::int64_t>(tracking::WandTracker::kMaxUpdateGapNs) + 30 * kMs;

// The goals this tracker does not yet meet, by scenario: the table prints
// them marked, the test holds the rest.
enum Goal : unsigned {
    kAccuracy = 1,     // median RMSE of position and orientation
    kValidPose = 2,    // no valid pose beyond the bounds
    kReacquire = 4,    // a valid pose soon after the LEDs return
    kFirstPose = 8,    // a first pose soon after the stillness
    kHoldPartly = 16,  // no loss while two or more LEDs stay in view
    kRecover = 32,     // a valid pose soon after a loss while in view
};
// A wand in view may be lost at most this often in one eight-second run: a
// track that a wand of its layout passing close, or a misread chain, breaks
// is started again, but one dropped over and over is not being tracked. The
// crowded scenarios lose a wand in one run of eighty.
constexpr std::size_t kMaxLossesPerRun = 2;
struct Shortfall {
    const char* scenario;
    unsigned goals;
};
// Three wands of one layout at rest side by side under noisier blobs: a
// wand's start may take more than a second, and a track that moving wands
// leave may take more than half a second to start again; with dropouts too,
// a pose may lean a little past the bounds.
constexpr Shortfall kShortfalls[] = {
    {"IMU mount tilted 2 deg, offset 2 mm", kAccuracy | kValidPose},
    {"four wands, three rev-3, noise x1.5", kFirstPose},
    {"four wands, three rev-3, noise x1.5, 10% dropouts", kValidPose | kFirstPose},
    {"four wands, three rev-3, noise x1.5, faster x2.5", kFirstPose | kRecover},
};

unsigned shortfalls(const std::string& scenario) {
    for (const Shortfall& s : kShortfalls) {
        if (scenario == s.scenario) return s.goals;
    }
    return 0;
}

double degrees(double radians) { return radians * 180.0 / std::numbers::pi; }

struct RunFigures {
    double positionSquares = 0;
    double angleSquares = 0;
    std::size_t scoredPoses = 0;
    double maxPositionMm = 0;
    double maxAngleDeg = 0;
    std::int64_t firstPoseNs = -1;
    // Worst time from the end of an all-LED occlusion to the next valid pose.
    std::int64_t reacquisitionNs = -1;
    std::size_t lossesWhileVisible = 0;
    // Worst time from a loss while the wand was in view (two or more of its
    // LEDs in every frame of the coasting time before) to its next valid pose.
    std::int64_t recoveryNs = -1;
    // Valid poses given later than the coasting time into an all-LED occlusion.
    std::size_t posesWhileHidden = 0;
    // Losses while two or more of the wand's LEDs stayed in view of an occlusion.
    std::size_t lossesPartlyHidden = 0;

    double positionRmseMm() const {
        return scoredPoses ? 1e3 * std::sqrt(positionSquares / static_cast<double>(scoredPoses)) : INFINITY;
    }
    double angleRmseDeg() const {
        return scoredPoses ? degrees(std::sqrt(angleSquares / static_cast<double>(scoredPoses))) : INFINITY;
    }
};

// The LEDs of the wand's pattern that a span leaves in view.
int ledsLeft(const sim::wand::SyntheticWand& wand, const HiddenSpan& h) {
    return std::popcount(wand.layout().ledMask & ~h.leds & 0x7Fu);
}

// The span of the wand's occlusion that leaves it at most maxLeft LEDs, at t.
const HiddenSpan* hidden(const sim::wand::SyntheticWand& wand, std::int64_t t, std::int64_t before,
                         std::int64_t after, int maxLeft = 0) {
    for (const HiddenSpan& h : wand.config().hidden) {
        if (ledsLeft(wand, h) <= maxLeft && t >= h.fromNs + before && t < h.untilNs + after) return &h;
    }
    return nullptr;
}

std::map<std::uint8_t, RunFigures> run(const Scenario& scenario) {
    SyntheticGlasses glasses(scenario.glasses, scenario.wands);
    MultiWandTracker tracker;
    const auto descriptions = glasses.descriptions();
    tracker.updateWands({descriptions.descriptions.data(), descriptions.descriptions.size()},
                        [](std::uint8_t, std::uint8_t) { return core::Result<>{}; });
    std::map<std::uint8_t, RunFigures> figures;
    // Whether the wand's track has given a valid pose: a loss is of the poses
    // a user had, and a fresh track dropped before its first counts only in
    // the time to the next pose.
    std::map<std::uint8_t, bool> givingPoses;
    std::map<std::uint8_t, std::int64_t> returnedNs;
    std::map<std::uint8_t, std::int64_t> droppedNs;
    // The last frame that showed fewer than two of the wand's LEDs: one that
    // leaves the image, or whose blobs merge with another wand's, is not in
    // view, whatever its occlusions say.
    std::map<std::uint8_t, std::int64_t> outOfViewNs;
    for (;;) {
        const sim::wand::BulkPacket packet = glasses.next();
        if (packet.arrivalNs > scenario.endNs) break;
        if (const auto* report = std::get_if<proto::WandReport0Packet>(&packet.record)) {
            const auto pose = tracker.processWandReport(*report);
            EXPECT_TRUE(pose.hasValue());
            if (!pose->has_value()) continue;
            const auto t = static_cast<std::int64_t>(report->sampleTimeNs[0]);
            RunFigures& f = figures[report->wandHandle];
            const auto& wand = glasses.wand(report->wandHandle);
            if (f.firstPoseNs < 0) f.firstPoseNs = t;
            givingPoses[report->wandHandle] = true;
            if (const auto r = returnedNs.find(report->wandHandle); r != returnedNs.end() && t >= r->second) {
                f.reacquisitionNs = std::max(f.reacquisitionNs, t - r->second);
                returnedNs.erase(r);
            }
            if (const auto d = droppedNs.find(report->wandHandle); d != droppedNs.end() && t >= d->second) {
                f.recoveryNs = std::max(f.recoveryNs, t - d->second);
                droppedNs.erase(d);
            }
            const tracking::WandPose truth = wand.truePose(t);
            const double position = (pose->value().position - truth.position).cast<double>().norm();
            const double angle =
                pose->value().orientation.cast<double>().angularDistance(truth.orientation.cast<double>());
            f.maxPositionMm = std::max(f.maxPositionMm, 1e3 * position);
            f.maxAngleDeg = std::max(f.maxAngleDeg, degrees(angle));
            if (hidden(wand, t, kCoastNs, 0)) ++f.posesWhileHidden;
            // Accuracy counts in motion, away from occlusions that leave fewer
            // than two LEDs and the second after them: with two the track holds.
            if (t < scenario.stillEndNs || hidden(wand, t, 0, 1'000 * kMs, 1)) continue;
            f.positionSquares += position * position;
            f.angleSquares += angle * angle;
            ++f.scoredPoses;
        } else {
            const auto& frame = std::get<proto::WandBlobs0Packet>(packet.record);
            EXPECT_TRUE(tracker.processBlobFrame(frame).hasValue());
            for (const auto& wand : glasses.wands()) {
                RunFigures& f = figures[wand.handle()];
                const bool now = !tracker.find(wand.handle())->tracker.isLost();
                const auto& blobs = glasses.lastFrame().blobs;
                const auto shown = std::count_if(blobs.begin(), blobs.end(), [&](const sim::wand::Blob& b) {
                    return b.wandHandle == wand.handle() && b.led != sim::wand::kClutter;
                });
                if (shown < 2) outOfViewNs[wand.handle()] = frame.frameTimeNs;
                const auto left = outOfViewNs.find(wand.handle());
                const bool inView = left == outOfViewNs.end() || frame.frameTimeNs - left->second > kCoastNs;
                // Re-acquisition counts from the end of any occlusion that
                // leaves fewer than two LEDs.
                const HiddenSpan* span = hidden(wand, frame.frameTimeNs, 0, 0, 1);
                if (span) returnedNs[wand.handle()] = span->untilNs;
                const bool partly = hidden(wand, frame.frameTimeNs, 0, 0, tracking::kWandLedCount) && !span;
                if (!now && givingPoses[wand.handle()] && !span && (partly || inView)) {
                    ++(partly ? f.lossesPartlyHidden : f.lossesWhileVisible);
                    if (!droppedNs.contains(wand.handle())) droppedNs[wand.handle()] = frame.frameTimeNs;
                }
                if (!now) givingPoses[wand.handle()] = false;
            }
        }
    }
    for (auto& [handle, t] : droppedNs) {
        if (t < scenario.endNs - kReacquisitionGoalNs) figures[handle].recoveryNs = INT64_MAX;
    }
    for (auto& [handle, t] : returnedNs) {
        // Never found again after an occlusion that ended.
        if (t < scenario.endNs) figures[handle].reacquisitionNs = INT64_MAX;
    }
    return figures;
}

// The seeds' runs are independent of each other: a few threads share them, so
// that the table's wall time is not the whole suite's longest, and the figures
// come back in seed order, as one thread would give them.
std::vector<std::map<std::uint8_t, RunFigures>> runAll(const std::vector<Scenario>& scenarios) {
    std::vector<std::map<std::uint8_t, RunFigures>> figures(scenarios.size());
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i = next++; i < scenarios.size(); i = next++) figures[i] = run(scenarios[i]);
    };
    const unsigned threads = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
    std::vector<std::jthread> helpers;
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
    helpers.clear();
    return figures;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

double worst(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

struct Column {
    std::vector<double> positionRmse, angleRmse, maxPosition, maxAngle, firstPose, reacquisition, recovery;
    std::size_t losses = 0, mostLosses = 0, hiddenPoses = 0, partlyHiddenLosses = 0;
};

double seconds(std::int64_t ns) { return ns == INT64_MAX ? INFINITY : static_cast<double>(ns) / 1e9; }

TEST(MultiWandTrackerScenarios, EveryScenarioKeepsItsBounds) {
    const std::size_t count = sim::wand::hardScenarios(1, kMotionNs).size();
    std::printf("%-44s %4s | %-13s | %-13s | %-13s | %-11s | %6s | %-12s | %6s %6s\n", "scenario (over seeds)", "wand",
                "pos RMSE mm", "ori RMSE deg", "max err mm/deg", "first pose s", "reacq s", "losses", "hidden",
                "partly");
    std::printf("%-44s %4s | %-13s | %-13s | %-13s | %-11s | %6s | %-12s | %6s %6s\n", "", "", "median worst",
                "median worst", "worst", "median worst", "worst", "all run recov", "poses", "losses");
    for (std::size_t k = 0; k < count; ++k) {
        if (!selected(sim::wand::hardScenarios(1, kMotionNs)[k].name)) continue;
        std::map<std::uint8_t, Column> columns;
        std::vector<Scenario> scenarios;
        for (std::uint64_t seed = firstSeed(); seed < firstSeed() + seedCount(); ++seed)
            scenarios.push_back(sim::wand::hardScenarios(seed, kMotionNs)[k]);
        const Scenario& first = scenarios.front();
        const auto figuresOfSeeds = runAll(scenarios);
        for (std::size_t i = 0; i < scenarios.size(); ++i) {
            const Scenario& scenario = scenarios[i];
            for (const auto& w : scenario.wands) columns[w.handle];
            for (const auto& [handle, f] : figuresOfSeeds[i]) {
                Column& c = columns[handle];
                c.positionRmse.push_back(f.positionRmseMm());
                c.angleRmse.push_back(f.angleRmseDeg());
                c.maxPosition.push_back(f.maxPositionMm);
                c.maxAngle.push_back(f.maxAngleDeg);
                c.firstPose.push_back(f.firstPoseNs < 0 ? INFINITY : seconds(f.firstPoseNs - scenario.stillEndNs));
                c.reacquisition.push_back(f.reacquisitionNs < 0 ? 0.0 : seconds(f.reacquisitionNs));
                c.recovery.push_back(f.recoveryNs < 0 ? 0.0 : seconds(f.recoveryNs));
                c.losses += f.lossesWhileVisible;
                c.mostLosses = std::max(c.mostLosses, f.lossesWhileVisible);
                c.hiddenPoses += f.posesWhileHidden;
                c.partlyHiddenLosses += f.lossesPartlyHidden;
            }
        }
        for (const auto& w : first.wands) {
            const Column& c = columns[w.handle];
            const bool neverSeen = std::any_of(w.hidden.begin(), w.hidden.end(), [&](const HiddenSpan& h) {
                return h.fromNs <= first.firstSampleNs && h.untilNs >= first.endNs;
            });
            const bool seenAtStart = std::none_of(w.hidden.begin(), w.hidden.end(), [&](const HiddenSpan& h) {
                return h.fromNs <= first.stillEndNs + kFirstPoseGoalNs && h.untilNs > first.firstSampleNs;
            });
            SCOPED_TRACE(first.name + ", wand " + std::to_string(w.handle));
            if (c.firstPose.empty() || std::all_of(c.firstPose.begin(), c.firstPose.end(), [](double v) { return std::isinf(v); })) {
                std::printf("%-44s %4u | no valid pose in any run\n", first.name.c_str(), unsigned{w.handle});
                // The short runs of the sanitizer builds can end before a slow start.
                if (!kShort) {
                    EXPECT_TRUE(neverSeen) << "never tracked";
                }
                continue;
            }
            std::printf(
                "%-44s %4u | %6.2f %6.2f | %6.3f %6.3f | %6.1f %5.2f | %5.3f %5.3f | %6.3f | %3zu %2zu %5.3f | %6zu %6zu\n",
                first.name.c_str(), unsigned{w.handle}, median(c.positionRmse), worst(c.positionRmse),
                median(c.angleRmse), worst(c.angleRmse), worst(c.maxPosition), worst(c.maxAngle), median(c.firstPose),
                worst(c.firstPose), worst(c.reacquisition), c.losses, c.mostLosses, worst(c.recovery), c.hiddenPoses,
                c.partlyHiddenLosses);
            const unsigned missed = shortfalls(first.name);
            if (missed != 0) {
                std::printf("%-44s      | goals not met:%s%s%s%s%s%s\n", "", missed & kAccuracy ? " accuracy" : "",
                            missed & kValidPose ? " valid-pose bounds" : "", missed & kReacquire ? " re-acquisition" : "",
                            missed & kFirstPose ? " first pose" : "",
                            missed & kHoldPartly ? " partial occlusion held" : "",
                            missed & kRecover ? " recovery after a loss in view" : "");
            }
            EXPECT_EQ(c.hiddenPoses, 0u);
            if (!(missed & kHoldPartly)) {
                EXPECT_EQ(c.partlyHiddenLosses, 0u);
            }
            EXPECT_FALSE(neverSeen) << "valid poses for a wand no camera saw";
            // The short runs check only that no pose is wrong; the timing goals need the full runs.
            if (!kShort && seenAtStart && !(missed & kFirstPose)) {
                EXPECT_LE(worst(c.firstPose), seconds(kFirstPoseGoalNs));
            }
            if (!(missed & kValidPose)) {
                EXPECT_LE(worst(c.maxPosition), kMaxPositionErrorMm);
                EXPECT_LE(worst(c.maxAngle), kMaxAngleErrorDeg);
            }
            if (!kShort && !(missed & kReacquire)) {
                EXPECT_LE(worst(c.reacquisition), seconds(kReacquisitionGoalNs));
            }
            EXPECT_LE(c.mostLosses, kMaxLossesPerRun) << "a wand in view dropped again and again";
            if (!kShort && !(missed & kRecover)) {
                EXPECT_LE(worst(c.recovery), seconds(kReacquisitionGoalNs));
            }
            if (kShort || (missed & kAccuracy)) continue;
            EXPECT_LE(median(c.positionRmse), kPositionRmseGoalMm);
            if (first.limit.empty()) {
                EXPECT_LE(median(c.angleRmse), kAngleRmseGoalDeg);
            }
            if (first.clean) {
                // The clean wands' medians over the first ten seeds before the
                // harder scenarios were tracked, with a margin of 15%: the
                // gates and the wider bias uncertainty cost the two-wand
                // positions about a tenth, the orientations gained as much.
                const Baseline& b = kCleanBaselines[first.wands.size() == 1 ? 0 : w.handle];
                EXPECT_LE(median(c.positionRmse), 1.15 * b.positionMm);
                EXPECT_LE(median(c.angleRmse), 1.15 * b.angleDeg);
            }
        }
        if (!first.limit.empty()) std::printf("%-44s      | limit: %s\n", "", first.limit.c_str());
        std::fflush(stdout);
    }
}

// The table's scenario of that name, run on the seed.
Scenario hardScenario(const std::string& name, std::uint64_t seed) {
    for (Scenario& s : sim::wand::hardScenarios(seed, kMotionNs)) {
        if (s.name == name) return std::move(s);
    }
    ADD_FAILURE() << "no scenario " << name;
    return {};
}

// No wand of the scenario is lost while in view on any of the seeds.
void expectNoLossesInView(const std::string& name, std::initializer_list<std::uint64_t> seeds) {
    for (const std::uint64_t seed : seeds) {
        for (const auto& [handle, f] : run(hardScenario(name, seed))) {
            EXPECT_EQ(f.lossesWhileVisible, 0u) << name << ", seed " << seed << ", wand " << unsigned{handle};
        }
    }
}

// On a noisy camera a wand's row may line up with another wand's blobs, a
// few of which then make a chain with the wand's own blobs read differently:
// the track is not taken for one that slipped along its row and dropped. The
// seeds are runs in which such chains once lost a wand in view.
TEST(MultiWandTrackerScenarios, AWandWhoseRowAnotherWandsBlobsCrossKeepsItsTrack) {
    expectNoLossesInView("three wands, noise x2, faster, 10% dropouts",
                         {42, 118, 196, 208, 230, 260, 277, 306, 343, 363, 384});
}

// Every wand of the scenario gives its first pose within the goal on each seed.
void expectFirstPosesInTime(const std::string& name, std::initializer_list<std::uint64_t> seeds) {
    for (const std::uint64_t seed : seeds) {
        const Scenario scenario = hardScenario(name, seed);
        for (const auto& [handle, f] : run(scenario)) {
            ASSERT_GE(f.firstPoseNs, 0) << name << ", seed " << seed << ", wand " << unsigned{handle};
            EXPECT_LE(f.firstPoseNs - scenario.stillEndNs, kFirstPoseGoalNs)
                << name << ", seed " << seed << ", wand " << unsigned{handle};
        }
    }
}

// On a noisy camera another wand's blob on a fresh track's row may make,
// with the track's own blobs, a chain that reads the row reversed: the track,
// right, is not taken for one that slipped along its row, and its wand keeps
// it rather than wait for another start and its trial. The run is one in
// which such chains once dropped wand 1's right track, its first pose then
// coming more than a second after the rest; wand 2's start there waits on
// another wand's chain.
TEST(MultiWandTrackerScenarios, AFreshTrackWhoseRowAChainReadsReversedKeepsOn) {
    const Scenario scenario = hardScenario("four wands, three rev-3, noise x1.5, 3 clutter blobs", 543);
    const auto figures = run(scenario);
    ASSERT_TRUE(figures.contains(1));
    const RunFigures& f = figures.at(1);
    ASSERT_GE(f.firstPoseNs, 0);
    EXPECT_LE(f.firstPoseNs - scenario.stillEndNs, kFirstPoseGoalNs);
}

// Another wand's blob in the gate of one LED of a fresh track, whose
// covariance is still wide, would drag the whole track off by centimetres,
// and the innovations that followed lose it a window later: the next start,
// in motion, then takes most of a second to settle. The seeds are runs in
// which a wand's first pose once came more than a second after the rest.
TEST(MultiWandTrackerScenarios, AFreshTrackTakesNoBlobItsOtherLedsDisagreeWith) {
    expectFirstPosesInTime("three wands, noise x2, faster, 10% dropouts", {30, 118, 128, 180, 296, 335, 349, 397});
    expectFirstPosesInTime("three wands, two rev-3, crossing", {89, 189});
}

// Right after a start among other wands' blobs, with some of its own LEDs
// dropped, a fresh track's gates, at their widest, may hold no clean chain
// for three frames running. Dropped there, the wand starts again later, in
// motion, and its roll takes most of a second to settle. The seed is a run
// in which a wand's first pose once came more than a second after the rest.
TEST(MultiWandTrackerScenarios, AFreshTrackOutlastsAFewFramesWithoutACleanChain) {
    expectFirstPosesInTime("three wands, noise x2, faster, 10% dropouts", {120});
}

// A few start-up fixes may tell a noisy camera's blobs less noisy than they
// are, and the track's first windows then fail on innovations that only show
// the noise: the track that learnt it there is not thrown away, whether it
// has given poses yet or not. The seeds are runs in which a wand's first pose
// once came more than a second after the rest, and then runs that once lost
// a wand in view within its first two windows.
TEST(MultiWandTrackerScenarios, ATrackThatUnderratedTheNoiseKeepsOn) {
    expectFirstPosesInTime("noise x3, 2% outliers", {46, 295, 331});
    expectFirstPosesInTime("three wands, noise x2, faster, 10% dropouts", {62, 197, 378, 613});
    expectNoLossesInView("three wands, noise x2, faster, 10% dropouts", {184, 299, 500, 754});
}

// A track started at rest takes its heading from the LED line's direction in
// the image, which its blobs' noise turns; with the wand's axis steep, the
// heading is also the roll that no LED shows, and the track took most of a
// second to learn it from the motion. The start-up fixes that gave the
// velocity tell it too. The seeds are runs in which a wand's first pose once
// came more than a second after the rest.
TEST(MultiWandTrackerScenarios, AStartAtRestTakesTheHeadingItsFixesAgreeOn) {
    expectFirstPosesInTime("four wands, two of each layout, 3 clutter blobs", {100, 278, 402, 422, 469, 619});
}

// Wands of one layout resting alike may all start on one wand's chain, and
// the tracks on the other wands' IMUs then hold it, contested and giving no
// pose, until the motion tells them apart, while their own wands wait. Their
// start-up fixes fit those blobs worse than the right wand's do. The seed is
// a run in which two wands' first poses once came more than a second after
// the rest.
TEST(MultiWandTrackerScenarios, TracksSharingOneWandsBlobsLeaveThemToTheOneTheyFitBest) {
    expectFirstPosesInTime("three wands, noise x2, faster, 10% dropouts", {488});
}

// A track on another wand's IMU that holds a clean camera's chain learns its
// misses as blob noise, too little for the noise contest to tell, and holds
// the chain contested until it is lost, while its own wand waits; in the
// configured noise its predictions miss by far more than the right track's.
// The seed is a run in which a wand's first pose once came more than a second
// after the rest.
TEST(MultiWandTrackerScenarios, TracksSharingOneWandsBlobsLeaveThemToTheOneThatPredictsThem) {
    expectFirstPosesInTime("four wands, two of each layout, 3 clutter blobs", {600});
}

// No valid pose of the run lies beyond the bounds, and no wand is lost in view.
void expectPosesInBoundsHeld(const Scenario& scenario, std::uint64_t seed) {
    for (const auto& [handle, f] : run(scenario)) {
        const std::string where = scenario.name + ", seed " + std::to_string(seed) + ", wand " + std::to_string(handle);
        EXPECT_LE(f.maxPositionMm, kMaxPositionErrorMm) << where;
        EXPECT_LE(f.maxAngleDeg, kMaxAngleErrorDeg) << where;
        EXPECT_EQ(f.lossesWhileVisible, 0u) << where;
    }
}

// Turns read the accelerometer's scale error as a bias that follows the
// orientation, and the motion soon shows it to a tenth of a percent, but only
// while the rest of the IMU keeps to its model: the gyro's scale error, which
// the filter does not estimate, and the walking biases passed into a scale
// the track then held for good, and it followed the IMU centimetres off its
// LEDs before its learnt blob noise let it go. The seed is a run that once
// gave a pose 42 mm off; the others run the IMU's errors 1.6 times as large,
// beyond what the filter is told, on seeds that once gave poses 46-74 mm off.
TEST(MultiWandTrackerScenarios, ATrackKeepsLearningTheAccelerometersScale) {
    const std::string name = "IMU bias walk, scale error";
    expectPosesInBoundsHeld(hardScenario(name, 698), 698);
    for (const std::uint64_t seed : {42, 262, 309, 358}) {
        Scenario scenario = hardScenario(name, seed);
        for (sim::wand::SyntheticWandConfig& wand : scenario.wands) {
            wand.imu.gyroBiasWalkSigma *= 1.6;
            wand.imu.accelBiasWalkSigma *= 1.6;
            wand.imu.gyroScaleError *= 1.6;
            wand.imu.accelScaleError *= 1.6;
        }
        expectPosesInBoundsHeld(scenario, seed);
    }
}

// Three wands of one layout resting at much the same lean: a wand's start
// may take another's chain for its own, and the track on its IMU then holds
// those blobs alone, with no fresh track on them to contest it, until its
// trial passes; established, it gave poses 150-380 mm off. Its predictions
// miss the blobs by far more than the tracks of the other wands of its layout
// miss theirs. The seeds are runs in which a wand once gave such poses.
TEST(MultiWandTrackerScenarios, ATrackThatMissesItsBlobsFarMoreThanAnotherOfItsLayoutIsLost) {
    for (const std::uint64_t seed : {21, 69, 73}) {
        expectPosesInBoundsHeld(hardScenario("four wands, three rev-3, 3 clutter blobs", seed), seed);
    }
    for (const std::uint64_t seed : {52, 130, 162}) {
        expectPosesInBoundsHeld(hardScenario("four wands, three rev-3, 10% dropouts", seed), seed);
    }
}

// On a camera half as noisy again, wands of one layout resting alike: a
// wand's start took another's chain, or two wands' starts each took the
// other's, and the tracks on the wrong IMUs missed their blobs by little more
// than the noise the right tracks learnt, which no contest of misses told
// apart; established, they gave poses 150-370 mm off. Their blobs fit the LED
// line far better at the lean the other wand's IMU knows than at their own
// wand's. The seeds are runs in which a wand once gave such poses.
TEST(MultiWandTrackerScenarios, AFreshTrackWhoseBlobsFitAnotherWandsLeanBetterIsLost) {
    const struct {
        const char* name;
        std::initializer_list<std::uint64_t> seeds;
    } cases[] = {
        {"four wands, three rev-3, noise x1.5", {300, 423, 667}},
        {"four wands, three rev-3, noise x1.5, 10% dropouts", {357, 525}},
        {"four wands, three rev-3, noise x1.5, 3 clutter blobs", {124, 787}},
    };
    for (const auto& c : cases) {
        for (const std::uint64_t seed : c.seeds) expectPosesInBoundsHeld(hardScenario(c.name, seed), seed);
    }
}

// A wand's start took the chain of another wand of its layout, whose own
// fresh track shared it: the blobs fit the other wand's lean far better than
// this wand's, but the other track's own odds, against their being this
// wand's, cleared the track, and the two held the chain contested, giving no
// pose, until the wrong one failed. The seeds are runs in which a wand's
// first pose then came more than a second after the rest.
TEST(MultiWandTrackerScenarios, AFreshTrackOnAnotherWandsBlobsIsLostThoughThatWandsTrackFitsThem) {
    expectFirstPosesInTime("four wands, three rev-3, noise x1.5", {198});
    expectFirstPosesInTime("four wands, three rev-3, noise x1.5, 10% dropouts", {650});
    expectFirstPosesInTime("four wands, three rev-3, noise x1.5, 3 clutter blobs", {494});
    expectFirstPosesInTime("four wands, three rev-3, noise x1.5, faster x2.5", {405});
}

// A wand's start took the chain of another wand of its layout resting beside
// it: each frame's blobs fit the other wand's lean little better than this
// wand's, and the track's frames alone gave odds too weak to lose it before
// it failed otherwise, the wand's right start then coming late. The start-up
// fixes before the track, on the same chain, tell it as much. The seeds are
// runs in which a wand's first pose then came more than a second after the
// rest.
TEST(MultiWandTrackerScenarios, AStartOnAnotherWandsChainWeighsTheLeanOfItsStartUpFixes) {
    expectFirstPosesInTime("four wands, three rev-3, noise x1.5, 10% dropouts", {6});
    expectFirstPosesInTime("four wands, three rev-3, noise x1.5, 3 clutter blobs", {33, 295});
}

// A right fresh track misses its blobs by the camera's whole noise once its
// covariance has narrowed, while another wand's track of its layout, whose
// covariance is still wide, misses its own by less: measured against that
// one alone, the right track was taken for one that follows another wand's
// blobs, and lost. The seeds are runs in which a wand's first pose then came
// more than a second after the rest.
TEST(MultiWandTrackerScenarios, AFreshTrackIsMeasuredAgainstTheCamerasNoiseNotAWiderTracksMisses) {
    expectFirstPosesInTime("four wands, three rev-3, noise x1.5", {498, 690});
    expectFirstPosesInTime("four wands, three rev-3, noise x1.5, faster x2.5", {542});
}

// Two wands of one layout resting alike started on one wand's chain in the
// same frame, and the wrong track held it, contested, until its odds of
// being the other wand's blobs passed those that any single start was wrong:
// its wand then started again in motion and took more than a second to its
// first pose. Of two tracks on one chain, one is wrong. The seeds are runs
// in which a wand's first pose so came more than a second after the rest.
TEST(MultiWandTrackerScenarios, OfTwoFreshTracksOnOneChainTheOneLikelierTheOthersLosesSooner) {
    expectFirstPosesInTime("four wands, three rev-3, noise x1.5", {235, 353, 727});
}

// A wand's right start that came after its first start had taken another
// wand's chain knew its tilt, carried by the gyro from the rest, and missed
// by a third of what its covariance claimed; held to the bound of a start
// whose tilt came from a gravity its motion disturbed, four standard
// deviations within 3°, it gave no pose for more than a second after the
// rest. The first seeds are runs in which a wand's first pose so came late.
// The heading a start's fixes gave may still be off by several of their
// standard deviations: on the next seed, held to 3.5 of them, a track
// started so gave a pose 3.3° off. A start in motion is still held to the
// first bound: on the last seed, held to 3.5 standard deviations, a track
// started so gave a pose 3.2° off.
TEST(MultiWandTrackerScenarios, AStartThatKnewItsTiltIsTrustedSooner) {
    expectFirstPosesInTime("four wands, three rev-3, noise x1.5", {479});
    expectFirstPosesInTime("four wands, three rev-3, noise x1.5, 10% dropouts", {301, 494});
    expectFirstPosesInTime("four wands, three rev-3, noise x1.5, 3 clutter blobs", {727});
    expectPosesInBoundsHeld(hardScenario("four wands, three rev-3, noise x1.5, 3 clutter blobs", 2638), 2638);
    expectPosesInBoundsHeld(hardScenario("four wands, three rev-3, 10% dropouts, faster x2.5", 1555), 1555);
}

// Two wands whose starts each took the other's chain: each track, lost for
// missing its blobs, started again on the same chain, the other's own held by
// the other wrong track, and the two swapped for seconds. The seeds are runs
// in which, once such tracks were lost, two wands' first poses still came
// more than a second after the rest.
TEST(MultiWandTrackerScenarios, AWandWhoseTrackLostAContestStartsElsewhere) {
    expectFirstPosesInTime("four wands, three rev-3, noise x1.5", {13});
    expectFirstPosesInTime("four wands, three rev-3, 3 clutter blobs", {148});
}

}  // namespace
}  // namespace hmd::client
