#include "sim/ctl/glasses_codec.h"

#include <cstring>

namespace sim::ctl {
namespace {

namespace wire = proto::wire;

template <typename R>
core::Result<std::size_t> encode(std::uint8_t* out, std::size_t capacity, const R& record) {
    wire::Writer writer(out, capacity);
    if (!R::layout(writer, record)) return writer.error();
    return writer.written();
}

// Reads a request whose size follows from its own fields: the whole of the data
// must be the record.
template <typename R>
core::Result<> decodeWhole(const std::uint8_t* data, std::size_t size, R& record) {
    if (size < wire::fixedSize<R>()) return std::errc::invalid_argument;
    wire::Reader reader(data, size);
    if (!R::layout(reader, record)) return std::errc::invalid_argument;
    if (reader.remaining() != 0) return std::errc::invalid_argument;
    return {};
}

core::Result<std::size_t> encodeRecordPacket(std::uint8_t* out, std::size_t capacity, proto::BulkPacketType type,
                                             std::span<const std::uint8_t> record) {
    if (capacity < 1 + record.size()) return std::errc::not_enough_memory;
    out[0] = static_cast<std::uint8_t>(type);
    if (!record.empty()) std::memcpy(out + 1, record.data(), record.size());
    return 1 + record.size();
}

}  // namespace

core::Result<std::size_t> encodeGetDeviceTime0Reply(std::uint8_t* out, std::size_t capacity,
                                                    std::uint64_t deviceTimeNs) {
    wire::Writer writer(out, capacity);
    if (!writer(deviceTimeNs)) return writer.error();
    return writer.written();
}

core::Result<std::size_t> encodeGetWandDescriptions0Reply(std::uint8_t* out, std::size_t capacity,
                                                          const proto::GetWandDescriptions0Packet& packet) {
    wire::Writer writer(out, capacity);
    if (!writer(static_cast<std::uint8_t>(packet.descriptions.size()))) return writer.error();
    for (const auto& d : packet.descriptions)
        if (!writer(d)) return writer.error();
    return writer.written();
}

flatbuffers::DetachedBuffer buildStatusReply(std::uint8_t status) {
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(schema::CreateStatusRecord(builder, static_cast<schema::OperationStatus>(status)));
    return builder.Release();
}

flatbuffers::DetachedBuffer buildFirmwareVersionReply(std::uint8_t status, const FirmwareVersionStrings* version) {
    flatbuffers::FlatBufferBuilder builder;
    flatbuffers::Offset<schema::FirmwareVersion> table;
    if (version) {
        const auto preRelease = builder.CreateVectorOfStrings(version->preRelease);
        const auto build = builder.CreateVectorOfStrings(version->build);
        table = schema::CreateFirmwareVersion(builder, version->major, version->minor, version->patch, preRelease, build);
    }
    builder.Finish(schema::CreateFirmwareVersionRecord(builder, status, table));
    return builder.Release();
}

core::Result<> decodeSetPairingMode0(const std::uint8_t* data, std::size_t size, proto::SetPairingMode0Payload& payload) {
    if (auto r = decodeWhole(data, size, payload); !r) return r;
    if (payload.mode > static_cast<std::uint8_t>(proto::PairingMode::Wildcard)) return std::errc::invalid_argument;
    return {};
}

core::Result<> decodeFirmwareUpdateChunk0(const std::uint8_t* data, std::size_t size,
                                          proto::FirmwareUpdateChunk0Payload& payload) {
    return decodeWhole(data, size, payload);
}

core::Result<> decodeSetWandSecret0(const std::uint8_t* data, std::size_t size, proto::SetWandSecret0Payload& payload) {
    return decodeWhole(data, size, payload);
}

core::Result<> decodeSetWandLedsMode0(const std::uint8_t* data, std::size_t size,
                                      proto::SetWandLedsMode0Packet& packet) {
    return decodeWhole(data, size, packet);
}

core::Result<recording::StreamConfig> decodeSensorDataControl0(const std::uint8_t* data, std::size_t size) {
    const auto* record = recording::verifiedRoot<schema::SensorDataControl>(data, size);
    if (!record) return std::errc::invalid_argument;
    const auto* config = record->payload_as_StreamConfig();
    if (!config) return std::errc::invalid_argument;
    return recording::readStreamConfig(*config);
}

core::Result<std::size_t> encodeWandReport0(std::uint8_t* out, std::size_t capacity,
                                            const proto::WandReport0Packet& packet) {
    return encode(out, capacity, packet);
}

core::Result<std::size_t> encodeWandBlobs0(std::uint8_t* out, std::size_t capacity,
                                           const proto::WandBlobs0Packet& packet) {
    if (packet.count > proto::kMaxBlobs) return std::errc::invalid_argument;
    return encode(out, capacity, packet);
}

core::Result<std::size_t> encodeSensorData0(std::uint8_t* out, std::size_t capacity,
                                            std::span<const std::uint8_t> record) {
    return encodeRecordPacket(out, capacity, proto::BulkPacketType::SensorData0, record);
}

core::Result<std::size_t> encodeLogData0(std::uint8_t* out, std::size_t capacity, std::span<const std::uint8_t> record) {
    return encodeRecordPacket(out, capacity, proto::BulkPacketType::LogData0, record);
}

flatbuffers::DetachedBuffer finishSensorDataRecord(flatbuffers::FlatBufferBuilder& builder,
                                                   schema::SensorDataPayload type, flatbuffers::Offset<void> payload) {
    builder.Finish(schema::CreateSensorDataRecord(builder, type, payload));
    return builder.Release();
}

flatbuffers::DetachedBuffer buildTextLogRecord(std::string_view text, std::uint32_t value) {
    flatbuffers::FlatBufferBuilder builder;
    const auto table = schema::CreateTextLogRecord(builder, builder.CreateString(text), value);
    return finishSensorDataRecord(builder, schema::SensorDataPayload::TextLogRecord, table.Union());
}

flatbuffers::DetachedBuffer buildImuFrameRecord(const std::vector<schema::ImuSample32>* samples,
                                                const std::vector<schema::ImuSample40>* extendedSamples) {
    flatbuffers::FlatBufferBuilder builder;
    flatbuffers::Offset<flatbuffers::Vector<const schema::ImuSample32*>> shortVector;
    flatbuffers::Offset<flatbuffers::Vector<const schema::ImuSample40*>> longVector;
    if (samples) shortVector = builder.CreateVectorOfStructs(*samples);
    if (extendedSamples) longVector = builder.CreateVectorOfStructs(*extendedSamples);
    const auto frame = schema::CreateImuFrame(builder, shortVector, longVector);
    return finishSensorDataRecord(builder, schema::SensorDataPayload::ImuFrame, frame.Union());
}

}  // namespace sim::ctl
