#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <tuple>

#include "core/result.h"
#include "utils/byte_cursor.h"

// The glasses' bootloader protocol: class requests to its interface and the
// byte layouts of their data. Each record is declared once, as its fields in
// wire order; its size, encoder and decoder all come from that list.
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

    static constexpr auto fields() {
        return std::make_tuple(&GetBootloaderVersion0Packet::major, &GetBootloaderVersion0Packet::minor,
                               &GetBootloaderVersion0Packet::patch, &GetBootloaderVersion0Packet::extra);
    }
    friend bool operator==(const GetBootloaderVersion0Packet&, const GetBootloaderVersion0Packet&) = default;
};

struct GetStatus0Packet {
    std::uint64_t state = 0;
    std::uint64_t status = 0;

    static constexpr auto fields() { return std::make_tuple(&GetStatus0Packet::state, &GetStatus0Packet::status); }
    friend bool operator==(const GetStatus0Packet&, const GetStatus0Packet&) = default;
};

struct BeginFirmwareSend0Packet {
    std::uint64_t imageSize = 0;

    static constexpr auto fields() { return std::make_tuple(&BeginFirmwareSend0Packet::imageSize); }
    friend bool operator==(const BeginFirmwareSend0Packet&, const BeginFirmwareSend0Packet&) = default;
};

namespace detail {

template <typename R, typename F>
constexpr void forEachField(F&& f) {
    std::apply([&](auto... member) { (f(member), ...); }, R::fields());
}

template <typename R>
constexpr std::size_t wireSize() {
    std::size_t size = 0;
    forEachField<R>([&](auto member) { size += sizeof(std::declval<R&>().*member); });
    return size;
}

inline std::error_code put(ByteWriter& w, std::uint16_t v) { return w.writeU16(v); }
inline std::error_code put(ByteWriter& w, std::uint64_t v) { return w.writeU64(v); }
inline std::error_code get(ByteReader& r, std::uint16_t& v) { return r.readU16(v); }
inline std::error_code get(ByteReader& r, std::uint64_t& v) { return r.readU64(v); }

}  // namespace detail

template <typename R>
inline constexpr std::size_t kWireSize = detail::wireSize<R>();

// A buffer shorter than the record: std::errc::invalid_argument. Bytes after
// the record are ignored.
template <typename R>
core::Result<R> decode(const std::uint8_t* bytes, std::size_t size) {
    if (size < kWireSize<R>) return std::errc::invalid_argument;
    R record{};
    ByteReader reader(bytes, size);
    std::error_code failure;
    detail::forEachField<R>([&](auto member) {
        if (!failure) failure = detail::get(reader, record.*member);
    });
    if (failure) return failure;
    return record;
}

// Writes the record and yields its size; a capacity below it gives
// std::errc::invalid_argument.
template <typename R>
core::Result<std::size_t> encode(const R& record, std::uint8_t* buffer, std::size_t capacity) {
    if (capacity < kWireSize<R>) return std::errc::invalid_argument;
    ByteWriter writer(buffer, capacity);
    std::error_code failure;
    detail::forEachField<R>([&](auto member) {
        if (!failure) failure = detail::put(writer, record.*member);
    });
    if (failure) return failure;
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
