/*
 * Builds a list of simulated runs, from undisturbed ones to runs with one or more hardships.
 * hardScenarios draws a phase from the seed, then makes each run with base(), which fills in the
 * camera, wands and times that the runs start from, and changes what sets that run apart. Further
 * lambdas do the same for groups of three and four wands. Some runs take more numbers from the
 * same generator, so the order of the blocks is part of what a seed means.
 */
#include "sim/wand/scenarios.h"

#include <array>
#include <cmath>
#include <numbers>
#include <random>

namespace sim::wand {
namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kFirstSampleNs = 1'000'000'000;
// The stillness detector's window fills 400 samples after the first.
constexpr std::int64_t kStillEndNs = kFirstSampleNs + 400 * kMs;

double degrees(double d) { return d * std::numbers::pi / 180.0; }

// One generator stands behind every draw and each call moves it on, so a draw added, removed or
// moved changes the later ones for the same seed.
class Draw {
public:
    // Spreads neighbouring seeds far apart in unsigned arithmetic, which may wrap; the added
    // constant keeps seed 0 from starting the generator at 0.
    explicit Draw(std::uint64_t seed) : rng_(seed * 0x9e3779b97f4a7c15ULL + 0x51ed27) {}
    double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
    double sign() { return uniform(0, 1) < 0.5 ? -1.0 : 1.0; }
    Eigen::Vector3d signs(double magnitude) { return Eigen::Vector3d(sign(), sign(), sign()) * magnitude; }
    // A unit vector at a random angle in the plane normal to `normal`.
    Eigen::Vector3d perpendicular(const Eigen::Vector3d& normal) {
        const Eigen::Vector3d a = normal.unitOrthogonal();
        const Eigen::Vector3d b = normal.cross(a).normalized();
        const double phi = uniform(0, 2 * std::numbers::pi);
        return std::cos(phi) * a + std::sin(phi) * b;
    }

private:
    std::mt19937_64 rng_;
};

}  // namespace

std::vector<Scenario> hardScenarios(std::uint64_t seed, std::int64_t motionNs) {
    Draw draw(seed);
    const double phase = draw.uniform(0, 2 * std::numbers::pi);
    const std::int64_t endNs = kStillEndNs + motionNs;
    // Takes nothing from the generator, so it can be called again for the same wand without
    // shifting later draws. Handles here run from 1 to 4, below 16, so the last argument differs
    // for every wand and seed: seed 1 gives 17 to 20, seed 2 starts at 33.
    auto wand = [&](std::uint8_t handle, std::uint32_t revision, double lateral, double shift) {
        return restThenMove(handle, revision, lateral, phase + shift, kFirstSampleNs, kStillEndNs,
                            seed * 16 + handle);
    };
    auto base = [&](std::string name, std::vector<SyntheticWandConfig> wands) {
        Scenario s;
        s.name = std::move(name);
        // The argument depends on the seed alone, so the runs share one starting camera and later
        // factors such as *= 2 are relative to it.
        s.glasses.camera = realisticCamera(seed * 31 + 7);
        s.wands = std::move(wands);
        s.firstSampleNs = kFirstSampleNs;
        s.stillEndNs = kStillEndNs;
        s.endNs = endNs;
        return s;
    };
    std::vector<Scenario> out;

    out.push_back(base("clean, one wand", {wand(1, 3, 0.0, 0.0)}));
    out.back().clean = true;
    out.push_back(base("clean, two wands", {wand(1, 2, -0.15, 0.0), wand(2, 3, 0.15, 1.3)}));
    out.back().clean = true;

    out.push_back(base("noise x2", {wand(1, 3, 0.0, 0.0)}));
    out.back().glasses.camera.centroidSigma *= 2;

    out.push_back(base("noise x3, 2% outliers", {wand(1, 2, 0.0, 0.0)}));
    out.back().glasses.camera.centroidSigma *= 3;
    out.back().glasses.camera.outlierProbability = 0.02;
    out.back().glasses.camera.outlierSigma = 0.02;

    {
        Scenario s = base("clutter 2-10, 10% dropouts, occluded", {wand(1, 3, 0.0, 0.0)});
        s.glasses.camera.clutterBlobs = 2;
        s.glasses.camera.clutterBlobsMax = 10;
        s.glasses.camera.ledDropoutProbability = 0.1;
        // Every LED gone for 300 ms, halfway through.
        const std::int64_t mid = kStillEndNs + motionNs / 2;
        // With 10 s of motion the gap runs from 6.4 to 6.7 s. With less than 600 ms it would reach
        // past endNs.
        s.wands[0].hidden.push_back({mid, mid + 300 * kMs});
        out.push_back(std::move(s));
    }
    {
        Scenario s = base("merged, self-occluded", {wand(1, 3, 0.0, 0.0)});
        s.wands[0].motion = towardsCameraPath(0.0, phase);
        // The path function leaves MotionConfig's default start of 2 s, which would keep the wand
        // still for 0.6 s after stillEndNs.
        s.wands[0].motion.motionStartNs = kStillEndNs;
        s.glasses.camera.mergeDistance = 0.01;
        s.glasses.camera.selfOcclusionHalfAngle = degrees(25);
        out.push_back(std::move(s));
    }
    {
        Scenario s = base("IMU bias walk, scale error", {wand(1, 3, 0.0, 0.0)});
        ImuConfig& imu = s.wands[0].imu;
        imu.gyroBiasWalkSigma = 2e-3;
        imu.accelBiasWalkSigma = 5e-3;
        // Each axis takes the full 1% with a random sign, so no draw yields a run with hardly any
        // error.
        imu.gyroScaleError = draw.signs(0.01);
        imu.accelScaleError = draw.signs(0.02);
        out.push_back(std::move(s));
    }
    {
        // The IMU's y axis is the wand's axis.
        Scenario s = base("IMU mount tilted 2 deg, offset 2 mm", {wand(1, 2, 0.0, 0.0)});
        ImuMount& mount = s.wands[0].imu.mount;
        // Multiplied on the right, the turn is about an axis in the IMU's own frame. As that axis
        // is normal to y, the sensor leans by the full 2 degrees with no roll about the wand.
        mount.rotation = mount.rotation * Eigen::AngleAxisd(degrees(2), draw.perpendicular(Eigen::Vector3d::UnitY()));
        // A single perpendicular() of z would keep the 2 mm across the wand's axis; the nested
        // call lets it point partly along the axis too.
        mount.offset += 0.002 * draw.perpendicular(draw.perpendicular(Eigen::Vector3d::UnitZ()));
        s.limit = "a still wand's roll comes from gravity through the mount: no camera tells a tilted mount from a "
                  "tilted wand until it turns; a prior wide enough for 2 deg (1 deg) holds a noisy camera's first "
                  "poses to 1.4-1.8 s and a moving wand's first track to 0.9 s, and lets merged blobs pass for a "
                  "tilt (3.2 deg); from the quarter-degree prior the roll is up to 3.7 deg off in the first second";
        out.push_back(std::move(s));
    }
    {
        Scenario s = base("IMU mount rolled 1 deg about the wand axis", {wand(1, 3, 0.0, 0.0)});
        ImuMount& mount = s.wands[0].imu.mount;
        // Here the turn is about y itself, so the IMU's y axis stays on the wand's and only x and
        // z move.
        mount.rotation = mount.rotation * Eigen::AngleAxisd(draw.sign() * degrees(1), Eigen::Vector3d::UnitY());
        s.limit = "the LEDs lie on the wand's axis: no camera sees a turn about it, so the mount's roll "
                  "about that axis stays in the orientation";
        out.push_back(std::move(s));
    }
    {
        Scenario s = base("moving head, noisy head pose", {wand(1, 3, 0.0, 0.0)});
        // This path moves from time 0 with a 1 s ramp, so the head is already in full motion at
        // the first sample.
        s.glasses.camera.headMotion = headPath(phase);
        s.glasses.camera.reportedPositionSigma = 3e-4;
        s.glasses.camera.reportedAngleSigma = 3e-4;
        out.push_back(std::move(s));
    }
    {
        Scenario s = base("fast, 2 m/s and 10 rad/s", {wand(1, 3, 0.0, 0.0)});
        s.wands[0].motion = fastPath(0.0, phase);
        s.wands[0].motion.motionStartNs = kStillEndNs;
        // fastPath brings its own rest orientation; this puts back the one from restThenMove, so
        // that the still pose is held as in the other runs made with wand().
        s.wands[0].motion.restOrientation = wand(1, 3, 0, 0).motion.restOrientation;
        out.push_back(std::move(s));
    }
    {
        // Apart in depth, swinging across each other's place in the image.
        // Held alike, two still wands of one revision would be the same to every
        // sensor: one is held upright, the other leaning sideways.
        Scenario s = base("two rev-3 wands crossing", {wand(1, 3, -0.12, 0.0), wand(2, 3, 0.12, 0.0)});
        s.wands[0].motion.restPosition.y() = 0.45;
        s.wands[1].motion.restPosition.y() = 0.65;
        s.wands[0].motion.restOrientation = Eigen::Quaterniond(Eigen::AngleAxisd(1.0, Eigen::Vector3d::UnitY())).conjugate();
        s.wands[0].motion.translation[0] = {0.2, 0.2, phase};
        // Half a cycle apart, the two close in by up to 0.2 + 0.25 = 0.45 m, more than the 0.24 m
        // between their laterals, so they change sides. A cycle lasts 5 s.
        s.wands[1].motion.translation[0] = {0.25, 0.2, phase + std::numbers::pi};
        out.push_back(std::move(s));
    }
    {
        Scenario s = base("rev-2 in view, rev-3 hidden for 2 s", {wand(1, 2, -0.15, 0.0), wand(2, 3, 0.15, 1.3)});
        // Hidden from before the first sample until 3.4 s, so this wand goes unseen through its
        // whole still time.
        s.wands[1].hidden.push_back({0, kStillEndNs + 2'000 * kMs});
        out.push_back(std::move(s));
    }
    {
        Scenario s = base("rev-2 in view, rev-3 always hidden", {wand(1, 2, -0.15, 0.0), wand(2, 3, 0.15, 1.3)});
        // The extra second past endNs keeps the last frame hidden whether or not the run includes
        // its end.
        s.wands[1].hidden.push_back({0, endNs + 1'000 * kMs});
        out.push_back(std::move(s));
    }

    // Three and four wands, several of one layout. Still wands of one layout
    // held alike would be the same to every sensor: each rests at its own
    // lean. Apart in depth, they swing across each other's place in the image
    // or pass a few centimetres apart.
    const auto leaning = [](double aboutX, double aboutY) {
        // The lean about x is applied first, then the one about the world's y; the conjugate makes
        // the result world to wand, as restOrientation needs.
        return Eigen::Quaterniond(Eigen::AngleAxisd(aboutY, Eigen::Vector3d::UnitY()) *
                                  Eigen::AngleAxisd(aboutX, Eigen::Vector3d::UnitX()))
            .conjugate();
    };
    const auto three = [&](std::string name) {
        Scenario s = base(std::move(name), {wand(1, 3, -0.15, 0.0), wand(2, 3, 0.0, 0.9), wand(3, 2, 0.15, 2.1)});
        s.wands[0].motion.restPosition.y() = 0.45;
        s.wands[1].motion.restPosition.y() = 0.6;
        s.wands[2].motion.restPosition.y() = 0.7;
        // The middle wand keeps the lean from restThenMove, so this one, of the same revision, has
        // to differ from that.
        s.wands[0].motion.restOrientation = leaning(0.3, 1.0);
        s.wands[2].motion.restOrientation = leaning(0.5, -0.7);
        s.wands[0].motion.translation[0] = {0.2, 0.2, phase};
        s.wands[1].motion.translation[0] = {0.22, 0.2, phase + std::numbers::pi};
        return s;
    };
    // Every wand's motion, sped up.
    const auto faster = [](Scenario& s, double factor) {
        // Amplitudes stay, so speeds grow by the factor and accelerations by its square: 2.5 makes
        // 6.25. Call this after the paths are set, since a path assigned later would undo it.
        for (SyntheticWandConfig& w : s.wands) {
            for (Oscillation& o : w.motion.translation) o.frequencyHz *= factor;
            for (Oscillation& o : w.motion.rotation) o.frequencyHz *= factor;
        }
    };
    out.push_back(three("three wands, two rev-3, crossing"));
    {
        Scenario s = three("three wands, noise x2, faster, 10% dropouts");
        s.glasses.camera.centroidSigma *= 2;
        s.glasses.camera.ledDropoutProbability = 0.1;
        faster(s, 2.5);
        out.push_back(std::move(s));
    }
    // Four wands side by side, of the revisions given, each at its depth and
    // lean, each moving towards its neighbours and back.
    struct Placed {
        std::uint32_t revision;
        double depth, aboutX, aboutY;
    };
    const auto four = [&](std::string name, const std::array<Placed, 4>& placed) {
        const double laterals[] = {-0.24, -0.08, 0.08, 0.24};
        const double shifts[] = {0.0, 0.7, 1.6, 2.4};
        std::vector<SyntheticWandConfig> wands;
        for (std::size_t k = 0; k < 4; ++k) {
            wands.push_back(wand(static_cast<std::uint8_t>(k + 1), placed[k].revision, laterals[k], shifts[k]));
            MotionConfig& m = wands.back().motion;
            m.restPosition.y() = placed[k].depth;
            m.restOrientation = leaning(placed[k].aboutX, placed[k].aboutY);
            // Neighbours swing in opposite phase. With 0.16 m between laterals and 0.07 m of swing
            // each, the gap in x shrinks to 0.16 - 0.14 = 0.02 m.
            m.translation[0] = {0.07, 0.27, phase + (k % 2 ? std::numbers::pi : 0.0)};
        }
        return base(std::move(name), std::move(wands));
    };
    {
        // The pairs of one layout side by side, each pair passing close.
        Scenario s = four("four wands, two of each layout, 3 clutter blobs",
                          {{{3, 0.5, 0.6, 0.5}, {3, 0.58, 0.4, -0.4}, {2, 0.52, 0.6, 0.6}, {2, 0.62, 0.4, -0.5}}});
        s.glasses.camera.clutterBlobs = 3;
        out.push_back(std::move(s));
    }
    // Three wands of one layout side by side, beside a fourth, under one or
    // two harder conditions at once.
    enum Condition : unsigned { kNoisier = 1, kDropouts = 2, kFaster = 4, kClutter = 8 };
    // Each condition alone, then each of the six pairs: ten runs. The values are single bits so
    // that they can be combined.
    const unsigned conditions[] = {kNoisier,           kDropouts,          kFaster,           kClutter,
                                   kNoisier | kDropouts, kNoisier | kFaster, kNoisier | kClutter,
                                   kDropouts | kFaster, kDropouts | kClutter, kFaster | kClutter};
    // The name and the settings come from the same bits: c = 5 is kNoisier | kFaster, which adds
    // ", noise x1.5, faster x2.5" and changes just those two.
    for (const unsigned c : conditions) {
        std::string name = "four wands, three rev-3";
        if (c & kNoisier) name += ", noise x1.5";
        if (c & kDropouts) name += ", 10% dropouts";
        if (c & kFaster) name += ", faster x2.5";
        if (c & kClutter) name += ", 3 clutter blobs";
        Scenario s = four(std::move(name),
                          {{{3, 0.5, 0.6, 0.5}, {3, 0.6, 0.4, -0.4}, {3, 0.54, 0.75, -0.6}, {2, 0.62, 0.4, -0.5}}});
        if (c & kNoisier) s.glasses.camera.centroidSigma *= 1.5;
        if (c & kDropouts) s.glasses.camera.ledDropoutProbability = 0.1;
        if (c & kFaster) faster(s, 2.5);
        if (c & kClutter) s.glasses.camera.clutterBlobs = 3;
        out.push_back(std::move(s));
    }

    // A hand over part of a moving wand for a second, halfway through: the
    // rev-3 wand's lit LEDs are 0, 1, 3, 5 and 6, the tip's left in view.
    const struct {
        const char* name;
        // Bit k hides LED k: 0x03 hides 0 and 1 and leaves 3, 5 and 6; 0x0B leaves 5 and 6; 0x2B
        // leaves 6 alone.
        std::uint32_t hidden;
    } partial[] = {
        {"three LEDs in view for 1 s", 0x03},
        {"two LEDs in view for 1 s", 0x0B},
        {"one LED in view for 1 s", 0x2B},
    };
    for (const auto& p : partial) {
        Scenario s = base(p.name, {wand(1, 3, 0.0, 0.0)});
        const std::int64_t mid = kStillEndNs + motionNs / 2;
        // The whole second fits before endNs only with at least 2 s of motion.
        s.wands[0].hidden.push_back({mid, mid + 1'000 * kMs, p.hidden});
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace sim::wand
