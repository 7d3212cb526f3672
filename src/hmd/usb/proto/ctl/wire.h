#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <system_error>
#include <type_traits>

#include "utils/byte_cursor.h"

// Each fixed-layout record of the control protocol declares its fields once, in
// wire order, as a static `layout(visitor, record)` function. The same declaration
// is run by a Reader (decoding), a Writer (encoding) and a Sizer (the record's
// size, usable at compile time), so the glasses' side and the service's side of
// a record cannot drift apart. Integers are little-endian; signed integers and
// floats travel as their bit patterns.
namespace hmd::usb::proto::ctl::wire {

template <typename T>
concept Scalar = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

struct Sizer;

// A type that declares its wire layout.
template <typename R>
concept Record = requires(Sizer& sizer, const R& record) { R::layout(sizer, record); };

// The packet-type byte that opens a bulk packet.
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

// `count` bytes of an array followed by zeros up to `width` bytes.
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

template <typename V, typename... F>
constexpr bool each(V& visitor, F&&... fields) {
    return (visitor(fields) && ...);
}

template <std::size_t N>
using Unsigned = std::conditional_t<
    N == 1, std::uint8_t,
    std::conditional_t<N == 2, std::uint16_t, std::conditional_t<N == 4, std::uint32_t, std::uint64_t>>>;

template <typename A>
constexpr std::size_t extent = std::tuple_size_v<std::remove_const_t<A>>;

template <typename A>
concept StdArray = requires { std::tuple_size<std::remove_const_t<A>>::value; } && requires(A& a) { a.data(); };

// What reading and writing share: arrays element by element, nested records,
// counted runs, and the first error, which stops the record.
template <typename Derived>
class Transfer {
public:
    template <StdArray A>
    bool operator()(A& array) {
        return elements(array, array.size());
    }
    template <typename R>
        requires Record<std::remove_const_t<R>>
    bool operator()(R& record) {
        return std::remove_const_t<R>::layout(self(), record);
    }
    template <typename A, typename C>
    bool operator()(Counted<A, C> field) {
        // More elements than the record holds would run past its end.
        if (field.count > extent<A>) return fail(std::errc::not_enough_memory);
        return elements(field.array, static_cast<std::size_t>(field.count));
    }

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
    Derived& self() { return static_cast<Derived&>(*this); }
    template <typename A>
    bool elements(A& array, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            if (!self()(array[i])) return false;
        return true;
    }

    std::error_code error_;
};

class Reader : public Transfer<Reader> {
public:
    using Transfer<Reader>::operator();

    Reader(const std::uint8_t* data, std::size_t size) noexcept : cursor_(data, size) {}

    template <Scalar T>
    bool operator()(T& value) {
        Unsigned<sizeof(T)> bits = 0;
        if (!check(readLe(bits))) return false;
        value = std::bit_cast<T>(bits);
        return true;
    }
    bool operator()(TypeByte type) {
        std::uint8_t value = 0;
        if (!(*this)(value)) return false;
        return value == type.value || fail(std::errc::invalid_argument);
    }
    template <typename W, typename T>
    bool operator()(Narrow<W, T> field) {
        W value = 0;
        if (!(*this)(value)) return false;
        field.value = static_cast<T>(value);
        return true;
    }
    template <typename A, typename C>
    bool operator()(ZeroPadded<A, C> field) {
        return checkPadded(field) && (*this)(counted(field.array, field.count)) &&
               check(cursor_.skip(field.width - field.count));
    }

    std::size_t remaining() const noexcept { return cursor_.remaining(); }

private:
    std::error_code readLe(std::uint8_t& v) noexcept { return cursor_.readU8(v); }
    std::error_code readLe(std::uint16_t& v) noexcept { return cursor_.readU16(v); }
    std::error_code readLe(std::uint32_t& v) noexcept { return cursor_.readU32(v); }
    std::error_code readLe(std::uint64_t& v) noexcept { return cursor_.readU64(v); }

    ByteReader cursor_;
};

class Writer : public Transfer<Writer> {
public:
    using Transfer<Writer>::operator();

    Writer(std::uint8_t* data, std::size_t capacity) noexcept : cursor_(data, capacity), capacity_(capacity) {}

    template <Scalar T>
    bool operator()(const T& value) {
        return check(writeLe(std::bit_cast<Unsigned<sizeof(T)>>(value)));
    }
    bool operator()(TypeByte type) { return (*this)(type.value); }
    template <typename W, typename T>
    bool operator()(Narrow<W, T> field) {
        if (field.value > std::numeric_limits<W>::max()) return fail(std::errc::value_too_large);
        return (*this)(static_cast<W>(field.value));
    }
    template <typename A, typename C>
    bool operator()(ZeroPadded<A, C> field) {
        if (!checkPadded(field) || !(*this)(counted(field.array, field.count))) return false;
        for (std::size_t i = field.count; i < field.width; ++i)
            if (!(*this)(std::uint8_t{0})) return false;
        return true;
    }

    std::size_t written() const noexcept { return capacity_ - cursor_.remaining(); }

private:
    std::error_code writeLe(std::uint8_t v) noexcept { return cursor_.writeU8(v); }
    std::error_code writeLe(std::uint16_t v) noexcept { return cursor_.writeU16(v); }
    std::error_code writeLe(std::uint32_t v) noexcept { return cursor_.writeU32(v); }
    std::error_code writeLe(std::uint64_t v) noexcept { return cursor_.writeU64(v); }

    ByteWriter cursor_;
    std::size_t capacity_;
};

// Counts the bytes a record takes on the wire.
struct Sizer {
    std::size_t size = 0;

    template <Scalar T>
    constexpr bool operator()(const T&) {
        size += sizeof(T);
        return true;
    }
    template <typename T, std::size_t N>
    constexpr bool operator()(const std::array<T, N>& array) {
        for (const auto& element : array) (*this)(element);
        return true;
    }
    template <Record R>
    constexpr bool operator()(const R& record) {
        return R::layout(*this, record);
    }
    constexpr bool operator()(TypeByte) { return (*this)(std::uint8_t{}); }
    template <typename W, typename T>
    constexpr bool operator()(Narrow<W, T>) {
        return (*this)(W{});
    }
    template <typename A, typename C>
    constexpr bool operator()(Counted<A, C> field) {
        for (std::size_t i = 0; i < static_cast<std::size_t>(field.count) && i < extent<A>; ++i)
            (*this)(field.array[i]);
        return true;
    }
    template <typename A, typename C>
    constexpr bool operator()(ZeroPadded<A, C> field) {
        size += field.width;
        return true;
    }
};

// The wire size of a default record: the whole size of a fixed record, the fixed
// part of one with counted fields.
template <typename R>
constexpr std::size_t fixedSize() {
    Sizer sizer;
    const R record{};
    R::layout(sizer, record);
    return sizer.size;
}

}  // namespace hmd::usb::proto::ctl::wire
