#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>

#include "core/result.h"
#include "logg/log.h"
#include "utils/string/fixed_size_string.h"
#include "utils/wire/wire.h"

// The host protocol's payload records go through the system's one record
// codec (utils/wire), little-endian. A record is a struct that declares,
// beside its members, its name and the list of its members in wire order:
//
//     static constexpr std::string_view kName = "Setting0Packet";
//     static constexpr auto fields() { return std::tuple{&Setting0Packet::key, ...}; }
//
// Unsigned integers travel at their own width, float and double as their bit
// patterns, arrays of char or uint8_t as raw runs of their full width, other
// arrays slot by slot, and nested records field by field. The size, encoder
// and decoder are all derived from that list, so the two directions cannot
// disagree.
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

// The same text read in place, for lookups that need no copy of it.
template <std::size_t N>
std::string_view textView(const Text<N>& field) noexcept {
    return {field.data(), static_cast<std::size_t>(std::find(field.begin(), field.end(), '\0') - field.begin())};
}

namespace wire {

template <typename T>
concept Record = utils::wire::Record<T> && requires {
    { T::kName } -> std::convertible_to<std::string_view>;
};

template <typename T>
concept CountLimited = Record<T> && requires(const T& r) {
    { T::kMaxCount } -> std::convertible_to<std::size_t>;
    r.count;
};

using Reader = utils::wire::Reader<std::endian::little>;
using Writer = utils::wire::Writer<std::endian::little>;

}  // namespace wire

// The fixed wire size of a record, the sum of its fields.
template <wire::Record R>
inline constexpr std::size_t kWireSize = utils::wire::fixedSize<R>();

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
    wire::Writer writer(area.data(), size);
    if (!writer(record)) return detail::encodeFieldFailed(writer.error());
    return std::uint64_t{size};
}

// Fills record from the front of payload; bytes after the record are ignored.
// On any failure the record keeps what it held.
template <wire::Record R>
core::Result<> decodeRecord(std::span<const std::uint8_t> payload, R& record) {
    constexpr std::size_t size = kWireSize<R>;
    if (payload.size() < size) return detail::decodeTooSmall(R::kName, payload.size(), size);
    R decoded{};
    wire::Reader reader(payload.data(), size);
    if (!reader(decoded)) return detail::decodeFieldFailed(reader.error());
    if constexpr (wire::CountLimited<R>) {
        if (decoded.count > R::kMaxCount) return detail::decodeMalformedCount(R::kName, decoded.count, R::kMaxCount);
    }
    record = std::move(decoded);
    return {};
}

}  // namespace host::proto
