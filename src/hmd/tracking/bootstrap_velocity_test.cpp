#include "hmd/tracking/bootstrap_velocity.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "hmd/tracking/imu_utils.h"

namespace hmd::tracking {
namespace {

using Eigen::Quaternionf;
using Eigen::Vector3f;

constexpr std::int64_t kMs = 1'000'000;

// A level wand (IMU frame = world frame) under a constant world acceleration,
// integrated in steps of at most 10 ms.
void integrate(BootstrapMotionBuffer& b, std::int64_t start, std::int64_t end, const Vector3f& acceleration) {
    const Vector3f force = acceleration - kStandardGravity;
    for (std::int64_t t = start; t < end;) {
        const std::int64_t next = std::min(end, t + 10 * kMs);
        ImuSample s0, s1;
        s0.accel = s1.accel = force;
        s0.timestampNs = t;
        s1.timestampNs = next;
        b.integrateBootstrapImu(s0, s1);
        t = next;
    }
}

struct Motion {
    Vector3f v0;
    Vector3f acceleration = Vector3f::Zero();
    Vector3f at(double seconds) const {
        const float t = static_cast<float>(seconds);
        return v0 * t + 0.5f * acceleration * t * t;
    }
};

// Fixes at the start of each record and one after the last; record i is
// integrated over [starts[i], ends[i]]. Returns the answer to every fix.
std::vector<std::optional<Vector3f>> run(BootstrapMotionBuffer& b, const Motion& m,
                                         const std::vector<std::int64_t>& starts,
                                         const std::vector<std::int64_t>& ends) {
    std::vector<std::optional<Vector3f>> out;
    for (std::size_t i = 0; i <= starts.size(); ++i) {
        const std::int64_t fixTime = i < starts.size() ? starts[i] : ends.back();
        out.push_back(b.pushBootstrapFix(Quaternionf::Identity(), m.at(fixTime * 1e-9)));
        if (i < starts.size()) integrate(b, starts[i], ends[i], m.acceleration);
    }
    return out;
}

TEST(BootstrapVelocity, ConstantVelocityIsRecoveredAtTheFourthFix) {
    BootstrapMotionBuffer b;
    const Motion m{{0.3f, -0.2f, 0.1f}};
    const auto answers = run(b, m, {0, 200 * kMs, 400 * kMs}, {200 * kMs, 400 * kMs, 600 * kMs});
    ASSERT_EQ(answers.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(answers[i]) << "fix " << i + 1;
    ASSERT_TRUE(answers[3]);
    EXPECT_TRUE(answers[3]->isApprox(m.v0, 1e-5f)) << answers[3]->transpose();
    EXPECT_TRUE(b.records().empty());
}

TEST(BootstrapVelocity, GapsBetweenRecordsLengthenOnlyTheWholeSpan) {
    BootstrapMotionBuffer b;
    const Motion m{{0.3f, -0.2f, 0.1f}};
    // Fix positions still advance by one record's worth each.
    std::vector<std::optional<Vector3f>> answers;
    const std::int64_t starts[] = {0, 202 * kMs, 404 * kMs};
    for (int i = 0; i < 3; ++i) {
        answers.push_back(b.pushBootstrapFix(Quaternionf::Identity(), m.at(0.2 * i)));
        integrate(b, starts[i], starts[i] + 200 * kMs, Vector3f::Zero());
    }
    answers.push_back(b.pushBootstrapFix(Quaternionf::Identity(), m.at(0.6)));
    ASSERT_TRUE(answers[3]);
    EXPECT_NEAR(answers[3]->x(), 0.2985f, 1e-4f);
    EXPECT_NEAR(answers[3]->y(), -0.1990f, 1e-4f);
    EXPECT_NEAR(answers[3]->z(), 0.0995f, 1e-4f);
}

TEST(BootstrapVelocity, ChangingVelocityDisagreesWithTheWholeSpanEquations) {
    BootstrapMotionBuffer b;
    // Velocity changes by (0.1, 0.05, -0.02) m/s during each 0.2 s record.
    const Motion m{{0.3f, -0.2f, 0.1f}, {0.5f, 0.25f, -0.1f}};
    const auto answers = run(b, m, {0, 200 * kMs, 400 * kMs}, {200 * kMs, 400 * kMs, 600 * kMs});
    EXPECT_FALSE(answers[3]);
    // The oldest record went; the fourth fix opened a new one.
    ASSERT_EQ(b.records().size(), 3u);
    EXPECT_EQ(b.records()[0].startTime, 200 * kMs);
    EXPECT_TRUE(b.records()[2].fixPosition.isApprox(m.at(0.6)));
    EXPECT_EQ(b.records()[2].endTime, 0);
}

TEST(BootstrapVelocity, FixesFromNoisierBlobsMayScatterAsMuchMore) {
    // Fixes 10 mm off the path, alternately ahead and behind: from blobs as
    // noisy as configured that is a jump, from blobs three times as noisy
    // their scatter; a velocity that changes twice as fast as in the test
    // above still disagrees.
    struct Case {
        Motion motion;
        float scatter;
        float noiseScale;
        bool estimates;
    };
    const Case cases[] = {
        {{{0.3f, -0.2f, 0.1f}}, 0.01f, 1.0f, false},
        {{{0.3f, -0.2f, 0.1f}}, 0.01f, 9.0f, true},
        {{{0.3f, -0.2f, 0.1f}, {1.0f, 0.5f, -0.2f}}, 0.0f, 9.0f, false},
    };
    for (const Case& c : cases) {
        BootstrapMotionBuffer b;
        std::vector<std::optional<Vector3f>> answers;
        for (int i = 0; i <= 3; ++i) {
            const Vector3f off(i % 2 ? c.scatter : -c.scatter, 0, 0);
            answers.push_back(b.pushBootstrapFix(Quaternionf::Identity(), c.motion.at(0.2 * i) + off, c.noiseScale));
            if (i < 3) integrate(b, i * 200 * kMs, (i + 1) * 200 * kMs, c.motion.acceleration);
        }
        const std::optional<Vector3f>& answer = answers.back();
        ASSERT_EQ(answer.has_value(), c.estimates) << c.scatter << " " << c.noiseScale;
        if (answer) {
            EXPECT_LT((*answer - c.motion.v0).norm(), 0.05f) << answer->transpose();
        }
    }
}

TEST(BootstrapVelocity, RecordsMustSpanLessThanOneSecond) {
    const Motion m{{0.3f, -0.2f, 0.1f}};
    struct Case {
        std::int64_t end;
        bool estimates;
    };
    for (const Case& c : {Case{1'000'000'000, false}, Case{999'999'999, true}}) {
        BootstrapMotionBuffer b;
        const auto answers = run(b, m, {0, 300 * kMs, 600 * kMs}, {300 * kMs, 600 * kMs, c.end});
        EXPECT_EQ(answers[3].has_value(), c.estimates) << c.end;
        EXPECT_EQ(b.records().size(), c.estimates ? 0u : 3u);
        if (!c.estimates) {
            EXPECT_EQ(b.records()[0].startTime, 300 * kMs);
        }
    }
}

TEST(BootstrapVelocity, RestingLevelWandIntegratesToNothing) {
    BootstrapMotionBuffer b;
    integrate(b, 0, 100 * kMs, Vector3f::Zero());  // no record yet: ignored
    EXPECT_TRUE(b.records().empty());
    EXPECT_FALSE(b.pushBootstrapFix(Quaternionf::Identity(), Vector3f(0.1f, 0.2f, 0.3f)));
    integrate(b, 100 * kMs, 400 * kMs, Vector3f::Zero());
    const BootstrapRecord& r = b.records().back();
    EXPECT_LT(r.integratedPosition.norm(), 1e-6f);
    EXPECT_LT(r.integratedVelocity.norm(), 1e-6f);
    EXPECT_EQ(r.startTime, 100 * kMs);
    EXPECT_EQ(r.endTime, 400 * kMs);
    EXPECT_EQ(r.nextFixPosition, Vector3f::Zero());
}

TEST(BootstrapVelocity, FixesWithoutIntegratedTimeGiveNoVelocity) {
    BootstrapMotionBuffer b;
    for (int i = 0; i < 6; ++i) EXPECT_FALSE(b.pushBootstrapFix(Quaternionf::Identity(), Vector3f::Zero())) << i;
    EXPECT_EQ(b.records().size(), 3u);
}

// A wand turning about a different axis over each record: every fix, carried
// across the later records' turns in their order, lands on the newest end's
// orientation, which the gyro took the last fix to as well.
TEST(BootstrapVelocity, FixesAreCarriedToTheNewestEndThroughEachLaterTurn) {
    BootstrapMotionBuffer b;
    const Vector3f rates[] = {{1.5f, 0, 0}, {0, -2.0f, 0.5f}, {0.3f, 0, 2.5f}};
    Quaternionf truth(Eigen::AngleAxisf(0.4f, Vector3f(1, 2, 3).normalized()));
    std::vector<Quaternionf> fixes;
    for (int record = 0; record < 3; ++record) {
        ASSERT_FALSE(b.pushBootstrapFix(truth, Vector3f::Zero()));
        fixes.push_back(truth);
        for (int step = 0; step < 20; ++step) {
            ImuSample s0, s1;
            s0.gyro = s1.gyro = rates[record];
            s0.accel = s1.accel = -kStandardGravity;
            s0.timestampNs = (record * 200 + step * 10) * kMs;
            s1.timestampNs = s0.timestampNs + 10 * kMs;
            b.integrateBootstrapImu(s0, s1);
            Vector3f p = Vector3f::Zero(), v = Vector3f::Zero();
            applyImuIncrement(preintegrateImu(s0.gyro, s1.gyro, s0.accel, s1.accel, 0.01f), truth, p, v);
        }
    }
    const auto carried = b.carriedFixOrientations();
    ASSERT_EQ(carried.size(), 3u);
    for (std::size_t i = 0; i < carried.size(); ++i) {
        EXPECT_LT(carried[i].angularDistance(truth), 1e-4f) << "fix " << i + 1;
        EXPECT_GT(fixes[i].angularDistance(truth), 0.3f) << "fix " << i + 1;
    }
}

}  // namespace
}  // namespace hmd::tracking
