#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>

#include "core/result.h"
#include "logg/log.h"
#include "utils/byte_cursor.h"
#include "utils/string/fixed_size_string.h"

// The one generic codec of the host protocol's payload records. A record is a
// struct that declares, beside its members, its name and the list of its
// members in wire order:
//
//     static constexpr std::string_view kName = "Setting0Packet";
//     static constexpr auto fields() { return std::tuple{&Setting0Packet::key, ...}; }
//
// The wire form of a member follows from its type: unsigned integers
// little-endian at their own width, float and double as their bit patterns,
// arrays of char or uint8_t as raw runs of their full width, other arrays slot
// by slot, and nested records field by field. The size, encoder and decoder are
// all derived from that list, so the two directions cannot disagree.
//
// A record with a count-limited list also declares `kMaxCount`; its `count`
// member is then checked in both directions.
namespace host::proto {

// A fixed-width text field of the wire: N bytes, zero-padded, no terminator
// when the text fills it.
template <std::size_t N>
using Text = std::array<char, N>;

// Puts text cut to N characters into the field and zero-fills the rest.
template <std::size_t N>
void setText(Text<N>& field, const std::type_identity_t<utils::string::FixedSizeString<N>>& text) noexcept {
    field.fill('\0');
    for (std::size_t i = 0; i < text.size(); ++i) field[i] = text.str()[i];
}

// The field's text up to its first NUL or its end.
template <std::size_t N>
utils::string::FixedSizeString<N> getText(const Text<N>& field) {
    return utils::string::FixedSizeString<N>::fromField(field.data());
}

namespace wire {

template <typename T>
concept Record = requires {
    { T::kName } -> std::convertible_to<std::string_view>;
    T::fields();
};

template <typename T>
concept CountLimited = Record<T> && requires(const T& r) {
    { T::kMaxCount } -> std::convertible_to<std::size_t>;
    r.count;
};

template <typename T>
struct ArrayTraits : std::false_type {};
template <typename E, std::size_t N>
struct ArrayTraits<std::array<E, N>> : std::true_type {
    using Element = E;
    static constexpr std::size_t kLength = N;
};

template <typename T>
concept Array = ArrayTraits<T>::value;

template <typename T>
concept RawByte = std::is_same_v<T, char> || std::is_same_v<T, std::uint8_t>;

template <typename T>
concept RawByteArray = Array<T> && RawByte<typename ArrayTraits<T>::Element>;

template <typename T>
concept Integer = std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                  std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>;

template <typename M>
struct MemberTraits;
template <typename C, typename T>
struct MemberTraits<T C::*> {
    using Type = T;
};

template <typename T>
constexpr std::size_t sizeOf();

template <Record R>
constexpr std::size_t recordSize() {
    return std::apply(
        [](auto... member) { return (std::size_t{0} + ... + sizeOf<typename MemberTraits<decltype(member)>::Type>()); },
        R::fields());
}

template <typename T>
constexpr std::size_t sizeOf() {
    if constexpr (Integer<T>) {
        return sizeof(T);
    } else if constexpr (std::is_same_v<T, float>) {
        return 4;
    } else if constexpr (std::is_same_v<T, double>) {
        return 8;
    } else if constexpr (Array<T>) {
        return ArrayTraits<T>::kLength * sizeOf<typename ArrayTraits<T>::Element>();
    } else if constexpr (Record<T>) {
        return recordSize<T>();
    } else {
        static_assert(RawByte<T>, "member type without a wire form");
        return 1;
    }
}

inline std::error_code writeValue(ByteWriter& w, std::uint8_t v) { return w.writeU8(v); }
inline std::error_code writeValue(ByteWriter& w, std::uint16_t v) { return w.writeU16(v); }
inline std::error_code writeValue(ByteWriter& w, std::uint32_t v) { return w.writeU32(v); }
inline std::error_code writeValue(ByteWriter& w, std::uint64_t v) { return w.writeU64(v); }
inline std::error_code writeValue(ByteWriter& w, float v) { return w.writeU32(std::bit_cast<std::uint32_t>(v)); }
inline std::error_code writeValue(ByteWriter& w, double v) { return w.writeU64(std::bit_cast<std::uint64_t>(v)); }

inline std::error_code readValue(ByteReader& r, std::uint8_t& v) { return r.readU8(v); }
inline std::error_code readValue(ByteReader& r, std::uint16_t& v) { return r.readU16(v); }
inline std::error_code readValue(ByteReader& r, std::uint32_t& v) { return r.readU32(v); }
inline std::error_code readValue(ByteReader& r, std::uint64_t& v) { return r.readU64(v); }
inline std::error_code readValue(ByteReader& r, float& v) {
    std::uint32_t bits = 0;
    auto ec = r.readU32(bits);
    if (!ec) v = std::bit_cast<float>(bits);
    return ec;
}
inline std::error_code readValue(ByteReader& r, double& v) {
    std::uint64_t bits = 0;
    auto ec = r.readU64(bits);
    if (!ec) v = std::bit_cast<double>(bits);
    return ec;
}

template <typename T>
std::error_code write(ByteWriter& w, const T& value);
template <typename T>
std::error_code read(ByteReader& r, T& value);

template <Record R>
std::error_code writeFields(ByteWriter& w, const R& record) {
    std::error_code ec;
    std::apply([&](auto... member) { (void)((ec = write(w, record.*member), !ec) && ...); }, R::fields());
    return ec;
}

template <Record R>
std::error_code readFields(ByteReader& r, R& record) {
    std::error_code ec;
    std::apply([&](auto... member) { (void)((ec = read(r, record.*member), !ec) && ...); }, R::fields());
    return ec;
}

template <typename T>
std::error_code write(ByteWriter& w, const T& value) {
    if constexpr (Record<T>) {
        return writeFields(w, value);
    } else if constexpr (RawByteArray<T>) {
        return w.writeBytes(value.data(), value.size());
    } else if constexpr (Array<T>) {
        for (const auto& element : value) {
            if (auto ec = write(w, element)) return ec;
        }
        return {};
    } else {
        return writeValue(w, value);
    }
}

template <typename T>
std::error_code read(ByteReader& r, T& value) {
    if constexpr (Record<T>) {
        return readFields(r, value);
    } else if constexpr (RawByteArray<T>) {
        return r.readBytes(value.data(), value.size());
    } else if constexpr (Array<T>) {
        for (auto& element : value) {
            if (auto ec = read(r, element)) return ec;
        }
        return {};
    } else {
        return readValue(r, value);
    }
}

}  // namespace wire

// The fixed wire size of a record, the sum of its fields.
template <wire::Record R>
inline constexpr std::size_t kWireSize = wire::recordSize<R>();

namespace detail {
// Out of line so that every record shares one copy of the log texts.
std::error_code encodeTooSmall(std::string_view name, std::size_t capacity, std::size_t size);
std::error_code decodeTooSmall(std::string_view name, std::size_t available, std::size_t size);
std::error_code encodeFieldFailed(std::error_code ec);
std::error_code decodeFieldFailed(std::error_code ec);
std::error_code encodeMalformedCount(std::string_view name, std::size_t count, std::size_t max);
std::error_code decodeMalformedCount(std::string_view name, std::size_t count, std::size_t max);
}  // namespace detail

// Writes the record into the front of area; the value is the record's wire
// size. The caller stores that count as the payload length.
template <wire::Record R>
core::Result<std::uint64_t> encodeRecord(std::span<std::uint8_t> area, const R& record) {
    constexpr std::size_t size = kWireSize<R>;
    if (area.size() < size) return detail::encodeTooSmall(R::kName, area.size(), size);
    if constexpr (wire::CountLimited<R>) {
        if (record.count > R::kMaxCount) return detail::encodeMalformedCount(R::kName, record.count, R::kMaxCount);
    }
    ByteWriter writer(area.data(), size);
    if (auto ec = wire::write(writer, record)) return detail::encodeFieldFailed(ec);
    return std::uint64_t{size};
}

// Fills record from the front of payload; bytes after the record are ignored.
// On any failure the record keeps what it held.
template <wire::Record R>
core::Result<> decodeRecord(std::span<const std::uint8_t> payload, R& record) {
    constexpr std::size_t size = kWireSize<R>;
    if (payload.size() < size) return detail::decodeTooSmall(R::kName, payload.size(), size);
    R decoded{};
    ByteReader reader(payload.data(), size);
    if (auto ec = wire::read(reader, decoded)) return detail::decodeFieldFailed(ec);
    if constexpr (wire::CountLimited<R>) {
        if (decoded.count > R::kMaxCount) return detail::decodeMalformedCount(R::kName, decoded.count, R::kMaxCount);
    }
    record = std::move(decoded);
    return {};
}

}  // namespace host::proto
