/*
 * Turns the simulated glasses' data into wire bytes and reads the host's requests back. Records
 * with a fixed layout go through their own R::layout, given a wire::Writer to encode or a
 * wire::Reader to decode, so both directions follow one field order. Sensor-data, status and
 * firmware-version messages are FlatBuffers: children are built first, then the table that refers
 * to them, and the finished bytes are released in a buffer that owns them. Packet encoders write
 * to the caller's buffer and return the byte count, while sensor and log packets add a type byte
 * before a finished record. No state is kept between calls.
 */
#include "sim/ctl/glasses_codec.h"

#include <array>
#include <cstring>
#include <type_traits>

namespace sim::ctl {
namespace {

namespace wire = proto::wire;

// The layout passes the record's fields to the writer and returns false when one is not accepted;
// the writer then holds the reason, which is returned. After an error the content of out must not
// be used.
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
    // Data shorter than the record's fixed part is refused before anything is read. The layout
    // then takes any variable part according to the length fields it has just read. After a
    // failure the record may be partly filled.
    if (size < wire::fixedSize<R>()) return std::errc::invalid_argument;
    wire::Reader reader(data, size);
    if (!R::layout(reader, record)) return std::errc::invalid_argument;
    // Leftover bytes mean that the size and the record's own fields disagree. A wand LED request
    // takes 2 bytes, so 3 bytes leave one over and are refused.
    if (reader.remaining() != 0) return std::errc::invalid_argument;
    return {};
}

// Puts the type byte in front of a record that is already serialized. Capacity is checked before
// the first write, so a refused call leaves out unchanged; a record of n bytes needs n + 1.
core::Result<std::size_t> encodeRecordPacket(std::uint8_t* out, std::size_t capacity, proto::BulkPacketType type,
                                             std::span<const std::uint8_t> record) {
    if (capacity < 1 + record.size()) return std::errc::not_enough_memory;
    out[0] = static_cast<std::uint8_t>(type);
    // An empty span may have a null data pointer, which memcpy does not allow even for a length of
    // 0. The packet is then the type byte alone.
    if (!record.empty()) std::memcpy(out + 1, record.data(), record.size());
    return 1 + record.size();
}

}  // namespace

// The reply is the bare 64-bit time with nothing before or after it, so a capacity of 8 is enough.
core::Result<std::size_t> encodeGetDeviceTime0Reply(std::uint8_t* out, std::size_t capacity,
                                                    std::uint64_t deviceTimeNs) {
    wire::Writer writer(out, capacity);
    if (!writer(deviceTimeNs)) return writer.error();
    return writer.written();
}

core::Result<std::size_t> encodeGetWandDescriptions0Reply(std::uint8_t* out, std::size_t capacity,
                                                          const proto::GetWandDescriptions0Packet& packet) {
    wire::Writer writer(out, capacity);
    // The count takes one byte, so the list must have at most 255 entries for it to match what
    // follows. Two descriptions give a 2 and then two records of kWandDescriptionSize bytes each.
    if (!writer(static_cast<std::uint8_t>(packet.descriptions.size()))) return writer.error();
    for (const auto& d : packet.descriptions)
        if (!writer(d)) return writer.error();
    return writer.written();
}

// The cast does not check the value: a status of 3 stays 3 in the record, which lets simulated
// glasses answer with a status the host has no name for.
flatbuffers::DetachedBuffer buildStatusReply(std::uint8_t status) {
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(schema::CreateStatusRecord(builder, static_cast<schema::OperationStatus>(status)));
    return builder.Release();
}

flatbuffers::DetachedBuffer buildFirmwareVersionReply(std::uint8_t status, const FirmwareVersionStrings* version) {
    flatbuffers::FlatBufferBuilder builder;
    // A default offset is null, and the generated Create function leaves such a field out, so the
    // host's version accessor returns null.
    flatbuffers::Offset<schema::FirmwareVersion> table;
    if (version) {
        // Both vectors must be complete before CreateFirmwareVersion starts its table, since a
        // FlatBuffers builder cannot create a vector or string while a table is open.
        const auto preRelease = builder.CreateVectorOfStrings(version->preRelease);
        const auto build = builder.CreateVectorOfStrings(version->build);
        table = schema::CreateFirmwareVersion(builder, version->major, version->minor, version->patch, preRelease, build);
    }
    builder.Finish(schema::CreateFirmwareVersionRecord(builder, status, table));
    return builder.Release();
}

core::Result<> decodeSetPairingMode0(const std::uint8_t* data, std::size_t size, proto::SetPairingMode0Payload& payload) {
    if (auto r = decodeWhole(data, size, payload); !r) return r;
    // The layout reads the mode as a plain byte, so its range is checked here: 3 is accepted and 4
    // refused. By then payload already holds the refused mode, so callers must look at the result
    // first.
    if (payload.mode > static_cast<std::uint8_t>(proto::PairingMode::Wildcard)) return std::errc::invalid_argument;
    return {};
}

core::Result<> decodeFirmwareUpdateChunk0(const std::uint8_t* data, std::size_t size,
                                          proto::FirmwareUpdateChunk0Payload& payload) {
    // The chunk declares its own data length, and decodeWhole ties that to the real size. A full
    // chunk is 9 header bytes and 2039 data bytes, 2048 in all; one byte more or less than
    // declared is refused.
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
    // The accessors below follow offsets found in the data, so the record has to pass verification
    // first; a null root means that it did not.
    const auto* record = recording::verifiedRoot<schema::SensorDataControl>(data, size);
    if (!record) return std::errc::invalid_argument;
    // The union accessor returns null when the record holds another payload kind, so a well-formed
    // record of the wrong kind is refused as well.
    const auto* config = record->payload_as_StreamConfig();
    if (!config) return std::errc::invalid_argument;
    return recording::readStreamConfig(*config);
}

// The type byte is part of this record's layout, so it needs no encodeRecordPacket. The same holds
// for encodeWandBlobs0.
core::Result<std::size_t> encodeWandReport0(std::uint8_t* out, std::size_t capacity,
                                            const proto::WandReport0Packet& packet) {
    return encode(out, capacity, packet);
}

core::Result<std::size_t> encodeWandBlobs0(std::uint8_t* out, std::size_t capacity,
                                           const proto::WandBlobs0Packet& packet) {
    // count decides how many centroids are written from the packet's array, so it is bounded
    // before the layout runs. The packet grows with it: the header plus kBlobCentroidSize bytes
    // for each centroid.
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

// Last step for all sensor-data records. The payload offset has lost its table type by now, so the
// builder cannot notice a type that does not match it; the caller must pass a matching pair. The
// returned buffer owns its bytes and outlives the builder.
flatbuffers::DetachedBuffer finishSensorDataRecord(flatbuffers::FlatBufferBuilder& builder,
                                                   schema::SensorDataPayload type, flatbuffers::Offset<void> payload) {
    builder.Finish(schema::CreateSensorDataRecord(builder, type, payload));
    return builder.Release();
}

flatbuffers::DetachedBuffer buildTextLogRecord(std::string_view text, std::uint32_t value) {
    flatbuffers::FlatBufferBuilder builder;
    // The string is created while the arguments are evaluated, before the table is started, so the
    // two do not nest.
    const auto table = schema::CreateTextLogRecord(builder, builder.CreateString(text), value);
    return finishSensorDataRecord(builder, schema::SensorDataPayload::TextLogRecord, table.Union());
}

// Null and empty differ: an empty list is written as a vector of length 0, and a reader gets a
// non-null pointer to it.
flatbuffers::DetachedBuffer buildImuFrameRecord(const std::vector<schema::ImuSample32>* samples,
                                                const std::vector<schema::ImuSample40>* extendedSamples) {
    flatbuffers::FlatBufferBuilder builder;
    const auto frame = schema::CreateImuFrameDirect(builder, samples, extendedSamples);
    return finishSensorDataRecord(builder, schema::SensorDataPayload::ImuFrame, frame.Union());
}

flatbuffers::DetachedBuffer buildSampleRecord(schema::SensorDataPayload type, std::uint32_t seed) {
    using P = schema::SensorDataPayload;
    flatbuffers::FlatBufferBuilder builder;
    const std::uint64_t stamp = 1000 + seed;
    const float f = static_cast<float>(seed);
    // The argument matters for its type alone. A block of three floats with seed 3 becomes 3, 4,
    // 5, so neighbouring fields differ and a mix-up shows.
    auto filled = [f](auto block) {
        // Every block is a run of floats.
        std::array<float, sizeof(block) / sizeof(float)> values{};
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = f + static_cast<float>(i);
        return decltype(block)(values);
    };
    const auto vec2 = filled(schema::Vec2f());
    const auto vec3 = filled(schema::Vec3f());
    const auto vec4 = filled(schema::Vec4f());
    const auto bytes = std::vector<std::uint8_t>{1, 2, 3, static_cast<std::uint8_t>(seed)};
    flatbuffers::Offset<void> payload;
    switch (type) {
    case P::GlassesTrackerCalibration: {
        const auto b28 = filled(schema::Block28());
        const auto b32 = filled(schema::Block32());
        const auto b48 = filled(schema::Block48());
        const auto b60 = filled(schema::Block60());
        const auto b80 = filled(schema::Block80());
        const auto b84 = filled(schema::Block84());
        auto entry = [&] {
            return schema::CreateTrackerCalibrationEntry(builder, stamp, seed, stamp + 1, &b32, &b32, seed + 1, seed + 2,
                                                         &b48, &b48, &b80);
        };
        // Each call writes a separate table with the same values. Declarators are evaluated left
        // to right, whereas the order of function arguments is unspecified, so the bytes come out
        // in the same order with any compiler.
        const auto e14 = entry(), e15 = entry(), e16 = entry(), e17 = entry();
        const auto v18 = schema::CreateTrackerCalibrationVectors(builder, &vec3, &vec3, &vec4);
        const auto v19 = schema::CreateTrackerCalibrationVectors(builder, &vec3, &vec3, &vec4);
        const auto name = builder.CreateString("calibration");
        const auto flag = schema::CreateTrackerCalibrationFlag(builder, 1);
        // Structs are passed by pointer and copied into the table, so the locals need to live just
        // until this call ends. Tables and strings are passed as offsets and must already be in
        // the builder.
        payload = schema::CreateGlassesTrackerCalibration(builder, &b28, &b28, &b28, &b28, &b60, &b28, &b84, &b84, &b84,
                                                          e14, e15, e16, e17, v18, v19, name, flag)
                      .Union();
        break;
    }
    case P::CameraBlobFrame: {
        const std::vector<schema::Vec2f> blobs{vec2, vec2, vec2};
        payload = schema::CreateCameraBlobFrameDirect(builder, stamp, &blobs, seed, 7).Union();
        break;
    }
    case P::ImuFrame: {
        // Both sample lists use the times stamp and stamp + 1: with seed 3, 1003 and 1004.
        const std::array<float, 3> g{f, f + 1, f + 2};
        const std::vector<schema::ImuSample32> s32{{stamp, g, g}, {stamp + 1, g, g}};
        const std::vector<schema::ImuSample40> s40{{stamp, g, g, seed}, {stamp + 1, g, g, seed}};
        payload = schema::CreateImuFrameDirect(builder, &s32, &s40).Union();
        break;
    }
    case P::CameraImageRegion: {
        const auto region = schema::CreateImageRegionDataDirect(builder, 1, 2, 3, 4, 5, 6, 7, &bytes);
        payload = schema::CreateCameraImageRegion(builder, stamp, 1, 2, region, 3, seed).Union();
        break;
    }
    case P::StreamConfig: {
        recording::StreamConfig config{stamp, {1, 0, 1, 3, 4, 5, 1, 0, 1, 0, 1}};
        payload = recording::buildStreamConfig(builder, config).Union();
        break;
    }
    case P::VisualPoseUpdate:
        payload = schema::CreateVisualPoseUpdate(builder, stamp, &vec3, &vec4, &vec3, &vec4).Union();
        break;
    case P::ProjectedBlobFrame: {
        const std::vector<schema::Vec3f> points{vec3, vec3};
        const std::vector<schema::Vec2f> blobs{vec2};
        payload = schema::CreateProjectedBlobFrameDirect(builder, stamp, seed, &points, &blobs).Union();
        break;
    }
    case P::DeviceInfo: {
        auto strings = [&] { return schema::CreateDeviceInfoStringsDirect(builder, "serial", "model", "revision"); };
        const auto first = strings(), second = strings();
        payload = schema::CreateDeviceInfo(builder, first, second).Union();
        break;
    }
    case P::TextLogRecord:
        payload = schema::CreateTextLogRecordDirect(builder, "glasses log line", seed).Union();
        break;
    case P::WandDebugUpdate: {
        // The second entry is made without data, so readers of the sample also meet an absent
        // vector.
        const std::vector<flatbuffers::Offset<schema::WandDebugEntry>> entries{
            schema::CreateWandDebugEntryDirect(builder, seed, &bytes), schema::CreateWandDebugEntryDirect(builder, 2)};
        payload = schema::CreateWandDebugUpdateDirect(builder, &entries).Union();
        break;
    }
    // payload stays a null offset here, while the type is still written to the record as given.
    default:
        break;
    }
    return finishSensorDataRecord(builder, type, payload);
}

}  // namespace sim::ctl
