// Simulated glasses with two moving synthetic wands, through the control
// interface's requests and bulk loop into its own multi-wand tracker: the wand
// states' poses are compared with the wands' true motion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <variant>

#include "hmd/client/ctl/test_support.h"
#include "sim/wand/glasses.h"

namespace hmd::client::testing {
namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kFirstSampleNs = 1'000'000'000;
// The stillness window is full 400 samples after the first.
constexpr std::int64_t kStillnessEndNs = kFirstSampleNs + 400 * kMs;
#if defined(QUORVANE_SANITIZE_ADDRESS) || defined(QUORVANE_SANITIZE_THREAD)
// Short under a sanitizer: the start-up transient outweighs the rest there,
// so the accuracy bounds hold only for the full run.
constexpr std::int64_t kMotionNs = 1'500 * kMs;
constexpr bool kFullRun = false;
#else
constexpr std::int64_t kMotionNs = 5'000 * kMs;
constexpr bool kFullRun = true;
#endif

sim::wand::SyntheticWandConfig wandConfig(std::uint8_t handle, std::uint32_t pcbRevision, double lateral, double phase) {
    return sim::wand::restThenMove(handle, pcbRevision, lateral, phase, kFirstSampleNs, kStillnessEndNs, 11 + handle);
}

struct Figures {
    std::int64_t firstPoseNs = -1;
    double positionSquares = 0;
    double angleSquares = 0;
    std::size_t poses = 0;
};

class EndToEnd : public CtlFixture {
protected:
    // Streams the synthetic glasses' packets through the simulated glasses and
    // the control interface; a tracker of its own, fed the same records
    // directly, gives the poses the wand states must carry.
    void run() {
        const auto described = synthetic.descriptions();
        glasses->setWands({described.descriptions.begin(), described.descriptions.end()});
        start(false);
        ctl->setWandStateCallback([&](const UsbCtlInterface::WandState& s) {
            std::lock_guard lock(mutex);
            states.push_back(s);
        });
        auto wands = ctl->sendGetWandDescriptions();
        ASSERT_TRUE(wands);
        ASSERT_EQ(wands->size(), 2u);
        reference.updateWands({described.descriptions.data(), described.descriptions.size()},
                              [](std::uint8_t, std::uint8_t) { return core::Result<>{}; });

        for (;;) {
            const auto packet = synthetic.next();
            if (packet.arrivalNs > kStillnessEndNs + kMotionNs) break;
            if (const auto* report = std::get_if<usb::proto::ctl::WandReport0Packet>(&packet.record)) {
                reports.push_back({report->wandHandle, static_cast<std::int64_t>(report->sampleTimeNs[0])});
                expected.push_back(*reference.processWandReport(*report));
                glasses->queuePacket(sim::running::wandReportPacket(*report));
            } else {
                const auto& frame = std::get<usb::proto::ctl::WandBlobs0Packet>(packet.record);
                ASSERT_TRUE(reference.processBlobFrame(frame));
                glasses->queuePacket(sim::running::wandBlobsPacket(frame));
            }
            // Keep the queue short so that the test does not hold the whole stream.
            if (glasses->queuedPackets() > 256) waitUntil([&] { return glasses->queuedPackets() < 64; });
        }
        waitUntil([&] {
            std::lock_guard lock(mutex);
            return states.size() == reports.size();
        });
        EXPECT_TRUE(ctl->bulkReadsHealthy());
    }

    sim::wand::SyntheticGlasses synthetic{{}, {wandConfig(1, 2, -0.15, 0.0), wandConfig(2, 3, 0.15, 1.3)}};
    MultiWandTracker reference;
    std::mutex mutex;
    std::vector<UsbCtlInterface::WandState> states;
    // Reports reach the callback in packet order, so the n-th state belongs to
    // the n-th report.
    std::vector<std::pair<std::uint8_t, std::int64_t>> reports;
    std::vector<std::optional<tracking::WandPose>> expected;
};

TEST_F(EndToEnd, WandStatesCarryTheTrackersPosesForTwoWandsOfDifferentRevisions) {
    run();
    // Each new wand is told its revision's LED pattern.
    std::map<std::uint8_t, std::uint8_t> modes;
    for (const auto& l : glasses->ledModes()) modes[l.wandHandle] = l.ledMode;
    EXPECT_EQ(modes, (std::map<std::uint8_t, std::uint8_t>{{1, 31}, {2, 43}}));

    std::lock_guard lock(mutex);
    ASSERT_EQ(states.size(), reports.size());
    std::map<std::uint8_t, std::size_t> poses;
    for (std::size_t i = 0; i < states.size(); ++i) {
        ASSERT_EQ(states[i].wandHandle, reports[i].first) << i;
        ASSERT_EQ(states[i].poseValid, expected[i].has_value()) << i;
        if (!expected[i]) continue;
        ++poses[states[i].wandHandle];
        EXPECT_EQ(states[i].pose.position, expected[i]->position) << i;
        EXPECT_EQ(states[i].pose.orientation.coeffs(), expected[i]->orientation.coeffs()) << i;
    }
    // Both wands were tracked for most of the run.
    EXPECT_GT(poses[1], reports.size() / 4);
    EXPECT_GT(poses[2], reports.size() / 4);
}

// The wand states' poses, read through the control interface, keep the
// tracker's accuracy against the synthetic truth.
TEST_F(EndToEnd, PosesFollowTheSyntheticTruth) {
    run();
    std::map<std::uint8_t, Figures> figures;
    std::lock_guard lock(mutex);
    ASSERT_EQ(states.size(), reports.size());
    for (std::size_t i = 0; i < states.size(); ++i) {
        const auto& [handle, timeNs] = reports[i];
        if (!states[i].poseValid) continue;
        auto& f = figures[handle];
        if (f.firstPoseNs < 0) f.firstPoseNs = timeNs;
        const auto truth = synthetic.wand(handle).truePose(timeNs);
        f.positionSquares += (states[i].pose.position - truth.position).cast<double>().squaredNorm();
        const double angle =
            states[i].pose.orientation.cast<double>().angularDistance(truth.orientation.cast<double>());
        f.angleSquares += angle * angle;
        ++f.poses;
    }
    for (std::uint8_t handle : {1, 2}) {
        SCOPED_TRACE(int{handle});
        const auto& f = figures[handle];
        ASSERT_GT(f.poses, 0u);
        EXPECT_LE(f.firstPoseNs - kStillnessEndNs, 1'500 * kMs);
        const double positionRmseMm = 1e3 * std::sqrt(f.positionSquares / static_cast<double>(f.poses));
        const double angleRmseDeg = std::sqrt(f.angleSquares / static_cast<double>(f.poses)) * 180.0 / M_PI;
        std::printf("wand %u through the control interface: RMSE %.2f mm %.3f deg over %zu poses\n",
                    unsigned{handle}, positionRmseMm, angleRmseDeg, f.poses);
        if (!kFullRun) continue;
        EXPECT_LE(positionRmseMm, 5.0);
        EXPECT_LE(angleRmseDeg, 1.0);
    }
}

}  // namespace
}  // namespace hmd::client::testing
