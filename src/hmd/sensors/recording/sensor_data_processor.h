#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "hmd/sensors/recording/records.h"

namespace hmd::sensors::recording {

// Receives the glasses' sensor-data records, one operation per payload kind. A
// null table means the record named the kind but carried no value. Tables and
// samples point into bytes that stay valid only during the call: a processor
// copies what it keeps. Every operation defaults to success, so a processor
// overrides only what it handles.
class SensorDataProcessor {
public:
    virtual ~SensorDataProcessor() = default;

    virtual core::Result<> onGlassesTrackerCalibration(const schema::GlassesTrackerCalibration*) { return {}; }
    virtual core::Result<> onDeviceInfo(const schema::DeviceInfo*) { return {}; }
    virtual core::Result<> onCameraBlobFrame(const schema::CameraBlobFrame*) { return {}; }
    virtual core::Result<> onProjectedBlobFrame(const schema::ProjectedBlobFrame*) { return {}; }
    virtual core::Result<> onCameraImageRegion(const schema::CameraImageRegion*) { return {}; }
    // Short samples arrive extended with eight zero bytes.
    virtual core::Result<> onImuSample(const schema::ImuSample40&) { return {}; }
    virtual core::Result<> onVisualPoseUpdate(const schema::VisualPoseUpdate*) { return {}; }
    virtual core::Result<> onStreamConfigChange(const schema::StreamConfig*) { return {}; }
    virtual core::Result<> onWandDebugUpdate(const schema::WandDebugUpdate*) { return {}; }
    virtual core::Result<> onTextLogRecord(const schema::TextLogRecord*) { return {}; }
    // Called first for every record that verifies, with the record's bytes.
    virtual core::Result<> onSensorData(const schema::SensorDataRecord*, const std::uint8_t* /*data*/,
                                        std::size_t /*size*/) {
        return {};
    }

    // Verifies a record and hands it to the processor. Not re-entrant on one
    // thread: a processor does not dispatch from inside its operations.
    static core::Result<> dispatch(const std::uint8_t* data, std::size_t size, SensorDataProcessor& processor);
};

}  // namespace hmd::sensors::recording
