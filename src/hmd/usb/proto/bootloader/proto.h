#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <string_view>
#include <tuple>

#include "core/result.h"
#include "utils/wire/wire.h"

// The glasses' bootloader protocol: class requests to its interface and the
// byte layouts of their data. Each record is declared once, as its fields in
// wire order, and goes through the system's one record codec (utils/wire),
// little-endian; unlike the host protocol's entry points these log nothing.
namespace hmd::usb::proto::bootloader {

// Requests from the device (control IN) and to it (control OUT).
enum class InRequest : std::uint8_t { GetBootloaderVersion0 = 1, GetStatus0 = 2 };
enum class OutRequest : std::uint8_t { Reset0 = 1, BeginFirmwareSend0 = 2, BootFirmware0 = 3 };

enum class BootloaderState : std::uint64_t {
    Error = 0,
    ReadyToBoot = 1,
    Resetting = 2,
    LoadingFirmware = 0x1000,
    ValidatingFirmware = 0x2000,
    FirmwareValid = 0x3000,
    FirmwareInvalid = 0x3001,
    Rebooting = 0x3002,
};

// The status of a bootloader connected at a USB speed it does not support.
inline constexpr std::uint64_t kStatusUnsupportedUsbSpeed = 0x0000100000000004;

struct GetBootloaderVersion0Packet {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint16_t patch = 0;
    std::uint16_t extra = 0;  // a fourth field the service does not use

    static constexpr std::string_view kName = "GetBootloaderVersion0Packet";
    static constexpr auto fields() {
        return std::make_tuple(&GetBootloaderVersion0Packet::major, &GetBootloaderVersion0Packet::minor,
                               &GetBootloaderVersion0Packet::patch, &GetBootloaderVersion0Packet::extra);
    }
    friend bool operator==(const GetBootloaderVersion0Packet&, const GetBootloaderVersion0Packet&) = default;
};

struct GetStatus0Packet {
    std::uint64_t state = 0;
    std::uint64_t status = 0;

    static constexpr std::string_view kName = "GetStatus0Packet";
    static constexpr auto fields() { return std::make_tuple(&GetStatus0Packet::state, &GetStatus0Packet::status); }
    friend bool operator==(const GetStatus0Packet&, const GetStatus0Packet&) = default;
};

struct BeginFirmwareSend0Packet {
    std::uint64_t imageSize = 0;

    static constexpr std::string_view kName = "BeginFirmwareSend0Packet";
    static constexpr auto fields() { return std::make_tuple(&BeginFirmwareSend0Packet::imageSize); }
    friend bool operator==(const BeginFirmwareSend0Packet&, const BeginFirmwareSend0Packet&) = default;
};

template <typename R>
inline constexpr std::size_t kWireSize = utils::wire::fixedSize<R>();

// A buffer shorter than the record: std::errc::invalid_argument. Bytes after
// the record are ignored.
template <typename R>
core::Result<R> decode(const std::uint8_t* bytes, std::size_t size) {
    if (size < kWireSize<R>) return std::errc::invalid_argument;
    R record{};
    utils::wire::Reader reader(bytes, size);
    if (!reader(record)) return reader.error();
    return record;
}

// Writes the record and yields its size; a capacity below it gives
// std::errc::invalid_argument.
template <typename R>
core::Result<std::size_t> encode(const R& record, std::uint8_t* buffer, std::size_t capacity) {
    if (capacity < kWireSize<R>) return std::errc::invalid_argument;
    utils::wire::Writer writer(buffer, capacity);
    if (!writer(record)) return writer.error();
    return kWireSize<R>;
}

inline core::Result<GetBootloaderVersion0Packet> decodeGetBootloaderVersion0(const std::uint8_t* bytes,
                                                                             std::size_t size) {
    return decode<GetBootloaderVersion0Packet>(bytes, size);
}
inline core::Result<GetStatus0Packet> decodeGetStatus0(const std::uint8_t* bytes, std::size_t size) {
    return decode<GetStatus0Packet>(bytes, size);
}
inline core::Result<std::size_t> encodeBeginFirmwareSend0(std::uint8_t* buffer, std::size_t capacity,
                                                          std::uint64_t imageSize) {
    return encode(BeginFirmwareSend0Packet{imageSize}, buffer, capacity);
}

}  // namespace hmd::usb::proto::bootloader
