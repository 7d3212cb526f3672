/*
 * Checks the record helpers' conventions: the default state's identity transform, the IMU
 * rotation's direction and the quaternion argument order.
 */
#include "hmd/tracking/records.h"

#include <gtest/gtest.h>

namespace hmd::tracking {
namespace {

TEST(TrackingRecords, DefaultStatePlacesModelPointsAtTheirWorldPoint) {
    const TrackerState s = resetTrackerState();
    const Eigen::Vector3f l(0.01f, -0.2f, 0.35f);
    EXPECT_TRUE(modelPointInWorld(s, l).isApprox(l));
}

TEST(TrackingRecords, WandImuRotationTurnsAxes) {
    // With w = x the matrix sends y to z and z to -y; the opposite sign would flip both results.
    const Eigen::Matrix3f r = kWandImuRotation.toRotationMatrix();
    EXPECT_TRUE((r * Eigen::Vector3f::UnitZ()).isApprox(Eigen::Vector3f(0, -1, 0), 1e-6f));
    EXPECT_TRUE((r * Eigen::Vector3f::UnitY()).isApprox(Eigen::Vector3f(0, 0, 1), 1e-6f));
}

TEST(TrackingRecords, QuaternionFromWxyzKeepsComponents) {
    // Four distinct values expose any swapped components.
    const auto q = quaternionFromWxyz(0.5f, 0.1f, 0.2f, 0.3f);
    EXPECT_EQ(q.w(), 0.5f);
    EXPECT_EQ(q.x(), 0.1f);
    EXPECT_EQ(q.y(), 0.2f);
    EXPECT_EQ(q.z(), 0.3f);
}

}  // namespace
}  // namespace hmd::tracking
