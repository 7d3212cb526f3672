#include "hmd/tracking/bootstrap_velocity.h"

#include <algorithm>
#include <array>

#include "hmd/tracking/imu_utils.h"

namespace hmd::tracking {

using Eigen::Vector3f;

namespace {
// The fixes of a wand in fast motion, from blobs twice as noisy as configured,
// lie within 20 mm of its path and disagree by up to four times 1e-4 m² times
// the noise learnt so far, which lags the blobs' true noise at a start; a fix
// of another wand, or of a misread chain, disagrees by thirty times that or
// more.
constexpr float kMaxResidual = 4e-4f;

float seconds(std::int64_t ns) { return static_cast<float>(ns) / 1e9f; }
}  // namespace

void BootstrapMotionBuffer::integrateBootstrapImu(const ImuSample& s0, const ImuSample& s1) {
    if (records_.empty()) return;
    BootstrapRecord& r = records_.back();
    const float dt = seconds(s1.timestampNs - s0.timestampNs);
    const ImuIncrement inc = preintegrateImu(s0.gyro, s1.gyro, s0.accel, s1.accel, dt);
    applyImuIncrement(inc, r.orientation, r.integratedPosition, r.integratedVelocity);
    if (r.startTime == r.endTime) r.startTime = s0.timestampNs;
    r.endTime = s1.timestampNs;
}

std::optional<Vector3f> BootstrapMotionBuffer::pushBootstrapFix(const Eigen::Quaternionf& q, const Vector3f& p,
                                                                float noiseScale) {
    if (records_.size() == kRecords) {
        if (records_.back().endTime - records_.front().startTime < kMaxSpanNs) {
            records_.back().nextFixPosition = p;
            if (const auto v = estimateBootstrapVelocity(noiseScale)) {
                records_.clear();
                return v;
            }
        }
        records_.pop_front();
    }
    if (!records_.empty()) records_.back().nextFixPosition = p;
    BootstrapRecord& fresh = records_.emplace_back();
    fresh.fixOrientation = q;
    fresh.orientation = q;
    fresh.fixPosition = p;
    return std::nullopt;
}

static_vector<Eigen::Quaternionf, BootstrapMotionBuffer::kRecords> BootstrapMotionBuffer::carriedFixOrientations()
    const {
    static_vector<Eigen::Quaternionf, kRecords> carried;
    carried.resize(records_.size());
    // The turns the later records integrated, newest last: each record's own
    // is its carried orientation against its fix's.
    Eigen::Quaternionf later = Eigen::Quaternionf::Identity();
    for (std::size_t i = records_.size(); i-- > 0;) {
        const BootstrapRecord& r = records_[i];
        carried[i] = (later * r.orientation).normalized();
        later = later * r.orientation * r.fixOrientation.conjugate();
    }
    return carried;
}

std::optional<Vector3f> BootstrapMotionBuffer::estimateBootstrapVelocity(float noiseScale) const {
    if (records_.empty()) return std::nullopt;
    // Every equation is T·v₀ = b, one per axis, so each axis solves alone.
    struct Row {
        float T;
        Vector3f b;
    };
    std::array<Row, kRecords + 1> rows{};
    std::size_t n = 0;
    Vector3f V = Vector3f::Zero();
    Vector3f Pacc = Vector3f::Zero();
    for (const BootstrapRecord& r : records_) {
        const float T = seconds(r.endTime - r.startTime);
        rows[n++] = {T, (r.nextFixPosition - r.fixPosition) - r.integratedPosition - T * V};
        Pacc += r.integratedPosition;
        V += r.integratedVelocity;
    }
    // The whole span leaves out the velocity changes of the earlier records.
    const BootstrapRecord& oldest = records_.front();
    const BootstrapRecord& newest = records_.back();
    rows[n++] = {seconds(newest.endTime - oldest.startTime), (newest.nextFixPosition - oldest.fixPosition) - Pacc};

    Vector3f tb = Vector3f::Zero();
    float tt = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        tb += rows[i].T * rows[i].b;
        tt += rows[i].T * rows[i].T;
    }
    // No integrated time gives 0/0; the NaN residual then refuses the estimate.
    const Vector3f v0 = tb / tt;
    float residual = 0.0f;
    for (std::size_t i = 0; i < n; ++i) residual += (rows[i].T * v0 - rows[i].b).squaredNorm();
    if (!(residual <= kMaxResidual * std::max(noiseScale, 1.0f))) return std::nullopt;
    return v0 + V;
}

}  // namespace hmd::tracking
