/*
 * Turns one sensor-data record into calls on a SensorDataProcessor. dispatch moves the bytes to an
 * aligned address if needed, verifies them, calls onSensorData and then calls the operation that
 * matches the payload type; an IMU frame becomes one onImuSample call per sample instead. A
 * failing onSensorData stops the record, while a failing IMU sample is logged and the rest of its
 * frame still goes out. The tables handed on point into the caller's buffer or into a per-thread
 * scratch that the next misaligned record overwrites.
 */
#include <cstring>
#include <type_traits>
#include <vector>

#include "hmd/sensors/recording/sensor_data_processor.h"
#include "logg/log.h"

namespace hmd::sensors::recording {
namespace {

using schema::ImuSample32;
using schema::ImuSample40;
using schema::SensorDataPayload;

// deliverImuFrame uses these sizes as strides through raw vector bytes and as copy lengths, so a
// schema change that alters either one has to stop the build here.
static_assert(sizeof(ImuSample32) == 32 && sizeof(ImuSample40) == 40);
static_assert(std::is_trivially_copyable_v<ImuSample40>);

// Records arrive just after a packet's type byte, so they start one byte past an
// aligned receive buffer; FlatBuffers lays a buffer out relative to an aligned
// start. A misaligned record is copied into this scratch first, which grows to
// the largest record seen and is then reused.
const std::uint8_t* alignedRecord(const std::uint8_t* data, std::size_t size) {
    // An aligned address is used in place, so the returned pointer may be the caller's own buffer.
    if (reinterpret_cast<std::uintptr_t>(data) % alignof(std::max_align_t) == 0) return data;
    thread_local std::vector<std::max_align_t> scratch;
    // Rounds up to whole words: with a 16-byte std::max_align_t, 33 bytes need (33 + 15) / 16 = 3
    // words.
    const std::size_t words = (size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    // Growing may move the storage and the copy below overwrites it, so a pointer from an earlier
    // call on this thread must no longer be in use.
    if (scratch.size() < words) scratch.resize(words);
    std::memcpy(scratch.data(), data, size);
    return reinterpret_cast<const std::uint8_t*>(scratch.data());
}

core::Result<> reportFailure(const core::Result<> result, const char* message) {
    if (!result) return logg::logAndReturnError(LOGG_HERE, result.error(), message);
    return result;
}

core::Result<> deliverImuFrame(const schema::ImuFrame* frame, SensorDataProcessor& processor) {
    // A present but empty vector passes this check and delivers nothing; the error is for a null
    // frame or one with neither vector.
    if (!frame || (!frame->imu_samples() && !frame->imu_samples_extended())) {
        return logg::internalError(LOGG_HERE, "IMU frame is missing 'imu_samples' field");
    }
    // Samples are copied out so that the processor gets an aligned record of the
    // one size it knows.
    auto deliver = [&](const std::uint8_t* bytes, std::size_t n) {
        ImuSample40 sample;
        std::memcpy(&sample, bytes, n);
        // For a 32-byte sample this sets bytes 32 to 39 to zero, as onImuSample promises its
        // receivers.
        if (n < sizeof(sample)) std::memset(reinterpret_cast<std::uint8_t*>(&sample) + n, 0, sizeof(sample) - n);
        const auto r = processor.onImuSample(sample);
        // The error ends here, so one failing sample does not cost the rest of the frame.
        if (!r) logg::logAndReturnError(LOGG_HERE, r.error(), "failed to process IMU sample for tracking");
    };
    if (const auto* extended = frame->imu_samples_extended()) {
        for (flatbuffers::uoffset_t i = 0; i < extended->size(); ++i) {
            // Data() is a byte pointer, so the index is scaled by hand: sample 2 starts at byte
            // 80.
            deliver(extended->Data() + i * sizeof(ImuSample40), sizeof(ImuSample40));
        }
    } else {
        const auto* samples = frame->imu_samples();
        for (flatbuffers::uoffset_t i = 0; i < samples->size(); ++i) {
            deliver(samples->Data() + i * sizeof(ImuSample32), sizeof(ImuSample32));
        }
    }
    return {};
}

}  // namespace

core::Result<> SensorDataProcessor::dispatch(const std::uint8_t* data, std::size_t size,
                                             SensorDataProcessor& processor) {
    // Null or oversized input is turned away before alignedRecord can read from it or grow the
    // scratch to its size.
    const std::uint8_t* bytes = data && size < FLATBUFFERS_MAX_BUFFER_SIZE ? alignedRecord(data, size) : nullptr;
    const auto* record = bytes ? verifiedRoot<schema::SensorDataRecord>(bytes, size) : nullptr;
    if (!record) return logg::internalErrorFmt(LOGG_HERE, "sensor data packet failed verification ({} bytes)", size);

    // Passes bytes rather than data, because record points into bytes, which may be the scratch
    // copy.
    if (const auto r = processor.onSensorData(record, bytes, size); !r) {
        return logg::logAndReturnError(LOGG_HERE, r.error(), "failed to process sensor data");
    }

    auto& p = processor;
    switch (record->payload_type()) {
    // The switch has already matched the type that payload_as_ checks, so a null table in these
    // cases means that the record carries no value.
    case SensorDataPayload::GlassesTrackerCalibration:
        return reportFailure(p.onGlassesTrackerCalibration(record->payload_as_GlassesTrackerCalibration()),
                             "failed to set glasses tracker calibration");
    case SensorDataPayload::CameraBlobFrame:
        return reportFailure(p.onCameraBlobFrame(record->payload_as_CameraBlobFrame()),
                             "failed to process camera blob frame");
    case SensorDataPayload::ImuFrame:
        // Not wrapped in reportFailure, since deliverImuFrame logs its own failures.
        return deliverImuFrame(record->payload_as_ImuFrame(), p);
    case SensorDataPayload::CameraImageRegion:
        return reportFailure(p.onCameraImageRegion(record->payload_as_CameraImageRegion()),
                             "failed to process camera image region");
    case SensorDataPayload::StreamConfig:
        return reportFailure(p.onStreamConfigChange(record->payload_as_StreamConfig()),
                             "failed to process stream config change");
    case SensorDataPayload::VisualPoseUpdate:
        return reportFailure(p.onVisualPoseUpdate(record->payload_as_VisualPoseUpdate()),
                             "failed to process visual pose update");
    case SensorDataPayload::ProjectedBlobFrame:
        return reportFailure(p.onProjectedBlobFrame(record->payload_as_ProjectedBlobFrame()),
                             "failed to process projected blob frame");
    case SensorDataPayload::DeviceInfo:
        return reportFailure(p.onDeviceInfo(record->payload_as_DeviceInfo()), "failed to process device info");
    case SensorDataPayload::TextLogRecord:
        return reportFailure(p.onTextLogRecord(record->payload_as_TextLogRecord()),
                             "failed to process text log record");
    case SensorDataPayload::WandDebugUpdate:
        return reportFailure(p.onWandDebugUpdate(record->payload_as_WandDebugUpdate()),
                             "failed to process wand debug update");
    default:
        // None, and kinds newer than this schema.
        return {};
    }
}

}  // namespace hmd::sensors::recording
