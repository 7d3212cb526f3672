/*
 * Checks the wand pose estimate, and the rotation built from an axis and an up direction, against
 * attitudes chosen beforehand. A true attitude is made from an axis and a roll, the LEDs of a wand
 * in that attitude are projected into the glasses' image, and the estimate from those points is
 * held against the truth. The fixture catches log messages, so that the tests can tell a failure
 * logged where it arises from one left to the caller. The last test instead reads back the CSV
 * rows that the attempts leave behind.
 */
#include "hmd/tracking/wand_bootstrap.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hmd/tracking/sqpnp.h"
#include "logg/log.h"

namespace hmd::tracking {
namespace {

namespace fs = std::filesystem;

// The five LEDs lit on a revision 3 board: mask 0x6B has bits 0, 1, 3, 5 and 6 set, which picks
// these values out of kLedLayoutRev3. Ascending, so an index below 5 also gives the rank by
// offset.
const std::vector<float> kOffsets{0.106000006f, 0.1282f, 0.1692f, 0.20199999f, 0.22600001f};

// Turns world vectors into a frame with the given z axis, with a roll that puts
// the world's up at the given angle about it.
Eigen::Quaternionf orientationFor(const Eigen::Vector3f& axisInWorld, float roll) {
    // The roll stands on the right and so acts first, about the wand's own z axis, which it leaves
    // in place; the left factor then takes z to the axis. In the other order the roll would swing
    // the axis away from axisInWorld.
    const Eigen::Quaternionf toWorld =
        Eigen::Quaternionf::FromTwoVectors(Eigen::Vector3f::UnitZ(), axisInWorld.normalized()) *
        Eigen::Quaternionf(Eigen::AngleAxisf(roll, Eigen::Vector3f::UnitZ()));
    // The product turns wand vectors into world vectors; the pose convention is the inverse, which
    // for a unit quaternion is the conjugate.
    return toWorld.conjugate();
}

// In radians, and the same for q and -q, which are one rotation; comparing coefficients would tell
// them apart.
float angleBetween(const Eigen::Quaternionf& a, const Eigen::Quaternionf& b) { return a.angularDistance(b); }

// Keeps the text of each message for the tests to count and search. The level and the length are
// ignored, so the message has to be null-terminated; emplace_back copies it into a string that
// outlives the call.
class CapturingHandler final : public logg::LogHandler {
public:
    void log(std::uint32_t, const char* message, std::size_t) override { lines.emplace_back(message); }
    std::vector<std::string> lines;
};

class WandBootstrap : public ::testing::Test {
protected:
    void SetUp() override { logg::setLogger(logg::unowned(handler)); }
    // TearDown runs before the fixture's members are destroyed, so the logger lets go of handler
    // while it still exists.
    void TearDown() override { logg::setLogger(nullptr); }

    // The image pairs of a wand seen by glasses at a given pose.
    std::vector<LedBlobPair> observe(const WandPose& wand, const Eigen::Quaternionf& glasses,
                                     const Eigen::Vector3f& glassesPosition, std::size_t count) const {
        std::vector<LedBlobPair> pairs;
        for (std::size_t i = 0; i < count; ++i) {
            // An LED lies on the wand's z axis, so its model point is (0, 0, offset). The
            // conjugate takes it from the wand frame to the world. count may be at most 5, the
            // size of kOffsets, as the index is unchecked.
            const Eigen::Vector3f world =
                wand.position + wand.orientation.conjugate() * Eigen::Vector3f(0, 0, kOffsets[i]);
            const Eigen::Vector3f cam = glasses * (world - glassesPosition);
            // Pinhole projection to normalised image units: a point at (0.1, 0.3, 0.5) in the
            // camera frame is seen at (0.2, 0.6). The wand must be in front of the camera, with
            // cam.z above zero.
            pairs.push_back({cam.x() / cam.z(), cam.y() / cam.z(), 0.0f, kOffsets[i]});
        }
        return pairs;
    }

    CapturingHandler handler;
    // Off: its variable is never set.
    utils::csv::CsvWriter recording{"QUORVANE_TEST_UNSET_BOOTSTRAP_CSV",
                                    {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}};
};

TEST_F(WandBootstrap, RotationFromAxisAndUp) {
    struct Case {
        Eigen::Vector3f axis;
        float roll;
    };
    const Case cases[] = {
        {{1, 0, 0}, 0.3f}, {{0.2f, 0.9f, -0.3f}, -1.2f}, {{-0.5f, 0.1f, 0.4f}, 2.5f}, {{0, 1, 0}, 1.5707964f},
    };
    for (const auto& c : cases) {
        const Eigen::Quaternionf q = orientationFor(c.axis, c.roll);
        // Both inputs come from the same q, so a.z equals g.z: each is the cosine of the angle
        // between the wand's axis and the world's up. Two directions that are not parallel fix a
        // rotation completely, so the result has to be q itself.
        const Eigen::Vector3f a = q.conjugate() * Eigen::Vector3f::UnitZ();
        const Eigen::Vector3f g = q * Eigen::Vector3f::UnitZ();
        const auto r = rotationFromAxisAndUp(a, g);
        ASSERT_TRUE(r);
        EXPECT_LT(((*r) * a - Eigen::Vector3f::UnitZ()).norm(), 1e-5f);
        EXPECT_LT(((*r) * Eigen::Vector3f::UnitZ() - g).norm(), 1e-5f);
        EXPECT_LT(angleBetween(*r, q), 1e-3f);
    }

    // |g.x| < |g.y| takes the swapped branch; the axis is made consistent with g.
    const Eigen::Vector3f g = Eigen::Vector3f(0.1f, 0.9f, 0.3f).normalized();
    // Of the rotations that take the world's up to g, this is the shortest. Its inverse gives an
    // axis with a.z = g.z, about 0.314, well inside the 0.96 limit.
    const Eigen::Quaternionf q = Eigen::Quaternionf::FromTwoVectors(Eigen::Vector3f::UnitZ(), g);
    const Eigen::Vector3f a = q.conjugate() * Eigen::Vector3f::UnitZ();
    const auto r = rotationFromAxisAndUp(a, g);
    ASSERT_TRUE(r);
    EXPECT_LT(((*r) * a - Eigen::Vector3f::UnitZ()).norm(), 1e-5f);
    EXPECT_LT(((*r) * Eigen::Vector3f::UnitZ() - g).norm(), 1e-5f);

    // An up that leans from the axis otherwise than the axis leans from the
    // world's up (the attitude and the LEDs disagreeing) keeps the axis: the
    // rotation stays a rotation and up gives only the roll about it.
    for (const float disagree : {-0.1f, 0.15f}) {
        const Eigen::Quaternionf truth = orientationFor({0.3f, 0.8f, 0.2f}, 0.9f);
        const Eigen::Vector3f axis = truth.conjugate() * Eigen::Vector3f::UnitZ();
        // Tilting up about the wand's x axis changes its z, so no rotation can meet both the axis
        // and up exactly.
        const Eigen::Vector3f up = Eigen::AngleAxisf(disagree, Eigen::Vector3f::UnitX()) * (truth * Eigen::Vector3f::UnitZ());
        const auto turned = rotationFromAxisAndUp(axis, up);
        ASSERT_TRUE(turned);
        EXPECT_NEAR(turned->norm(), 1.0f, 1e-5f);
        EXPECT_LT(((*turned) * axis - Eigen::Vector3f::UnitZ()).norm(), 1e-5f) << disagree;
        const Eigen::Vector3f upTurned = (*turned) * Eigen::Vector3f::UnitZ();
        // A rotation keeps the angle between the axis and the world's up, so the turned up has the
        // axis's z and not that of the given up. Only its direction in the xy plane, which is the
        // roll, can follow up; hence the comparison of the normalised xy parts.
        EXPECT_NEAR(upTurned.z(), axis.z(), 1e-5f);
        EXPECT_LT((upTurned.head<2>().normalized() - up.head<2>().normalized()).norm(), 1e-4f) << disagree;
    }

    // The limit is on the absolute value, so up is tried near both poles, with z at 1 and at
    // -0.99, beside an axis whose z is 1.
    for (const Eigen::Vector3f& up : {Eigen::Vector3f(0, 0, 1), Eigen::Vector3f(0.1f, 0.1f, -0.99f)}) {
        const auto vertical = rotationFromAxisAndUp(Eigen::Vector3f::UnitZ(), up);
        ASSERT_FALSE(vertical);
        EXPECT_EQ(vertical.error(), std::errc::invalid_argument);
    }
}

TEST_F(WandBootstrap, RecoversTheWandPose) {
    struct Case {
        Eigen::Vector3f glassesPosition;
        Eigen::Quaternionf glasses;
        Eigen::Vector3f wandAxis;
        float roll;
        Eigen::Vector3f wandPosition;
        std::size_t count;
    };
    // A quarter turn about x takes the world's y to the camera's z and the world's up to the
    // camera's -y, so image y grows downwards. In the first case the wand lies at (0.1, 0.5, -0.3)
    // from the glasses, which becomes (0.1, 0.3, 0.5) in the camera frame.
    const Eigen::Quaternionf level(Eigen::AngleAxisf(1.5707964f, Eigen::Vector3f::UnitX()));
    const Eigen::Quaternionf turned(Eigen::AngleAxisf(0.4f, Eigen::Vector3f(0.2f, 0.3f, 1).normalized()));
    const Case cases[] = {
        // Glasses looking along the world's y axis (camera z); the wand ahead of them.
        {{0, 0, 1.6f}, level, {0.3f, 0.5f, 0.4f}, 0.7f, {0.1f, 0.5f, 1.3f}, 5},
        {{0.5f, -0.2f, 1.5f}, turned * level, {-0.6f, 0.4f, -0.2f}, -2.0f, {0.3f, 0.3f, 1.2f}, 5},
        {{0, 0, 1.6f}, level, {0.8f, 0.2f, 0.1f}, 3.0f, {-0.1f, 0.6f, 1.5f}, 4},
    };
    for (const auto& c : cases) {
        const WandPose truth{orientationFor(c.wandAxis, c.roll), c.wandPosition};
        const Eigen::Vector3f up = truth.orientation * Eigen::Vector3f::UnitZ();
        auto pairs = observe(truth, c.glasses, c.glassesPosition, c.count);
        // Highest offset first: the estimate must not depend on the order of the pairs. The last
        // case has 4 of them, the fewest accepted.
        std::reverse(pairs.begin(), pairs.end());
        const auto pose = estimateWandPose(c.glasses, c.glassesPosition, up, pairs, recording);
        ASSERT_TRUE(pose) << pose.error().message();
        // Single precision limits the depth along an obliquely seen line (the
        // second case views the wand 35 degrees off its axis) to a few millimetres.
        EXPECT_LT(angleBetween(pose->orientation, truth.orientation), 5e-3f);
        EXPECT_LT((pose->position - truth.position).norm(), 5e-3f) << pose->position.transpose();
    }
    EXPECT_TRUE(handler.lines.empty());
}

TEST_F(WandBootstrap, FailuresAreReturned) {
    const Eigen::Quaternionf identity = Eigen::Quaternionf::Identity();
    // With z at 0.1 the roll is well defined, so the calls that use this up can fail only through
    // their pairs.
    const Eigen::Vector3f up(0.5f, 0.5f, 0.1f);
    // Exact binary fractions: the determinant test of the solver is absolute and,
    // in single precision, catches exact degeneracy only.
    std::vector<LedBlobPair> same;
    for (std::size_t i = 0; i < 5; ++i) same.push_back({0.5f, 0.25f, 0.0f, kOffsets[i]});
    std::vector<LedBlobPair> spread;
    // Distinct image points, so that the refusal below comes from the steep up, whose z of 0.99 is
    // over the limit, and not from coinciding blobs.
    for (std::size_t i = 0; i < 5; ++i) spread.push_back({0.01f * i, 0.02f * i, 0.0f, kOffsets[i]});

    const auto tooFew = estimateWandPose(identity, {}, up, {same.data(), 3}, recording);
    ASSERT_FALSE(tooFew);
    EXPECT_EQ(tooFew.error(), std::errc::invalid_argument);
    EXPECT_TRUE(handler.lines.empty());

    const auto vertical = estimateWandPose(identity, {}, Eigen::Vector3f(0, 0.1f, 0.99f), spread, recording);
    ASSERT_FALSE(vertical);
    EXPECT_EQ(vertical.error(), std::errc::invalid_argument);
    EXPECT_TRUE(handler.lines.empty()) << "the caller logs its own message";

    const auto degenerate = estimateWandPose(identity, {}, up, same, recording);
    ASSERT_FALSE(degenerate);
    EXPECT_EQ(degenerate.error(), sqpnp::Error::DegenerateInput);
    // Unlike the two refusals above, a solver failure is logged by the estimate itself, and once.
    // The ASSERT ends the test before lines[0] could index an empty vector.
    ASSERT_EQ(handler.lines.size(), 1u);
    EXPECT_NE(handler.lines[0].find("hmd/tracking/wand_bootstrap"), std::string::npos) << handler.lines[0];
    EXPECT_NE(handler.lines[0].find("failed to estimate wand pose: degenerate input"), std::string::npos)
        << handler.lines[0];
}

TEST_F(WandBootstrap, RecordsTheFirstFiveImagePointsInOffsetOrder) {
    // The random suffix keeps test runs at the same time from sharing a file.
    const fs::path path =
        fs::temp_directory_path() / ("quorvane_bootstrap_record_" + std::to_string(std::random_device{}()) + ".csv");
    ::setenv("QUORVANE_TEST_BOOTSTRAP_CSV", path.c_str(), 1);
    {
        // Ten columns hold x and y of five points. The writer is destroyed at the end of this
        // block, before the file is read back.
        utils::csv::CsvWriter writer("QUORVANE_TEST_BOOTSTRAP_CSV", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"});
        std::vector<LedBlobPair> pairs;
        // Six pairs, given from the highest offset down.
        for (int i = 5; i >= 0; --i) pairs.push_back({0.5f + i, -0.25f - i, 0.0f, 0.1f + 0.02f * i});
        (void)estimateWandPose(Eigen::Quaternionf::Identity(), {}, {0.5f, 0.5f, 0.1f}, pairs, writer);
        // The estimate takes the pairs as const, so they still run from i = 5 down and the first
        // four are i = 5, 4, 3 and 2. Sorted by offset, their row starts at 2.5,-2.25 and its
        // missing fifth point is filled with nan.
        pairs.resize(4);
        (void)estimateWandPose(Eigen::Quaternionf::Identity(), {}, {0.5f, 0.5f, 0.1f}, pairs, writer);
        // Too few pairs for an attempt, so this call adds no row.
        pairs.resize(3);
        (void)estimateWandPose(Eigen::Quaternionf::Identity(), {}, {0.5f, 0.5f, 0.1f}, pairs, writer);
    }
    ::unsetenv("QUORVANE_TEST_BOOTSTRAP_CSV");
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    // Removed before the comparison, so that a mismatch leaves no file behind.
    fs::remove(path);
    // The image values are halves and quarters, exact in binary, so the text can be compared
    // whole. The first row ends at 4.5,-4.25 because the sixth point, i = 5, has the highest
    // offset and is dropped.
    EXPECT_EQ(s.str(),
              "a,b,c,d,e,f,g,h,i,j\n"
              "0.5,-0.25,1.5,-1.25,2.5,-2.25,3.5,-3.25,4.5,-4.25\n"
              "2.5,-2.25,3.5,-3.25,4.5,-4.25,5.5,-5.25,nan,nan\n");
}

}  // namespace
}  // namespace hmd::tracking
