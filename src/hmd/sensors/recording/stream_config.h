#pragma once

#include <array>
#include <cstdint>

#include <flatbuffers/flatbuffers.h>

#include "hmd/sensors/recording/records.h"

namespace hmd::sensors::recording {

// The native stream configuration. enables[3] to [5] are small numbers, the
// other switches 0 or 1.
struct StreamConfig {
    std::uint64_t parameter = 0;
    std::array<std::uint8_t, 11> enables{};

    friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

StreamConfig readStreamConfig(const schema::StreamConfig& table);

// The table's start and vtable and every field lie inside the verifier's buffer.
bool verifyStreamConfig(const schema::StreamConfig* table, flatbuffers::Verifier& verifier);

// Zero fields are left out of the table.
flatbuffers::Offset<schema::StreamConfig> buildStreamConfig(flatbuffers::FlatBufferBuilder& builder,
                                                            const StreamConfig& config);

// The data of the sensor-data control request: a record whose only payload is
// the stream configuration.
flatbuffers::DetachedBuffer buildSensorDataControl0(const StreamConfig& config);

}  // namespace hmd::sensors::recording
