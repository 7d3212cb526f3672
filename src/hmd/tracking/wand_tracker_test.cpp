#include "hmd/tracking/wand_tracker.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "hmd/tracking/wand_layout.h"

namespace hmd::tracking {
namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kT = 5'000 * kMs;

// A resting IMU whose frame is the world's.
ImuSample resting(std::int64_t t, float gyroX = 0) {
    return {Eigen::Vector3f(gyroX, 0, 0), Eigen::Vector3f(0, 0, 9.80665f), t};
}

class WandTrackerTest : public ::testing::Test {
protected:
    void addSamples(std::int64_t from, std::int64_t until, std::int64_t step = kMs) {
        for (std::int64_t t = from; t <= until; t += step) ASSERT_TRUE(tracker.addImuSample(resting(t)).hasValue());
    }
    // Frames of these blobs every 1/60 s after t, with the samples up to
    // each, until the track's pose is trusted: how many it took, or 0.
    std::size_t framesUntilTrusted(const std::vector<Point2>& blobs, std::int64_t& t) {
        std::int64_t lastSample = tracker.imuSamples().back().timestampNs;
        for (std::size_t k = 1; k <= TrackHealth::kTrialFrames + 30; ++k) {
            t += 16'666'667;
            addSamples(lastSample + kMs, t + kMs);
            lastSample = t + kMs;
            EXPECT_TRUE(tracker.processFrame(GlassesPose{}, BlobFrameView{t, blobs}).hasValue());
            EXPECT_FALSE(tracker.isLost()) << k;
            if (tracker.poseTrusted()) return k;
        }
        return 0;
    }
    void frame(std::int64_t t) { ASSERT_TRUE(tracker.processFrame(GlassesPose{}, BlobFrameView{t, {}}).hasValue()); }
    void seed(const Eigen::Vector3f& position) {
        TrackerState s;
        s.position = position;
        s.extrinsicRotation = kWandImuRotation;
        s.extrinsicOffset = kWandImuOffset;
        tracker.seedTrackForTest(s, kT);
    }

    WandTracker tracker{wandTrackerConfig(3)};
};

TEST_F(WandTrackerTest, EqualTimeStampsEmptyTheRing) {
    addSamples(kT, kT + 2 * kMs);
    const auto r = tracker.addImuSample(resting(kT + 2 * kMs));
    ASSERT_FALSE(r.hasValue());
    EXPECT_EQ(r.error(), std::errc::invalid_argument);
    EXPECT_TRUE(tracker.imuSamples().empty());
}

TEST_F(WandTrackerTest, RingKeepsTheNewest512Samples) {
    addSamples(kT + kMs, kT + 513 * kMs);
    EXPECT_EQ(tracker.imuSamples().size(), WandTracker::kImuRingCapacity);
    EXPECT_EQ(tracker.imuSamples().front().timestampNs, kT + 2 * kMs);
}

TEST_F(WandTrackerTest, FrameBetweenSamplesIsInterpolatedIntoTheRing) {
    ASSERT_TRUE(tracker.addImuSample(resting(kT, 1.0f)).hasValue());
    ASSERT_TRUE(tracker.addImuSample(resting(kT + kMs, 2.0f)).hasValue());
    frame(kT + kMs / 4);
    ASSERT_EQ(tracker.imuSamples().size(), 2u);
    EXPECT_EQ(tracker.imuSamples().front().timestampNs, kT + kMs / 4);
    EXPECT_FLOAT_EQ(tracker.imuSamples().front().gyro.x(), 1.25f);
    EXPECT_EQ(tracker.imuSamples()[1].timestampNs, kT + kMs);
}

TEST_F(WandTrackerTest, TrackPropagatesToTheFrameTime) {
    addSamples(kT, kT + 10 * kMs);
    seed({0, 0.5f, 0});
    frame(kT + kMs / 4 + 5 * kMs);
    EXPECT_FALSE(tracker.isLost());
    EXPECT_EQ(tracker.filterTime(), kT + kMs / 4 + 5 * kMs);
    EXPECT_TRUE(tracker.filter().state().position.isApprox(Eigen::Vector3f(0, 0.5f, 0), 1e-5f));
}

TEST_F(WandTrackerTest, FrameBeyondTheSamplesLosesTheWand) {
    addSamples(kT, kT + 10 * kMs);
    seed({0, 0.5f, 0});
    frame(kT + 11 * kMs);
    EXPECT_TRUE(tracker.isLost());
}

TEST_F(WandTrackerTest, LossAfter150MillisecondsWithoutAnUpdate) {
    addSamples(kT, kT + 200 * kMs);
    seed({0, 0.5f, 0});
    frame(kT + 150 * kMs);
    EXPECT_FALSE(tracker.isLost());
    frame(kT + 150 * kMs + 1);
    EXPECT_TRUE(tracker.isLost());
}

TEST_F(WandTrackerTest, FrameOlderThanTheLastUpdateLosesTheWand) {
    addSamples(kT - 10 * kMs, kT + 10 * kMs);
    seed({0, 0.5f, 0});
    frame(kT - kMs);
    EXPECT_TRUE(tracker.isLost());
}

TEST_F(WandTrackerTest, ImplausiblePositionsLoseTheWand) {
    const struct {
        Eigen::Vector3f position;
        bool lost;
    } cases[] = {
        {{1.0f, 1.0f, 0.1f}, true},      // beyond 2 m²
        {{0.1f, 0.2f, -0.05f}, true},    // inside the wearer's head
        {{0.1f, 0.2f, -0.03f}, false},   // just above that box
        {{0.45f, 0.2f, -0.05f}, false},  // beside it
    };
    for (const auto& c : cases) {
        WandTracker t{wandTrackerConfig(3)};
        for (std::int64_t s = kT; s <= kT + 2 * kMs; s += kMs) ASSERT_TRUE(t.addImuSample(resting(s)).hasValue());
        TrackerState state;
        state.position = c.position;
        t.seedTrackForTest(state, kT);
        ASSERT_TRUE(t.processFrame(GlassesPose{}, BlobFrameView{kT + kMs, {}}).hasValue());
        EXPECT_EQ(t.isLost(), c.lost) << c.position.transpose();
    }
}

TEST_F(WandTrackerTest, StillnessStartsTheAttitudeButFramesNeedLeds) {
    addSamples(kT, kT + 398 * kMs);
    frame(kT + 398 * kMs);
    EXPECT_TRUE(tracker.attitudeUninitialised());
    addSamples(kT + 399 * kMs, kT + 401 * kMs);
    frame(kT + 401 * kMs);
    EXPECT_FALSE(tracker.attitudeUninitialised());
    EXPECT_TRUE(tracker.isLost());
}

TEST_F(WandTrackerTest, TheGyroCarriesTheAttitudeOfAQuietRest) {
    // At rest with a gyro bias, then turning about x at 0.5 rad/s for a
    // second and a half: the rest's mean rate is the bias, and the attitude carried
    // from the rest follows the turn while its tilt stays known to the
    // fraction of a degree that lets a start in motion take it.
    const float bias = 0.03f, rate = 0.5f;
    struct Case {
        const char* name;
        float accelWobble;  // m/s², alternating sample to sample
        float restRate;     // rad/s beyond the bias
        bool carried;
    };
    const Case cases[] = {
        {"quiet", 0.0f, 0.0f, true},
        {"held in a shaking hand", 0.3f, 0.0f, false},
        {"turning slowly", 0.0f, 0.1f, false},
    };
    for (const Case& c : cases) {
        WandTracker t{wandTrackerConfig(3)};
        const std::int64_t restEnd = kT + 400 * kMs;
        for (std::int64_t s = kT; s <= restEnd; s += kMs) {
            const float wobble = (s / kMs) % 2 ? c.accelWobble : -c.accelWobble;
            ImuSample sample = resting(s, bias + c.restRate);
            sample.accel.x() += wobble;
            ASSERT_TRUE(t.addImuSample(sample).hasValue());
        }
        ASSERT_TRUE(t.processFrame(GlassesPose{}, BlobFrameView{restEnd, {}}).hasValue());
        ASSERT_FALSE(t.attitudeUninitialised()) << c.name;
        ASSERT_EQ(t.carried().valid(), c.carried) << c.name;
        if (!c.carried) continue;
        EXPECT_NEAR(t.carried().gyroBias().x(), bias, 1e-4f);
        for (std::int64_t s = restEnd + kMs; s <= restEnd + 1'500 * kMs; s += kMs) {
            ASSERT_TRUE(t.addImuSample({Eigen::Vector3f(bias + rate, 0, 0), Eigen::Vector3f(0, 0, 9.80665f), s}).hasValue());
            if ((s - restEnd) % (100 * kMs) == 0) {
                ASSERT_TRUE(t.processFrame(GlassesPose{}, BlobFrameView{s, {}}).hasValue());
            }
        }
        const float turned = rate * 1.5f;
        const Eigen::Vector3f up = t.carried().orientation() * Eigen::Vector3f::UnitZ();
        EXPECT_LT((up - Eigen::Vector3f(0, std::sin(turned), std::cos(turned))).norm(), 1e-3f) << up.transpose();
        EXPECT_GT(t.carried().sigma(), 0.0f);
        EXPECT_LT(t.carried().sigma(), CarriedAttitude::kMaxSigma);
        // Samples lost on the way hide a turn from the gyro: nothing is carried.
        const std::int64_t resumed = restEnd + 1'520 * kMs;
        ASSERT_TRUE(t.addImuSample({Eigen::Vector3f(bias + rate, 0, 0), Eigen::Vector3f(0, 0, 9.80665f), resumed}).hasValue());
        ASSERT_TRUE(t.processFrame(GlassesPose{}, BlobFrameView{resumed, {}}).hasValue());
        EXPECT_FALSE(t.carried().valid());
    }
}

// Where the lit LEDs of a wand in state s appear to the glasses at the origin.
std::vector<Point2> ledImages(const WandTrackerConfig& config, const TrackerState& s, std::uint32_t leds) {
    ErrorStateFilter f;
    f.setState(s, ErrorCovariance::Zero());
    f.beginUpdate();
    std::vector<Point2> points;
    for (std::size_t i = 0; i < kWandLedCount; ++i) {
        if (!(config.ledMask & leds & (1u << i))) continue;
        const LedPrediction p =
            f.predictLedObservation(Eigen::Vector3f(0, 0, config.ledOffsets[i]), Eigen::Quaternionf::Identity(),
                                    Eigen::Vector3f::Zero());
        points.push_back({p.point.x(), p.point.y()});
    }
    return points;
}

TEST_F(WandTrackerTest, AnotherWandsLedsNeverStandInForAHiddenOne) {
    // This wand shows all its LEDs but one; beside it a second wand of the same
    // layout shows all of them, so that re-identification finds only its chain.
    const WandTrackerConfig& config = tracker.config();
    TrackerState mine;
    mine.position = {0, 0, 0.5f};
    mine.extrinsicRotation = kWandImuRotation;
    mine.extrinsicOffset = kWandImuOffset;
    TrackerState other = mine;
    other.position.x() = 0.12f;
    const std::uint32_t hidden = 1u << 3;
    ASSERT_TRUE(config.ledMask & hidden);
    std::vector<Point2> blobs = ledImages(config, mine, ~hidden);
    for (const Point2& p : ledImages(config, other, ~0u)) blobs.push_back(p);
    std::sort(blobs.begin(), blobs.end(), lessXY);

    addSamples(kT, kT + 20 * kMs);
    tracker.seedTrackForTest(mine, kT);
    ASSERT_TRUE(tracker.processFrame(GlassesPose{}, BlobFrameView{kT + 10 * kMs, blobs}).hasValue());
    EXPECT_FALSE(tracker.isLost());
    // The fresh track's wide gates each hold two neighbouring LEDs: it takes
    // neither rather than their mean. Taken in, the other wand's blob would
    // move it by decimetres.
    EXPECT_EQ(tracker.lastUpdateTime(), kT);
    EXPECT_LT((tracker.filter().state().position - mine.position).norm(), 2e-3f);
}

TEST_F(WandTrackerTest, AFreshTrackFindsItsOwnChainBesideAWandOfItsLayout) {
    // The fresh track's wide gates each hold two neighbouring LEDs, so it
    // takes none by association; the search for chains must then find its
    // own, not the other wand's, on either side of it.
    for (const float side : {-0.12f, 0.12f}) {
        WandTracker t{wandTrackerConfig(3)};
        TrackerState mine;
        mine.position = {0, 0, 0.5f};
        mine.extrinsicRotation = kWandImuRotation;
        mine.extrinsicOffset = kWandImuOffset;
        TrackerState other = mine;
        other.position.x() = side;
        std::vector<Point2> blobs = ledImages(t.config(), mine, ~0u);
        for (const Point2& p : ledImages(t.config(), other, ~0u)) blobs.push_back(p);
        std::sort(blobs.begin(), blobs.end(), lessXY);

        for (std::int64_t s = kT; s <= kT + 20 * kMs; s += kMs) ASSERT_TRUE(t.addImuSample(resting(s)).hasValue());
        t.seedTrackForTest(mine, kT);
        ASSERT_TRUE(t.processFrame(GlassesPose{}, BlobFrameView{kT + 10 * kMs, blobs}).hasValue());
        EXPECT_FALSE(t.isLost()) << side;
        EXPECT_EQ(t.lastUpdateTime(), kT + 10 * kMs) << side;
        EXPECT_LT((t.filter().state().position - mine.position).norm(), 2e-3f) << side;
    }
}

TEST(WandTrackerUpdate, AFreshTrackTakesNoBlobOfTheLedBesideAMissingOne) {
    // The rev-2 wand without the blobs of its first and fifth LEDs: the first
    // LED's wide gate holds only the second LED's blob, which lies nearer the
    // second LED's prediction, and the gates of the LEDs between hold two
    // blobs each; too few blobs are left for a chain. Taken for the first
    // LED, that blob would drag the track along its row.
    WandTracker t{wandTrackerConfig(2)};
    TrackerState mine;
    mine.position = {0, 0, 0.5f};
    mine.extrinsicRotation = kWandImuRotation;
    mine.extrinsicOffset = kWandImuOffset;
    std::vector<Point2> blobs = ledImages(t.config(), mine, ~(1u | 1u << 5));
    std::sort(blobs.begin(), blobs.end(), lessXY);
    for (std::int64_t s = kT; s <= kT + 20 * kMs; s += kMs) ASSERT_TRUE(t.addImuSample(resting(s)).hasValue());
    t.seedTrackForTest(mine, kT);
    ASSERT_TRUE(t.processFrame(GlassesPose{}, BlobFrameView{kT + 10 * kMs, blobs}).hasValue());
    EXPECT_LT((t.filter().state().position - mine.position).norm(), 3e-3f);
}

// Level, lying across the view half a metre away.
TrackerState levelWand() {
    TrackerState wand;
    wand.position = {0, 0, 0.5f};
    wand.extrinsicRotation = kWandImuRotation;
    wand.extrinsicOffset = kWandImuOffset;
    return wand;
}

// Its LEDs' blobs, as the caller sorts them.
std::vector<Point2> sortedLedImages(const WandTrackerConfig& config, const TrackerState& s, std::uint32_t leds = ~0u) {
    std::vector<Point2> blobs = ledImages(config, s, leds);
    std::sort(blobs.begin(), blobs.end(), lessXY);
    return blobs;
}

// A frame of a resting wand's blobs, after the samples up to just past it.
void restingFrame(WandTracker& t, std::int64_t frameNs, const std::vector<Point2>& blobs) {
    std::int64_t s = t.imuSamples().empty() ? kT : t.imuSamples().back().timestampNs + kMs;
    for (; s <= frameNs + kMs; s += kMs) ASSERT_TRUE(t.addImuSample(resting(s)).hasValue());
    ASSERT_TRUE(t.processFrame(GlassesPose{}, BlobFrameView{frameNs, blobs}).hasValue());
}

TEST_F(WandTrackerTest, ATrackSlippedAlongItsRowGivesNoPoseAndIsLost) {
    // A settled track, then the wand's blobs one LED spacing further along its
    // row: the track's first LED lands on the wand's second, and the wand's
    // other LEDs lie on the track's line where it puts none.
    const TrackerState mine = levelWand();
    const std::vector<Point2> blobs = sortedLedImages(tracker.config(), mine);
    addSamples(kT, kT + kMs);
    tracker.seedTrackForTest(mine, kT);
    std::int64_t t = kT;
    ASSERT_GT(framesUntilTrusted(blobs, t), 0u);
    const auto world = [&](float offset) { return modelPointInWorld(mine, Eigen::Vector3f(0, 0, offset)); };
    const WandTrackerConfig& config = tracker.config();
    TrackerState slipped = mine;
    slipped.position -= world(config.ledOffsets[1]) - world(config.ledOffsets[0]);
    const std::vector<Point2> slippedBlobs = sortedLedImages(config, slipped);
    for (int k = 0; k < 3; ++k) {
        t += 16'666'667;
        addSamples(tracker.imuSamples().back().timestampNs + kMs, t + kMs);
        ASSERT_TRUE(tracker.processFrame(GlassesPose{}, BlobFrameView{t, slippedBlobs}).hasValue());
        EXPECT_FALSE(tracker.poseTrusted()) << k;
    }
    EXPECT_TRUE(tracker.isLost());
}

TEST(WandTrackerCoast, ATrackLostForWantOfLedsIsTakenUpWhereItsPredictionFindsThem) {
    // A track whose LEDs vanish for longer than the gap a track may go
    // without them is lost; the IMU carries it on, and when the LEDs come
    // back where it predicts them soon enough it gives poses again at once.
    // Later, or a fresh track that never found its LEDs, starts from nothing.
    const struct {
        const char* name;
        bool trustedFirst;
        std::int64_t hiddenNs;
        bool takenUp;
    } cases[] = {
        {"trusted, hidden 250 ms", true, 250 * kMs, true},
        {"trusted, hidden beyond the coast", true,
         static_cast<std::int64_t>(WandTracker::kMaxUpdateGapNs) + WandTracker::kMaxCoastNs + 50 * kMs, false},
        {"fresh, hidden 250 ms", false, 250 * kMs, false},
    };
    constexpr std::int64_t kFrame = 16'666'667;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WandTracker t{wandTrackerConfig(3)};
        const TrackerState wand = levelWand();
        const std::vector<Point2> blobs = sortedLedImages(t.config(), wand);
        std::int64_t lastSample = kT;
        const auto frameAt = [&](std::int64_t at, const std::vector<Point2>& shown) {
            for (; lastSample < at + kMs; lastSample += kMs) {
                ASSERT_TRUE(t.addImuSample(resting(lastSample + kMs)).hasValue());
            }
            ASSERT_TRUE(t.processFrame(GlassesPose{}, BlobFrameView{at, shown}).hasValue());
        };
        ASSERT_TRUE(t.addImuSample(resting(kT)).hasValue());
        t.seedTrackForTest(wand, kT);
        std::int64_t at = kT;
        for (std::size_t k = 0; k < (c.trustedFirst ? TrackHealth::kTrialFrames + 30 : 0) && !t.poseTrusted(); ++k) {
            at += kFrame;
            frameAt(at, blobs);
        }
        ASSERT_EQ(t.poseTrusted(), c.trustedFirst);
        const std::int64_t hiddenFrom = at;
        while (at - hiddenFrom < c.hiddenNs) {
            at += kFrame;
            frameAt(at, {});
        }
        EXPECT_TRUE(t.isLost());
        EXPECT_EQ(t.coasting(), c.takenUp);
        at += kFrame;
        frameAt(at, blobs);
        EXPECT_EQ(!t.isLost(), c.takenUp);
        EXPECT_EQ(t.poseTrusted(), c.takenUp);
        if (c.takenUp) {
            EXPECT_LT((t.filter().state().position - wand.position).norm(), 2e-3f);
        }
    }
}

TEST_F(WandTrackerTest, AStillWandIsTrackedFromTheFourthFix) {
    // Level, lying across the view half a metre away: after the stillness
    // window and a settled tilt, each frame gives a fix, and the fourth closes
    // the three records that give the velocity.
    const TrackerState wand = levelWand();
    const std::vector<Point2> blobs = sortedLedImages(tracker.config(), wand);
    addSamples(kT, kT + 505 * kMs);  // within the ring's 512
    const std::int64_t firstFrame = kT + 450 * kMs;
    for (int k = 0; k < 4; ++k) {
        const std::int64_t t = firstFrame + k * 16'666'667;
        ASSERT_TRUE(tracker.processFrame(GlassesPose{}, BlobFrameView{t, blobs}).hasValue());
        ASSERT_EQ(tracker.correspondences().size(), blobs.size()) << k;
        EXPECT_EQ(tracker.isLost(), k < 3) << k;
    }
    EXPECT_EQ(tracker.filterTime(), firstFrame + 3 * 16'666'667);
    EXPECT_LT((tracker.filter().state().position - wand.position).norm(), 1e-3f);
    EXPECT_LT(tracker.filter().state().velocity.norm(), 1e-2f);

    // The new track gives no pose until its trial frames have been measured,
    // however small its covariance has become by then.
    std::int64_t t = firstFrame + 3 * 16'666'667;
    const std::size_t firstTrusted = framesUntilTrusted(blobs, t);
    EXPECT_GE(firstTrusted, TrackHealth::kTrialFrames);
    EXPECT_LT(firstTrusted, TrackHealth::kTrialFrames + 30);
}

TEST_F(WandTrackerTest, AnotherWandsFixAmongTheStartUpFramesHoldsUpNoStart) {
    // A second wand of the layout, as level but turned 30° and aside, alone
    // in the third frame: its fix fits the image and the elevation as well,
    // but not the turn the gyro measured since the fixes before; it is set
    // aside, and the wand's own fourth fix starts its track.
    const TrackerState wand = levelWand();
    TrackerState other = wand;
    other.orientation = Eigen::Quaternionf(Eigen::AngleAxisf(0.5236f, Eigen::Vector3f::UnitZ()));
    other.position.x() += 0.05f;
    const std::vector<Point2> blobs = sortedLedImages(tracker.config(), wand);
    const std::vector<Point2> otherBlobs = sortedLedImages(tracker.config(), other);
    addSamples(kT, kT + 505 * kMs);
    const std::int64_t firstFrame = kT + 420 * kMs;
    for (int k = 0; k < 5; ++k) {
        const std::int64_t t = firstFrame + k * 16'666'667;
        ASSERT_TRUE(tracker.processFrame(GlassesPose{}, BlobFrameView{t, k == 2 ? otherBlobs : blobs}).hasValue());
        ASSERT_FALSE(tracker.correspondences().empty()) << k;
        EXPECT_EQ(tracker.isLost(), k < 4) << k;
    }
    EXPECT_LT((tracker.filter().state().position - wand.position).norm(), 1e-3f);
    EXPECT_LT(tracker.filter().state().velocity.norm(), 1e-2f);
}

TEST(WandTrackerDisabled, IsPlacedAtEveryFrameAndGivesThatPlace) {
    WandTrackerConfig config = wandTrackerConfig(3);
    config.enabled = 0;
    WandTracker tracker(config);
    const TrackerState wand = levelWand();
    const std::vector<Point2> blobs = sortedLedImages(config, wand);
    std::int64_t sampled = kT - kMs;
    for (int k = 0; k < 8; ++k) {
        const std::int64_t t = kT + 450 * kMs + k * 16'666'667;
        for (; sampled < t + kMs; sampled += kMs) ASSERT_TRUE(tracker.addImuSample(resting(sampled + kMs)).hasValue());
        ASSERT_TRUE(tracker.processFrame(GlassesPose{}, BlobFrameView{t, blobs}).hasValue());
        EXPECT_FALSE(tracker.isLost()) << k;
        EXPECT_TRUE(tracker.poseTrusted()) << k;
        EXPECT_LT((tracker.filter().state().position - wand.position).norm(), 1e-3f) << k;
    }
}

TEST_F(WandTrackerTest, ATrackLostBeforeItWasTrustedLeavesTheAttitudeCarriedFromTheRest) {
    // A start on a wrong fix is lost by its innovations before it gives a
    // pose; the attitude the gyro carried from the rest never came from it,
    // and the next start needs it while the wand moves.
    const TrackerState wand = levelWand();
    const std::vector<Point2> clean = sortedLedImages(tracker.config(), wand);
    addSamples(kT, kT + 505 * kMs);
    std::int64_t t = kT + 450 * kMs;
    for (int k = 0; k < 4; ++k, t += 16'666'667)
        ASSERT_TRUE(tracker.processFrame(GlassesPose{}, BlobFrameView{t, clean}).hasValue());
    ASSERT_FALSE(tracker.isLost());
    ASSERT_TRUE(tracker.carried().valid());

    std::mt19937 rng(3);
    std::normal_distribution<float> jitter(0.0f, 3.0f * tracker.config().imageSigma);
    std::int64_t last = tracker.imuSamples().back().timestampNs;
    bool trusted = false;
    for (std::size_t k = 0; k < 3 * TrackHealth::kConsistencyFrames && !tracker.isLost(); ++k, t += 16'666'667) {
        addSamples(last + kMs, t + kMs);
        last = t + kMs;
        std::vector<Point2> blobs = clean;
        for (Point2& p : blobs) {
            p.x += jitter(rng);
            p.y += jitter(rng);
        }
        ASSERT_TRUE(tracker.processFrame(GlassesPose{}, BlobFrameView{t, blobs}).hasValue());
        trusted = trusted || tracker.poseTrusted();
    }
    ASSERT_TRUE(tracker.isLost());
    ASSERT_FALSE(trusted);
    // Lost by its innovations, not for want of LEDs.
    ASSERT_GT(tracker.lastUpdateTime() + static_cast<std::int64_t>(WandTracker::kMaxUpdateGapNs), t);
    EXPECT_TRUE(tracker.carried().valid());
}

TEST_F(WandTrackerTest, AWandsNextTrackStartsFromTheMountItsTrackLearnt) {
    const std::vector<Point2> blobs = sortedLedImages(tracker.config(), levelWand());
    addSamples(kT, kT + 505 * kMs);
    std::int64_t t = kT + 450 * kMs;
    for (int k = 0; k < 4; ++k, t += 16'666'667)
        ASSERT_TRUE(tracker.processFrame(GlassesPose{}, BlobFrameView{t, blobs}).hasValue());
    ASSERT_FALSE(tracker.isLost());
    ASSERT_GT(framesUntilTrusted(blobs, t), 0u);
    // Learnt from once trusted beyond the frame that trusted it.
    t += 16'666'667;
    addSamples(tracker.imuSamples().back().timestampNs + kMs, t + kMs);
    ASSERT_TRUE(tracker.processFrame(GlassesPose{}, BlobFrameView{t, blobs}).hasValue());
    ASSERT_TRUE(tracker.poseTrusted());
    const MountEstimate learnt = tracker.filter().mount();
    ASSERT_FALSE(learnt.covariance.isApprox(nominalMount().covariance, 1e-3f));

    // The LEDs hidden for longer than a track may coast, then back.
    std::int64_t last = tracker.imuSamples().back().timestampNs;
    t += 300 * kMs;
    addSamples(last + kMs, t + kMs);
    frame(t);
    ASSERT_TRUE(tracker.isLost());
    last = tracker.imuSamples().back().timestampNs;
    t += WandTracker::kMaxCoastNs;
    addSamples(last + kMs, t + kMs);
    frame(t);
    ASSERT_FALSE(tracker.coasting());
    for (int k = 0; k < 6 && tracker.isLost(); ++k) {
        last = tracker.imuSamples().back().timestampNs;
        t += 16'666'667;
        addSamples(last + kMs, t + kMs);
        ASSERT_TRUE(tracker.processFrame(GlassesPose{}, BlobFrameView{t, blobs}).hasValue());
    }
    ASSERT_FALSE(tracker.isLost());
    const MountEstimate start = tracker.filter().mount();
    EXPECT_TRUE(start.rotation.isApprox(learnt.rotation, 1e-6f));
    EXPECT_TRUE(start.offset.isApprox(learnt.offset, 1e-6f));
    EXPECT_TRUE(start.covariance.isApprox(learnt.covariance, 1e-4f)) << start.covariance << "\n\n" << learnt.covariance;
}

TEST_F(WandTrackerTest, ATrackIsTrustedOnlyOnceItsInnovationsAgreeWithTheirCovariances) {
    // A track started on a wrong fix (another wand's chain, a misread row)
    // shows it in innovations too large for their covariances well before the
    // loss test's window has filled. Blobs four times as noisy as configured
    // stand in for it here; clean blobs show the fixture trusts a track.
    struct Case {
        float sigmas;
        bool trusted;
    };
    for (const Case c : {Case{0.0f, true}, Case{2.0f, false}}) {
        WandTracker t{wandTrackerConfig(3)};
        const TrackerState wand = levelWand();
        const std::vector<Point2> clean = sortedLedImages(t.config(), wand);
        std::mt19937 rng(7);
        std::normal_distribution<float> jitter(0.0f, c.sigmas * t.config().imageSigma);
        for (std::int64_t s = kT; s <= kT + 10 * kMs; s += kMs) ASSERT_TRUE(t.addImuSample(resting(s)).hasValue());
        t.seedTrackForTest(wand, kT);
        std::int64_t last = kT + 10 * kMs;
        std::size_t firstTrusted = 0;
        for (std::size_t k = 1; k < TrackHealth::kConsistencyFrames && !t.isLost(); ++k) {
            const std::int64_t frameNs = kT + static_cast<std::int64_t>(k) * 16'666'667;
            for (; last < frameNs + kMs; last += kMs) ASSERT_TRUE(t.addImuSample(resting(last + kMs)).hasValue());
            std::vector<Point2> blobs = clean;
            for (Point2& p : blobs) {
                p.x += jitter(rng);
                p.y += jitter(rng);
            }
            ASSERT_TRUE(t.processFrame(GlassesPose{}, BlobFrameView{frameNs, blobs}).hasValue());
            if (t.poseTrusted() && firstTrusted == 0) firstTrusted = k;
        }
        EXPECT_EQ(firstTrusted != 0, c.trusted) << c.sigmas << " sigmas: trusted at frame " << firstTrusted;
    }
}

// A fresh track's trial: frames of a still wand's blobs after its start, each
// frame showing the LEDs in `shown`, and another wand's fresh track sharing
// the blobs of the first `contested` frames.
TEST_F(WandTrackerTest, AFreshTrackIsTrustedOnlyOnItsOwnUncontestedLeds) {
    const WandTrackerConfig& config = tracker.config();
    const std::uint32_t twoLeds = 1u | 1u << 6;
    struct Case {
        const char* name;
        std::uint32_t shown;
        std::size_t contested;
        // Frames until trusted, or 0 for lost after `lostAfter` frames.
        std::size_t trustedAfter;
        std::size_t lostAfter;
    };
    const Case cases[] = {
        {"every LED", ~0u, 0, TrackHealth::kTrialFrames, 0},
        {"shared through twice its trial", ~0u, 2 * TrackHealth::kTrialFrames,
         2 * TrackHealth::kTrialFrames + TrackHealth::kUncontestedFrames, 0},
        {"two LEDs", twoLeds, 0, 0, TrackHealth::kMaxWeakTrialFrames},
    };
    for (const Case& c : cases) {
        WandTracker t{wandTrackerConfig(3)};
        const std::vector<Point2> blobs = sortedLedImages(config, levelWand(), c.shown);
        std::int64_t frameNs = kT + 450 * kMs;
        for (int k = 0; k < 4; ++k, frameNs += 16'666'667) restingFrame(t, frameNs, sortedLedImages(config, levelWand()));
        ASSERT_FALSE(t.isLost()) << c.name;
        const float startNoise = t.noiseScale();
        std::size_t trusted = 0, lost = 0;
        for (std::size_t k = 1; k <= 3 * TrackHealth::kTrialFrames && !trusted && !lost; ++k, frameNs += 16'666'667) {
            restingFrame(t, frameNs, blobs);
            if (k <= c.contested) t.contest();
            if (t.isLost()) lost = k;
            if (t.poseTrusted()) trusted = k;
        }
        EXPECT_EQ(trusted, c.trustedAfter) << c.name;
        EXPECT_EQ(lost, c.lostAfter) << c.name;
        // A trial lost for want of LEDs learnt its noise from blobs not its own.
        if (c.lostAfter) {
            EXPECT_EQ(t.noiseScale(), startNoise) << c.name;
        }
    }
}

TEST_F(WandTrackerTest, ATrackCarriedByOneLedGivesNoPoseOnceItsDepthIsUnknown) {
    // A trusted track of a still wand, then a second of frames showing one
    // LED's blob, or the two at the ends of its row: one blob tells nothing
    // of the depth along its ray, which the IMU alone soon knows too poorly
    // for a pose within the bounds, well before the track is lost; two blobs
    // a row apart keep it known.
    const WandTrackerConfig& config = tracker.config();
    struct Case {
        const char* name;
        std::uint32_t shown;
        bool keepsTrust;
    };
    const Case cases[] = {{"one LED", 1u << 6, false}, {"the row's ends", 1u | 1u << 6, true}};
    for (const Case& c : cases) {
        WandTracker t{wandTrackerConfig(3)};
        const std::vector<Point2> all = sortedLedImages(config, levelWand());
        const std::vector<Point2> few = sortedLedImages(config, levelWand(), c.shown);
        std::int64_t frameNs = kT + 450 * kMs;
        const std::size_t settled = 4 + TrackHealth::kTrialFrames + 10;
        std::size_t untrusted = 0, lost = 0;
        for (std::size_t k = 0; k < settled + 60 && !lost; ++k, frameNs += 16'666'667) {
            restingFrame(t, frameNs, k < settled ? all : few);
            if (k + 1 == settled) {
                ASSERT_TRUE(t.poseTrusted()) << c.name;
            }
            if (k >= settled && !untrusted && !t.poseTrusted()) untrusted = k;
            if (k >= settled && t.isLost()) lost = k;
        }
        if (c.keepsTrust) {
            EXPECT_EQ(untrusted, 0u) << c.name;
            EXPECT_EQ(lost, 0u) << c.name;
        } else {
            EXPECT_NE(untrusted, 0u) << c.name;
            if (lost) {
                EXPECT_LT(untrusted, lost) << c.name;
            }
        }
    }
}

TEST(WandTrackerStart, OnlyAWandSeenMovingStartsWithTheWideAttitude) {
    // A still wand's first fixes, its IMU's clock starting at `first`; a jolt
    // 30 ms before the first frame, then a gap in the samples that leaves no
    // gyro-carried attitude, makes it a start in motion.
    struct Case {
        std::int64_t first;
        bool jolt;
    };
    for (const Case c : {Case{0, false}, Case{kT, false}, Case{0, true}, Case{kT, true}}) {
        WandTracker tracker{wandTrackerConfig(3)};
        const std::vector<Point2> blobs = sortedLedImages(tracker.config(), levelWand());
        const std::int64_t firstFrame = c.first + 450 * kMs;
        for (std::int64_t t = c.first; t <= firstFrame + 60 * kMs; t += kMs) {
            if (c.jolt && t > firstFrame - 25 * kMs && t < firstFrame - 15 * kMs) continue;
            ImuSample s = resting(t);
            if (c.jolt && t == firstFrame - 30 * kMs) s.accel *= 1.05f;
            ASSERT_TRUE(tracker.addImuSample(s).hasValue());
        }
        for (int k = 0; k < 4; ++k)
            ASSERT_TRUE(tracker.processFrame(GlassesPose{}, BlobFrameView{firstFrame + k * 16'666'667, blobs}).hasValue());
        ASSERT_FALSE(tracker.isLost()) << c.first << " " << c.jolt;
        const float variance = tracker.filter().covariance()(kErrTheta, kErrTheta);
        if (c.jolt)
            EXPECT_GT(variance, 10 * kStartAttitudeVariance) << c.first;
        else
            EXPECT_LE(variance, kStartAttitudeVariance) << c.first;
    }
}

TEST(WandTrackerStart, AStillStartClaimsNoBetterHeadingThanItsLedLineGives) {
    // A still wand leaning 20° off the vertical, across the view of glasses
    // that look along the world's x; its blobs' line turned by 0.6° in the
    // image, about twice what the blob noise turns it. The fix keeps the
    // elevation gravity gives, and the plane through the camera that holds
    // the line meets that elevation's cone at a grazing angle: the small turn
    // swings the axis about the vertical by degrees. The track must not
    // claim to know its heading better.
    const float lean = 0.34906584f;
    const Eigen::Quaternionf body(Eigen::AngleAxisf(1.5707963f - lean, Eigen::Vector3f::UnitX()));
    TrackerState wand = levelWand();
    wand.orientation = body.conjugate();
    wand.position = {0.5f, 0, 0};
    Eigen::Matrix3f toCamera;
    toCamera << 0, 1, 0, 0, 0, 1, 1, 0, 0;
    const GlassesPose glasses{Eigen::Quaternionf(toCamera), Eigen::Vector3f::Zero()};

    WandTracker tracker{wandTrackerConfig(3)};
    ErrorStateFilter f;
    f.setState(wand, ErrorCovariance::Zero());
    f.beginUpdate();
    std::vector<Point2> blobs;
    for (std::size_t i = 0; i < kWandLedCount; ++i) {
        if (!(tracker.config().ledMask & (1u << i))) continue;
        const LedPrediction p = f.predictLedObservation(Eigen::Vector3f(0, 0, tracker.config().ledOffsets[i]),
                                                        glasses.orientation, glasses.position);
        blobs.push_back({p.point.x(), p.point.y()});
    }
    Eigen::Vector2f centre = Eigen::Vector2f::Zero();
    for (const Point2& b : blobs) centre += Eigen::Vector2f(b.x, b.y) / static_cast<float>(blobs.size());
    const Eigen::Rotation2Df turn(0.010471976f);
    for (Point2& b : blobs) {
        const Eigen::Vector2f q = centre + turn * (Eigen::Vector2f(b.x, b.y) - centre);
        b = {q.x(), q.y()};
    }
    std::sort(blobs.begin(), blobs.end(), lessXY);

    const std::int64_t firstFrame = 450 * kMs;
    const Eigen::Vector3f gravity = wand.orientation * Eigen::Vector3f(0, 0, 9.80665f);
    for (std::int64_t t = kMs; t <= firstFrame + 60 * kMs; t += kMs)
        ASSERT_TRUE(tracker.addImuSample({Eigen::Vector3f::Zero(), gravity, t}).hasValue());
    for (int k = 0; k < 4; ++k)
        ASSERT_TRUE(tracker.processFrame(glasses, BlobFrameView{firstFrame + k * 16'666'667, blobs}).hasValue());
    ASSERT_FALSE(tracker.isLost());

    // The error as a turn of the world, in the filter's convention.
    const Eigen::AngleAxisf error(wand.orientation.conjugate() * tracker.filter().state().orientation);
    const Eigen::Vector3f dtheta = error.angle() * error.axis();
    const Eigen::Matrix3f P = tracker.filter().covariance().block<3, 3>(kErrTheta, kErrTheta);
    EXPECT_GT(std::abs(dtheta.z()), 0.01f) << dtheta.transpose();
    EXPECT_LT(dtheta.dot(P.inverse() * dtheta), 9.0f) << dtheta.transpose() << "\n" << P;
}

}  // namespace
}  // namespace hmd::tracking
