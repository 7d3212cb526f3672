/*
 * Checks SensorDataProcessor::dispatch from the outside: which operations a record reaches, in
 * what order, and what is logged and returned when something fails. Records come from the glasses
 * codec of the simulator, and RecordingProcessor notes each call and can be told to fail at one of
 * them. The table kKinds drives the tests that apply to all payload kinds with a single operation.
 * IMU frames are tested separately because they fan out into samples.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hmd/sensors/recording/sensor_data_processor.h"
#include "logg/log.h"
#include "sim/ctl/glasses_codec.h"
#include "logg/log_capture.h"

namespace hmd::sensors::recording {
namespace {

using P = schema::SensorDataPayload;
using logg::testing::LogCapture;

// What dispatch returns for failures it detects itself: a record that does not verify or an IMU
// frame without samples.
const std::error_code kInternal(1, logg::internalErrorCategory());
// Differs from kInternal, so a test that sees it knows the processor's own error came back
// unchanged.
const std::error_code kFailure = std::make_error_code(std::errc::io_error);

// Records the operations it receives, in order, with whether a table came;
// fails the operations it is told to.
class RecordingProcessor : public SensorDataProcessor {
public:
    std::vector<std::string> calls;
    std::vector<schema::ImuSample40> samples;
    std::string failOn;
    // The index of the sample to fail; no sample reaches the default index, so by default none
    // fails.
    std::size_t failSample = SIZE_MAX;
    std::uint64_t timestamp = 0;  // the payload's slot 0, where it has one

    core::Result<> onGlassesTrackerCalibration(const schema::GlassesTrackerCalibration* t) override {
        return note("calibration", t);
    }
    core::Result<> onDeviceInfo(const schema::DeviceInfo* t) override { return note("deviceInfo", t); }
    core::Result<> onCameraBlobFrame(const schema::CameraBlobFrame* t) override {
        if (t) timestamp = t->timestamp_ns();
        return note("cameraBlobFrame", t);
    }
    core::Result<> onProjectedBlobFrame(const schema::ProjectedBlobFrame* t) override {
        if (t) timestamp = t->timestamp_ns();
        return note("projectedBlobFrame", t);
    }
    core::Result<> onCameraImageRegion(const schema::CameraImageRegion* t) override {
        if (t) timestamp = t->timestamp_ns();
        return note("cameraImageRegion", t);
    }
    core::Result<> onImuSample(const schema::ImuSample40& s) override {
        samples.push_back(s);
        calls.push_back("imuSample");
        // The sample is stored before this check, so its index is size() - 1 and a failing sample
        // still shows up in samples and calls.
        if (samples.size() - 1 == failSample) return kFailure;
        return {};
    }
    core::Result<> onVisualPoseUpdate(const schema::VisualPoseUpdate* t) override {
        if (t) timestamp = t->timestamp_ns();
        return note("visualPoseUpdate", t);
    }
    core::Result<> onStreamConfigChange(const schema::StreamConfig* t) override {
        if (t) timestamp = t->parameter();
        return note("streamConfig", t);
    }
    core::Result<> onWandDebugUpdate(const schema::WandDebugUpdate* t) override { return note("wandDebug", t); }
    core::Result<> onTextLogRecord(const schema::TextLogRecord* t) override {
        if (t) timestamp = t->value();
        return note("textLog", t);
    }
    core::Result<> onSensorData(const schema::SensorDataRecord* r, const std::uint8_t* data, std::size_t size) override {
        // A FlatBuffer starts with the offset of its root table. Comparing it with the distance
        // from data to the record proves that both belong to the same buffer, also when dispatch
        // has copied the record.
        EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(r) - data,
                  static_cast<std::ptrdiff_t>(flatbuffers::ReadScalar<flatbuffers::uoffset_t>(data)));
        EXPECT_GT(size, 0u);
        return note("sensorData", r);
    }

private:
    core::Result<> note(const std::string& name, const void* table) {
        // The suffix makes a missing table visible in calls, while failOn is compared with the
        // bare name and so matches with or without a table.
        calls.push_back(table ? name : name + "(none)");
        if (name == failOn) return kFailure;
        return {};
    }
};

// Passes on the whole buffer, so a test using this helper covers an intact record; tests that need
// damaged or shifted bytes call the static method directly.
core::Result<> dispatch(const flatbuffers::DetachedBuffer& record, SensorDataProcessor& processor) {
    return SensorDataProcessor::dispatch(record.data(), record.size(), processor);
}

// A payload offset of 0 leaves the field out, so the record names a kind but has no value for it.
flatbuffers::DetachedBuffer recordWithoutValue(P type) {
    flatbuffers::FlatBufferBuilder builder;
    return sim::ctl::finishSensorDataRecord(builder, type, 0);
}

// One row of the expectations: the payload type, the name RecordingProcessor notes for it and the
// text dispatch logs when that operation fails.
struct Kind {
    P type;
    const char* operation;
    const char* failureMessage;
    std::uint64_t timestamp;  // what the processor reads from the sample record's payload
};

// ImuFrame is absent because it has no operation of its own that takes a table. A timestamp of 0
// marks the kinds for which RecordingProcessor reads no value, so the field keeps its initial 0.
const Kind kKinds[] = {
    {P::GlassesTrackerCalibration, "calibration", "failed to set glasses tracker calibration", 0},
    {P::CameraBlobFrame, "cameraBlobFrame", "failed to process camera blob frame", 1001},
    {P::CameraImageRegion, "cameraImageRegion", "failed to process camera image region", 1001},
    {P::StreamConfig, "streamConfig", "failed to process stream config change", 1001},
    {P::VisualPoseUpdate, "visualPoseUpdate", "failed to process visual pose update", 1001},
    {P::ProjectedBlobFrame, "projectedBlobFrame", "failed to process projected blob frame", 1001},
    {P::DeviceInfo, "deviceInfo", "failed to process device info", 0},
    {P::TextLogRecord, "textLog", "failed to process text log record", 1},
    {P::WandDebugUpdate, "wandDebug", "failed to process wand debug update", 0},
};

// Runs each kind twice, with a payload and without one. Both must succeed, since a missing value
// is passed on as a null table and is not an error to dispatch.
TEST(SensorDataDispatch, EachKindReachesItsOperationAfterOnSensorData) {
    for (const auto& k : kKinds) {
        RecordingProcessor p;
        ASSERT_TRUE(dispatch(sim::ctl::buildSampleRecord(k.type), p)) << k.operation;
        // Comparing the whole list checks the order and also that no other operation was called.
        EXPECT_EQ(p.calls, (std::vector<std::string>{"sensorData", k.operation}));
        EXPECT_EQ(p.timestamp, k.timestamp) << k.operation;

        RecordingProcessor none;
        ASSERT_TRUE(dispatch(recordWithoutValue(k.type), none)) << k.operation;
        EXPECT_EQ(none.calls, (std::vector<std::string>{"sensorData", std::string(k.operation) + "(none)"}));
    }
}

// Only the kind's own operation fails here, so onSensorData has succeeded and the error must pass
// through reportFailure unchanged.
TEST(SensorDataDispatch, AFailingOperationIsLoggedWithItsKindsMessageAndReturned) {
    for (const auto& k : kKinds) {
        // Declared inside the loop so that a message logged for an earlier kind cannot satisfy the
        // check for this one.
        LogCapture logs;
        RecordingProcessor p;
        p.failOn = k.operation;
        EXPECT_EQ(dispatch(sim::ctl::buildSampleRecord(k.type), p).error(), kFailure) << k.operation;
        EXPECT_TRUE(logs.contains(k.failureMessage)) << k.operation;
    }
}

// The record holds a valid text log payload, so its absence from calls shows that the early return
// was taken before the switch.
TEST(SensorDataDispatch, AFailingOnSensorDataStopsTheRecord) {
    LogCapture logs;
    RecordingProcessor p;
    p.failOn = "sensorData";
    EXPECT_EQ(dispatch(sim::ctl::buildSampleRecord(P::TextLogRecord), p).error(), kFailure);
    EXPECT_EQ(p.calls, (std::vector<std::string>{"sensorData"}));
    EXPECT_TRUE(logs.contains("failed to process sensor data"));
}

// These types have no case in the switch and take its default branch: the record still counts as
// valid, and the raw observer still sees it.
TEST(SensorDataDispatch, NoneAndUnknownKindsStopAfterOnSensorData) {
    for (const auto type : {P::NONE, static_cast<P>(11), static_cast<P>(255)}) {
        RecordingProcessor p;
        EXPECT_TRUE(dispatch(sim::ctl::buildSampleRecord(type), p));
        EXPECT_EQ(p.calls, (std::vector<std::string>{"sensorData"}));
    }
}

// Each case damages a record in a different place. Every one must give the same error and log its
// own size, and the processor must not be called at all, not even through onSensorData.
TEST(SensorDataDispatch, RecordsThatFailVerificationReachNoOperation) {
    const auto valid = sim::ctl::buildSampleRecord(P::TextLogRecord);
    const std::vector<std::uint8_t> whole(valid.data(), valid.data() + valid.size());
    // Returns the first n bytes, as if the record had been truncated.
    auto cut = [&](std::size_t n) { return std::vector<std::uint8_t>(whole.begin(), whole.begin() + n); };
    // Overwrites four bytes at one offset in a fresh copy, so the cases do not affect each other.
    auto patched = [&](std::size_t at, std::uint32_t value) {
        auto b = whole;
        std::memcpy(b.data() + at, &value, sizeof(value));
        return b;
    };
    // The first four bytes give the position of the root table, and the table itself starts with
    // the offset to its vtable. Patching at root therefore damages the vtable offset, while
    // patching at 0 moves the root; root + 1 is no longer a multiple of four.
    const std::uint32_t root = flatbuffers::ReadScalar<std::uint32_t>(whole.data());
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"root offset past the end", {0xf0, 0xff, 0, 0, 0, 0, 0, 0}},
        {"cut in half", cut(whole.size() / 2)},
        {"cut before the text's end", cut(whole.size() - 4)},
        {"vtable offset out of the buffer", patched(root, 0x7fffff00)},
        {"misaligned root", patched(0, root + 1)},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        RecordingProcessor p;
        EXPECT_EQ(SensorDataProcessor::dispatch(c.bytes.data(), c.bytes.size(), p).error(), kInternal) << c.name;
        // Proves that verification comes before the first call to the processor.
        EXPECT_TRUE(p.calls.empty()) << c.name;
        EXPECT_TRUE(logs.contains(fmt::format("sensor data packet failed verification ({} bytes)", c.bytes.size())))
            << c.name;
    }
}

TEST(SensorDataDispatch, ARecordJustAfterAPacketTypeByteIsRead) {
    // As the bulk loop hands records over: one byte into an aligned buffer.
    const auto record = sim::ctl::buildSampleRecord(P::TextLogRecord, 42);
    // Eight-byte elements give an aligned start, and the two extra words leave room for the shift:
    // a 60-byte record gets 60 / 8 + 2 = 9 words, or 72 bytes, and needs 61.
    std::vector<std::uint64_t> storage(record.size() / 8 + 2);
    auto* packet = reinterpret_cast<std::uint8_t*>(storage.data());
    std::memcpy(packet + 1, record.data(), record.size());
    RecordingProcessor p;
    // packet + 1 is an odd address, so this goes through the scratch copy in alignedRecord.
    ASSERT_TRUE(SensorDataProcessor::dispatch(packet + 1, record.size(), p));
    EXPECT_EQ(p.calls, (std::vector<std::string>{"sensorData", "textLog"}));
    // Reading back the value given to the builder shows that the contents survived the copy, not
    // just the type.
    EXPECT_EQ(p.timestamp, 42u);
}

// The two helpers use floats of opposite sign, so a sample taken from the wrong vector fails the
// byte comparison. The long one also fills its last field, which shows that bytes past the first
// 32 are delivered.
schema::ImuSample32 short32(std::uint64_t t) { return {t, std::array<float, 3>{1, 2, 3}, std::array<float, 3>{4, 5, 6}}; }
schema::ImuSample40 long40(std::uint64_t t) {
    return {t, std::array<float, 3>{-1, -2, -3}, std::array<float, 3>{-4, -5, -6}, 0xabcdef};
}

// Covers the three ways the vectors can be present: both, short only, and short with an empty long
// one.
TEST(SensorDataDispatch, ImuFramePrefersTheLongSamples) {
    const std::vector<schema::ImuSample32> shorts{short32(1), short32(2)};
    const std::vector<schema::ImuSample40> longs{long40(10), long40(20), long40(30)};

    RecordingProcessor both;
    ASSERT_TRUE(dispatch(sim::ctl::buildImuFrameRecord(&shorts, &longs), both));
    // Three samples can only be the long ones, as the short vector holds two; the two are not
    // merged.
    ASSERT_EQ(both.samples.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // Compares whole objects as bytes, so the last field is covered along with the time and
        // the floats.
        EXPECT_EQ(std::memcmp(&both.samples[i], &longs[i], sizeof(schema::ImuSample40)), 0);
    }

    // Short samples arrive as the same 32 bytes followed by eight zero bytes.
    RecordingProcessor shortOnly;
    ASSERT_TRUE(dispatch(sim::ctl::buildImuFrameRecord(&shorts, nullptr), shortOnly));
    ASSERT_EQ(shortOnly.samples.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&shortOnly.samples[i]);
        EXPECT_EQ(std::memcmp(bytes, &shorts[i], 32), 0);
        EXPECT_EQ(std::vector<std::uint8_t>(bytes + 32, bytes + 40), std::vector<std::uint8_t>(8, 0));
    }

    // An empty long vector is still present and wins over the short samples.
    const std::vector<schema::ImuSample40> noLongs;
    RecordingProcessor emptyLong;
    ASSERT_TRUE(dispatch(sim::ctl::buildImuFrameRecord(&shorts, &noLongs), emptyLong));
    // Delivering nothing still counts as success, since the choice depends on whether the long
    // vector is present and not on its length.
    EXPECT_TRUE(emptyLong.samples.empty());
}

// The first record has a frame with neither vector, the second has no frame at all; both end in
// the same error.
TEST(SensorDataDispatch, ImuFrameWithoutSamplesFailsAfterOnSensorData) {
    for (const auto& record : {sim::ctl::buildImuFrameRecord(nullptr, nullptr), recordWithoutValue(P::ImuFrame)}) {
        LogCapture logs;
        RecordingProcessor p;
        EXPECT_EQ(dispatch(record, p).error(), kInternal);
        // onSensorData appears although the record fails, because dispatch calls it before looking
        // at the payload.
        EXPECT_EQ(p.calls, (std::vector<std::string>{"sensorData"}));
        EXPECT_TRUE(logs.contains("IMU frame is missing 'imu_samples' field"));
    }
}

// With failSample at 2 the third of five samples fails. The other four must still arrive, and
// dispatch must report success for the record.
TEST(SensorDataDispatch, AFailingImuSampleIsLoggedAndTheRestFollow) {
    const std::vector<schema::ImuSample40> longs{long40(1), long40(2), long40(3), long40(4), long40(5)};
    LogCapture logs;
    RecordingProcessor p;
    p.failSample = 2;
    EXPECT_TRUE(dispatch(sim::ctl::buildImuFrameRecord(nullptr, &longs), p));
    ASSERT_EQ(p.samples.size(), 5u);
    // The timestamps run from 1 to 5, so this confirms that the last sample came through after the
    // failure.
    EXPECT_EQ(p.samples[4].timestamp_ns(), 5u);
    // Exactly one line: the failing sample is logged once and nothing is logged for the frame as a
    // whole.
    EXPECT_EQ(logs.lines().size(), 1u);
    EXPECT_TRUE(logs.contains("failed to process IMU sample for tracking"));
}

// A processor that overrides nothing must accept each kind through the default operations.
// ImuFrame is added by hand because kKinds leaves it out.
TEST(SensorDataDispatch, DefaultProcessorAcceptsEveryKind) {
    SensorDataProcessor p;
    for (const auto& k : kKinds) EXPECT_TRUE(dispatch(sim::ctl::buildSampleRecord(k.type), p));
    EXPECT_TRUE(dispatch(sim::ctl::buildSampleRecord(P::ImuFrame), p));
}

}  // namespace
}  // namespace hmd::sensors::recording
