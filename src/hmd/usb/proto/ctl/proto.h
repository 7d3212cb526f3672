#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "hmd/usb/proto/ctl/wire.h"
#include "utils/static_vector.h"

// The control protocol of running glasses: the class requests on the control
// interface and the packets of its bulk IN pipe.
namespace hmd::usb::proto::ctl {

// bRequest of the device-to-host requests.
enum class ControlInRequest : std::uint8_t {
    GetDeviceTime0 = 1,
    GetWandDescriptions0 = 3,
    GetFirmwareUpdateStatus0 = 6,
    GetPairingModeStatus0 = 7,
    GetWandSecretStatus0 = 8,
    GetFirmwareVersion0 = 9,
};

// bRequest of the host-to-device requests.
enum class ControlOutRequest : std::uint8_t {
    RebootToBootloader0 = 3,
    SetPairingMode0 = 4,
    FirmwareUpdateChunk0 = 5,
    SetWandSecret0 = 6,
    SetWandLedsMode0 = 7,
    SensorDataControl0 = 8,
};

// Status, firmware-version and wand-description replies are read into a buffer
// of this size.
inline constexpr std::size_t kControlReplySize = 4096;

enum class BulkPacketType : std::uint8_t {
    SensorData0 = 1,
    LogData0 = 2,
    WandReport0 = 3,
    WandBlobs0 = 4,
};

enum class PairingMode : std::uint8_t {
    None = 0,      // "NONE"
    Host = 1,      // "HOST"
    User = 2,      // "USER"
    Wildcard = 3,  // "WILDCARD"
};

enum class ImuChip : std::uint16_t {
    Unknown = 0,
    Bmi160 = 1,
    Bmi270 = 2,
};

struct WandDescription {
    std::uint32_t sessionId = 0;
    std::uint8_t handle = 0;
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint16_t patch = 0;
    std::uint32_t statusFlags = 0;
    std::uint32_t pcbRevision = 0;
    std::uint16_t imuChip = 0;
    std::array<std::uint8_t, 20> hash{};
    // Zero-padded; a serial of 32 characters has no terminator.
    std::array<char, 32> serial{};

    friend bool operator==(const WandDescription&, const WandDescription&) = default;

    // The serial up to its first NUL or the field's end.
    std::string_view serialText() const noexcept {
        std::size_t n = 0;
        while (n < serial.size() && serial[n] != '\0') ++n;
        return {serial.data(), n};
    }

    template <typename V, typename Self>
    static constexpr bool layout(V& v, Self& s) {
        return wire::each(v, s.sessionId, s.handle, s.major, s.minor, s.patch, s.statusFlags, s.pcbRevision, s.imuChip,
                          s.hash, s.serial);
    }
};

inline constexpr std::size_t kMaxWandDescriptions = 8;
inline constexpr std::size_t kWandDescriptionSize = wire::fixedSize<WandDescription>();
static_assert(kWandDescriptionSize == 71);

// The reply is a count byte followed by that many descriptions.
struct GetWandDescriptions0Packet {
    static_vector<WandDescription, kMaxWandDescriptions> descriptions;
};

inline constexpr std::size_t kMaxPairingKey = 32;

// The key of USER pairing: the wand buttons the user presses, in order, one
// of two symbols each, followed by a fixed suffix. The glasses refuse any
// other USER key.
inline constexpr std::size_t kUserPairingCodeSize = 4;
inline constexpr std::array<char, 2> kUserPairingSymbols{'1', '2'};
inline constexpr std::string_view kUserPairingKeySuffix = "QV";
inline constexpr std::size_t kUserPairingKeySize = kUserPairingCodeSize + kUserPairingKeySuffix.size();

struct SetPairingMode0Payload {
    std::uint8_t mode = 0;
    std::uint8_t keySize = 0;
    std::array<std::uint8_t, kMaxPairingKey> key{};

    friend bool operator==(const SetPairingMode0Payload&, const SetPairingMode0Payload&) = default;

    template <typename V, typename Self>
    static constexpr bool layout(V& v, Self& s) {
        return wire::each(v, s.mode, s.keySize, wire::zeroPadded(s.key, s.keySize, 66));
    }
};

inline constexpr std::size_t kSetPairingMode0Size = wire::fixedSize<SetPairingMode0Payload>();
static_assert(kSetPairingMode0Size == 68);

// Flags of a firmware chunk.
inline constexpr std::uint32_t kFirstChunk = 1u << 0;
inline constexpr std::uint32_t kLastChunk = 1u << 1;
// A chunk fills the 2048-byte transfer buffer at most.
inline constexpr std::size_t kMaxFirmwareChunkData = 2039;

struct FirmwareUpdateChunk0Payload {
    std::uint8_t wandHandle = 0;
    std::uint32_t flags = 0;
    std::uint32_t length = 0;
    std::array<std::uint8_t, kMaxFirmwareChunkData> data{};

    friend bool operator==(const FirmwareUpdateChunk0Payload&, const FirmwareUpdateChunk0Payload&) = default;

    template <typename V, typename Self>
    static constexpr bool layout(V& v, Self& s) {
        return wire::each(v, s.wandHandle, s.flags, s.length, wire::counted(s.data, s.length));
    }
};

static_assert(wire::fixedSize<FirmwareUpdateChunk0Payload>() + kMaxFirmwareChunkData == 2048);

inline constexpr std::size_t kMaxWandSecret = 32;

struct SetWandSecret0Payload {
    std::uint8_t wandHandle = 0;
    std::uint8_t length = 0;
    std::array<std::uint8_t, kMaxWandSecret> secret{};

    friend bool operator==(const SetWandSecret0Payload&, const SetWandSecret0Payload&) = default;

    template <typename V, typename Self>
    static constexpr bool layout(V& v, Self& s) {
        return wire::each(v, s.wandHandle, s.length, wire::counted(s.secret, s.length));
    }
};

struct SetWandLedsMode0Packet {
    std::uint8_t wandHandle = 0;
    std::uint8_t ledMode = 0;

    friend bool operator==(const SetWandLedsMode0Packet&, const SetWandLedsMode0Packet&) = default;

    template <typename V, typename Self>
    static constexpr bool layout(V& v, Self& s) {
        return wire::each(v, s.wandHandle, s.ledMode);
    }
};

inline constexpr std::size_t kWandReportSamples = 4;

// Sample 0 is the newest; a time stamp of 0 marks a slot without a sample.
struct WandReport0Packet {
    std::uint8_t wandHandle = 0;
    std::uint64_t reportValue = 0;
    std::uint8_t buttons = 0;
    std::uint8_t stickX = 0;
    std::uint8_t stickY = 0;
    std::uint8_t trigger = 0;
    std::array<std::uint64_t, kWandReportSamples> sampleTimeNs{};
    std::array<std::array<std::int16_t, 3>, kWandReportSamples> gyro{};
    std::array<std::array<std::int16_t, 3>, kWandReportSamples> accel{};

    friend bool operator==(const WandReport0Packet&, const WandReport0Packet&) = default;

    template <typename V, typename Self>
    static constexpr bool layout(V& v, Self& s) {
        bool ok = wire::each(v, wire::TypeByte{static_cast<std::uint8_t>(BulkPacketType::WandReport0)}, s.wandHandle,
                             s.reportValue, s.buttons, s.stickX, s.stickY, s.trigger);
        for (std::size_t k = 0; ok && k < kWandReportSamples; ++k) ok = wire::each(v, s.sampleTimeNs[k], s.gyro[k], s.accel[k]);
        return ok;
    }
};

inline constexpr std::size_t kWandReport0Size = wire::fixedSize<WandReport0Packet>();
static_assert(kWandReport0Size == 94);

inline constexpr std::size_t kMaxBlobs = 256;
using BlobCentroid = std::array<float, 2>;

// Handed to the tracker unchanged; the defaults are its empty frame.
struct WandBlobs0Packet {
    std::int64_t frameTimeNs = 0;
    std::array<float, 4> orientation{0, 0, 0, 1};  // x, y, z, w
    std::array<float, 3> position{};
    std::uint64_t count = 0;
    std::array<BlobCentroid, kMaxBlobs> centroids{};

    // Everything before the centroids. The quaternion travels w first.
    friend bool operator==(const WandBlobs0Packet&, const WandBlobs0Packet&) = default;

    template <typename V, typename Self>
    static constexpr bool headerLayout(V& v, Self& s) {
        return wire::each(v, wire::TypeByte{static_cast<std::uint8_t>(BulkPacketType::WandBlobs0)}, s.frameTimeNs,
                          s.orientation[3], s.orientation[0], s.orientation[1], s.orientation[2], s.position,
                          wire::narrow<std::uint16_t>(s.count));
    }
    template <typename V, typename Self>
    static constexpr bool layout(V& v, Self& s) {
        return headerLayout(v, s) && v(wire::counted(s.centroids, s.count));
    }
};

inline constexpr std::size_t kWandBlobs0HeaderSize = wire::fixedSize<WandBlobs0Packet>();
inline constexpr std::size_t kBlobCentroidSize = sizeof(BlobCentroid);
static_assert(kWandBlobs0HeaderSize == 39 && kBlobCentroidSize == 8);

// Decoders read from (data, size) and fill the caller's record, which may be
// partly filled when they fail. They never read past size.
[[nodiscard]] core::Result<> decodeGetDeviceTime0(const std::uint8_t* data, std::size_t size, std::uint64_t& deviceTimeNs);
[[nodiscard]] core::Result<> decodeGetWandDescriptions0(const std::uint8_t* data, std::size_t size,
                                                        GetWandDescriptions0Packet& packet);
[[nodiscard]] core::Result<> decodeWandReport0(const std::uint8_t* data, std::size_t size, WandReport0Packet& packet);
[[nodiscard]] core::Result<> decodeWandBlobs0(const std::uint8_t* data, std::size_t size, WandBlobs0Packet& packet);
[[nodiscard]] core::Result<BulkPacketType> decodeBulkPacketType(const std::uint8_t* data, std::size_t size);

// Encoders write into (out, capacity) and return the number of bytes written.
[[nodiscard]] core::Result<std::size_t> encodeSetPairingMode0(std::uint8_t* out, std::size_t capacity,
                                                              const SetPairingMode0Payload& payload);
[[nodiscard]] core::Result<std::size_t> encodeFirmwareUpdateChunk0(std::uint8_t* out, std::size_t capacity,
                                                                   const FirmwareUpdateChunk0Payload& payload);
[[nodiscard]] core::Result<std::size_t> encodeSetWandSecret0(std::uint8_t* out, std::size_t capacity,
                                                             const SetWandSecret0Payload& payload);
[[nodiscard]] core::Result<std::size_t> encodeSetWandLedsMode0(std::uint8_t* out, std::size_t capacity,
                                                               const SetWandLedsMode0Packet& packet);

}  // namespace hmd::usb::proto::ctl
