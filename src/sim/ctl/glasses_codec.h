#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "core/result.h"
#include "hmd/sensors/recording/records.h"
#include "hmd/sensors/recording/stream_config.h"
#include "hmd/usb/proto/ctl/proto.h"

// The glasses' side of the control protocol, for simulated glasses: the replies
// to the device-to-host requests, the host's requests as the glasses read them,
// and the bulk packets the glasses send. It shares each record's wire layout
// with the service's codec.
namespace sim::ctl {

namespace proto = hmd::usb::proto::ctl;
namespace recording = hmd::sensors::recording;
namespace schema = hmd::sensors::recording::schema;

// Replies to device-to-host requests.
[[nodiscard]] core::Result<std::size_t> encodeGetDeviceTime0Reply(std::uint8_t* out, std::size_t capacity,
                                                                  std::uint64_t deviceTimeNs);
[[nodiscard]] core::Result<std::size_t> encodeGetWandDescriptions0Reply(std::uint8_t* out, std::size_t capacity,
                                                                        const proto::GetWandDescriptions0Packet& packet);
// A status value outside the schema's (3 and up) is written as given.
flatbuffers::DetachedBuffer buildStatusReply(std::uint8_t status);

// The firmware version as the glasses report it: identifiers are plain strings,
// which need not follow the semantic-versioning rules.
struct FirmwareVersionStrings {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    std::vector<std::string> preRelease;
    std::vector<std::string> build;
};
// Without a version the record carries only its status.
flatbuffers::DetachedBuffer buildFirmwareVersionReply(std::uint8_t status, const FirmwareVersionStrings* version);

// Host-to-device requests. Each fails with std::errc::invalid_argument when the
// data do not have the request's size or hold a value out of its range.
[[nodiscard]] core::Result<> decodeSetPairingMode0(const std::uint8_t* data, std::size_t size,
                                                   proto::SetPairingMode0Payload& payload);
[[nodiscard]] core::Result<> decodeFirmwareUpdateChunk0(const std::uint8_t* data, std::size_t size,
                                                        proto::FirmwareUpdateChunk0Payload& payload);
[[nodiscard]] core::Result<> decodeSetWandSecret0(const std::uint8_t* data, std::size_t size,
                                                  proto::SetWandSecret0Payload& payload);
[[nodiscard]] core::Result<> decodeSetWandLedsMode0(const std::uint8_t* data, std::size_t size,
                                                    proto::SetWandLedsMode0Packet& packet);
[[nodiscard]] core::Result<recording::StreamConfig> decodeSensorDataControl0(const std::uint8_t* data, std::size_t size);

// Bulk IN packets.
[[nodiscard]] core::Result<std::size_t> encodeWandReport0(std::uint8_t* out, std::size_t capacity,
                                                          const proto::WandReport0Packet& packet);
[[nodiscard]] core::Result<std::size_t> encodeWandBlobs0(std::uint8_t* out, std::size_t capacity,
                                                         const proto::WandBlobs0Packet& packet);
// The packet type byte followed by a sensor-data record.
[[nodiscard]] core::Result<std::size_t> encodeSensorData0(std::uint8_t* out, std::size_t capacity,
                                                          std::span<const std::uint8_t> record);
[[nodiscard]] core::Result<std::size_t> encodeLogData0(std::uint8_t* out, std::size_t capacity,
                                                       std::span<const std::uint8_t> record);

// Sensor-data records.
flatbuffers::DetachedBuffer finishSensorDataRecord(flatbuffers::FlatBufferBuilder& builder,
                                                   schema::SensorDataPayload type, flatbuffers::Offset<void> payload);
flatbuffers::DetachedBuffer buildTextLogRecord(std::string_view text, std::uint32_t value);
// A null list leaves its slot out of the frame.
flatbuffers::DetachedBuffer buildImuFrameRecord(const std::vector<schema::ImuSample32>* samples,
                                                const std::vector<schema::ImuSample40>* extendedSamples);
// A record of the given kind with every field of its payload set, numbers
// derived from `seed`; kind NONE and kinds beyond the schema carry no payload.
flatbuffers::DetachedBuffer buildSampleRecord(schema::SensorDataPayload type, std::uint32_t seed = 1);

}  // namespace sim::ctl
