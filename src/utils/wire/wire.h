#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <system_error>
#include <tuple>
#include <type_traits>

#include "utils/byte_cursor.h"

// The one codec of every fixed-layout record the system puts on a wire: the
// host protocol's payloads and header, the glasses' control protocol and
// their bootloader's. A record declares its fields once, in wire order, in one
// of two spellings:
//
//   - a list of members, when every field is a whole member:
//         static constexpr auto fields() { return std::tuple{&Rec::a, &Rec::b}; }
//   - a layout function, when a field is a part of a member, a counted run or
//     a constant, or the members need interleaving:
//         template <typename V, typename Self>
//         static constexpr bool layout(V& v, Self& s) { return wire::each(v, s.a, wire::counted(s.b, s.n)); }
//
// The same declaration is run by a Reader (decoding), a Writer (encoding) and a
// Sizer (the size, usable at compile time), so the two directions and the size
// cannot disagree. The wire form of a field follows from its type: integers at
// their own width in the codec's byte order, floats as their bit patterns,
// arrays of bytes as raw runs, other arrays element by element, nested records
// field by field. The byte order is the codec's parameter.
//
// The first failing field stops a record and leaves its error: the cursor's
// std::errc::not_enough_memory for a step past the end, invalid_argument for a
// constant that does not match or a bad padded run, not_enough_memory for a
// count beyond its array, value_too_large for a value its narrower field
// cannot hold.
namespace utils::wire {

// A byte that must have this value, such as the packet-type byte that opens a
// bulk packet.
struct TypeByte {
    std::uint8_t value;
};

// A native integer carried in a narrower wire field W.
template <typename W, typename T>
struct Narrow {
    T& value;
};
template <typename W, typename T>
constexpr Narrow<W, T> narrow(T& value) {
    return {value};
}

// The first `count` elements of an array; count is read when the field is
// reached, so it may be a field decoded just before.
template <typename A, typename C>
struct Counted {
    A& array;
    C& count;
};
template <typename A, typename C>
constexpr Counted<A, C> counted(A& array, C& count) {
    return {array, count};
}

// `count` elements of a byte array followed by zeros up to `width` bytes.
template <typename A, typename C>
struct ZeroPadded {
    A& array;
    C& count;
    std::size_t width;
};
template <typename A, typename C>
constexpr ZeroPadded<A, C> zeroPadded(A& array, C& count, std::size_t width) {
    return {array, count, width};
}

// Runs the visitor over the fields in order until one fails.
template <typename V, typename... F>
constexpr bool each(V& visitor, F&&... fields) {
    return (visitor(fields) && ...);
}

namespace detail {

template <typename T>
struct IsArray : std::false_type {};
template <typename E, std::size_t N>
struct IsArray<std::array<E, N>> : std::true_type {
    using Element = E;
    static constexpr std::size_t kLength = N;
};

template <typename T>
struct IsCounted : std::false_type {};
template <typename A, typename C>
struct IsCounted<Counted<A, C>> : std::true_type {};

template <typename T>
struct IsPadded : std::false_type {};
template <typename A, typename C>
struct IsPadded<ZeroPadded<A, C>> : std::true_type {};

template <typename T>
struct IsNarrow : std::false_type {};
template <typename W, typename T>
struct IsNarrow<Narrow<W, T>> : std::true_type {
    using Wire = W;
};

template <std::size_t N>
using Unsigned = std::conditional_t<
    N == 1, std::uint8_t,
    std::conditional_t<N == 2, std::uint16_t, std::conditional_t<N == 4, std::uint32_t, std::uint64_t>>>;

}  // namespace detail

template <typename T>
concept Scalar = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

template <typename T>
concept Array = detail::IsArray<T>::value;

template <typename T>
concept ByteArray = Array<T> && sizeof(typename detail::IsArray<T>::Element) == 1 &&
                    Scalar<typename detail::IsArray<T>::Element>;

template <typename A>
inline constexpr std::size_t extent = detail::IsArray<std::remove_const_t<A>>::kLength;

class Sizer;

template <typename R>
concept ListedRecord = requires { R::fields(); };

template <typename R>
concept LaidOutRecord = requires(Sizer& sizer, const R& record) { R::layout(sizer, record); };

template <typename R>
concept Record = ListedRecord<R> || LaidOutRecord<R>;

// Runs the visitor over a record's declaration; self may be const.
template <typename V, typename Self>
constexpr bool visitRecord(V& visitor, Self& self) {
    using R = std::remove_const_t<Self>;
    if constexpr (ListedRecord<R>) {
        return std::apply([&](auto... member) { return each(visitor, self.*member...); }, R::fields());
    } else {
        return R::layout(visitor, self);
    }
}

namespace detail {

// What reading and writing share: the first error, which stops the record.
class Status {
public:
    std::error_code error() const noexcept { return error_; }

protected:
    bool check(std::error_code ec) noexcept {
        if (ec) error_ = ec;
        return !ec;
    }
    bool fail(std::errc e) noexcept { return check(std::make_error_code(e)); }
    template <typename A, typename C>
    bool checkPadded(const ZeroPadded<A, C>& field) {
        return (field.count <= extent<A> && field.count <= field.width) || fail(std::errc::invalid_argument);
    }

private:
    std::error_code error_;
};

}  // namespace detail

// Decodes fields from a span. Every field goes through the one call operator,
// which chooses the field's wire form by its type.
template <std::endian Order = std::endian::little>
class Reader : public detail::Status {
public:
    Reader(const std::uint8_t* data, std::size_t size) noexcept : cursor_(data, size) {}

    template <typename F>
    bool operator()(F&& field) {
        using T = std::remove_cvref_t<F>;
        if constexpr (std::is_same_v<T, TypeByte>) {
            std::uint8_t value = 0;
            if (!check(cursor_.readU8(value))) return false;
            return value == field.value || fail(std::errc::invalid_argument);
        } else if constexpr (detail::IsNarrow<T>::value) {
            typename detail::IsNarrow<T>::Wire value = 0;
            if (!(*this)(value)) return false;
            field.value = static_cast<std::remove_reference_t<decltype(field.value)>>(value);
            return true;
        } else if constexpr (detail::IsCounted<T>::value) {
            using A = std::remove_reference_t<decltype(field.array)>;
            // More elements than the record holds would run past its end.
            if (field.count > extent<A>) return fail(std::errc::not_enough_memory);
            return elements(field.array, static_cast<std::size_t>(field.count));
        } else if constexpr (detail::IsPadded<T>::value) {
            return checkPadded(field) && (*this)(counted(field.array, field.count)) &&
                   check(cursor_.skip(field.width - field.count));
        } else if constexpr (Record<T>) {
            return visitRecord(*this, field);
        } else if constexpr (ByteArray<T>) {
            return check(cursor_.readBytes(field.data(), field.size()));
        } else if constexpr (Array<T>) {
            return elements(field, field.size());
        } else {
            static_assert(Scalar<T>, "field type without a wire form");
            detail::Unsigned<sizeof(T)> bits = 0;
            if (!check(readUnsigned(bits))) return false;
            field = std::bit_cast<T>(bits);
            return true;
        }
    }

    std::size_t remaining() const noexcept { return cursor_.remaining(); }

private:
    template <typename A>
    bool elements(A& array, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            if (!(*this)(array[i])) return false;
        return true;
    }
    std::error_code readUnsigned(std::uint8_t& v) noexcept { return cursor_.readU8(v); }
    std::error_code readUnsigned(std::uint16_t& v) noexcept { return cursor_.readU16(v); }
    std::error_code readUnsigned(std::uint32_t& v) noexcept { return cursor_.readU32(v); }
    std::error_code readUnsigned(std::uint64_t& v) noexcept { return cursor_.readU64(v); }

    BasicByteReader<Order> cursor_;
};

// Encodes fields into a span.
template <std::endian Order = std::endian::little>
class Writer : public detail::Status {
public:
    Writer(std::uint8_t* data, std::size_t capacity) noexcept : cursor_(data, capacity), capacity_(capacity) {}

    template <typename F>
    bool operator()(F&& field) {
        using T = std::remove_cvref_t<F>;
        if constexpr (std::is_same_v<T, TypeByte>) {
            return check(cursor_.writeU8(field.value));
        } else if constexpr (detail::IsNarrow<T>::value) {
            using W = typename detail::IsNarrow<T>::Wire;
            if (field.value > std::numeric_limits<W>::max()) return fail(std::errc::value_too_large);
            return (*this)(static_cast<W>(field.value));
        } else if constexpr (detail::IsCounted<T>::value) {
            using A = std::remove_reference_t<decltype(field.array)>;
            if (field.count > extent<A>) return fail(std::errc::not_enough_memory);
            return elements(field.array, static_cast<std::size_t>(field.count));
        } else if constexpr (detail::IsPadded<T>::value) {
            if (!checkPadded(field) || !(*this)(counted(field.array, field.count))) return false;
            for (std::size_t i = field.count; i < field.width; ++i)
                if (!check(cursor_.writeU8(0))) return false;
            return true;
        } else if constexpr (Record<T>) {
            return visitRecord(*this, field);
        } else if constexpr (ByteArray<T>) {
            return check(cursor_.writeBytes(field.data(), field.size()));
        } else if constexpr (Array<T>) {
            return elements(field, field.size());
        } else {
            static_assert(Scalar<T>, "field type without a wire form");
            return check(writeUnsigned(std::bit_cast<detail::Unsigned<sizeof(T)>>(field)));
        }
    }

    std::size_t written() const noexcept { return capacity_ - cursor_.remaining(); }

private:
    template <typename A>
    bool elements(const A& array, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            if (!(*this)(array[i])) return false;
        return true;
    }
    std::error_code writeUnsigned(std::uint8_t v) noexcept { return cursor_.writeU8(v); }
    std::error_code writeUnsigned(std::uint16_t v) noexcept { return cursor_.writeU16(v); }
    std::error_code writeUnsigned(std::uint32_t v) noexcept { return cursor_.writeU32(v); }
    std::error_code writeUnsigned(std::uint64_t v) noexcept { return cursor_.writeU64(v); }

    BasicByteWriter<Order> cursor_;
    std::size_t capacity_;
};

// Counts the bytes a record takes on the wire; the same in either byte order.
class Sizer {
public:
    template <typename F>
    constexpr bool operator()(F&& field) {
        using T = std::remove_cvref_t<F>;
        if constexpr (std::is_same_v<T, TypeByte>) {
            size += 1;
        } else if constexpr (detail::IsNarrow<T>::value) {
            size += sizeof(typename detail::IsNarrow<T>::Wire);
        } else if constexpr (detail::IsCounted<T>::value) {
            using A = std::remove_reference_t<decltype(field.array)>;
            for (std::size_t i = 0; i < static_cast<std::size_t>(field.count) && i < extent<A>; ++i)
                (*this)(field.array[i]);
        } else if constexpr (detail::IsPadded<T>::value) {
            size += field.width;
        } else if constexpr (Record<T>) {
            visitRecord(*this, field);
        } else if constexpr (ByteArray<T>) {
            size += field.size();
        } else if constexpr (Array<T>) {
            for (const auto& element : field) (*this)(element);
        } else {
            static_assert(Scalar<T>, "field type without a wire form");
            size += sizeof(T);
        }
        return true;
    }

    std::size_t size = 0;
};

// The wire size of a default record: the whole size of a fixed record, the
// fixed part of one with counted fields.
template <typename R>
constexpr std::size_t fixedSize() {
    Sizer sizer;
    const R record{};
    sizer(record);
    return sizer.size;
}

}  // namespace utils::wire
