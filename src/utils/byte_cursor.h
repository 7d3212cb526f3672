/*
 * Reads and writes integers and raw bytes through a window that shrinks from the front. Reads,
 * writes and skips compare the requested size with the bytes left before they touch memory, then
 * move the pointer and the count together. The integer calls differ only in type and share one
 * template loop, with the byte order fixed at compile time. A cursor borrows its memory, so the
 * buffer must outlive it, and calls must follow the order of the fields in the record.
 */
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <system_error>

#include "core/result.h"

// Cursors over a byte span, used for every fixed-layout record: a position
// and the bytes that remain. Integers are assembled byte by byte in the
// cursor's byte order (little-endian for the payloads, big-endian for the host
// protocol's header). Each operation returns an error code rather than a
// result: success, or std::errc::not_enough_memory (the C runtime's ENOMEM, 12)
// when the span is too short, in which case neither the cursor nor the output
// changes.

template <std::endian Order>
class BasicByteReader {
public:
    BasicByteReader(const std::uint8_t* data, std::size_t size) noexcept : data_(data), left_(size) {}
    explicit BasicByteReader(std::span<const std::uint8_t> bytes) noexcept
        : BasicByteReader(bytes.data(), bytes.size()) {}

    std::error_code readU8(std::uint8_t& out) noexcept { return readUnsigned(out); }
    std::error_code readU16(std::uint16_t& out) noexcept { return readUnsigned(out); }
    std::error_code readU32(std::uint32_t& out) noexcept { return readUnsigned(out); }
    std::error_code readU64(std::uint64_t& out) noexcept { return readUnsigned(out); }
    std::error_code readBytes(void* destination, std::size_t n) noexcept {
        // Comparing n with the count, rather than adding it to the pointer first, keeps a huge n
        // from overflowing.
        if (n > left_) return tooShort();
        // memcpy must not be given a null pointer even for zero bytes, and an empty cursor may
        // hold one.
        if (n) std::memcpy(destination, data_, n);
        advance(n);
        return core::successCode();
    }
    std::error_code skip(std::size_t n) noexcept {
        if (n > left_) return tooShort();
        advance(n);
        return core::successCode();
    }

    // The next unread byte, not the start of the span.
    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t remaining() const noexcept { return left_; }

private:
    static std::error_code tooShort() noexcept { return std::make_error_code(std::errc::not_enough_memory); }
    void advance(std::size_t n) noexcept {
        data_ += n;
        left_ -= n;
    }
    template <typename U>
    std::error_code readUnsigned(U& out) noexcept {
        if (sizeof(U) > left_) return tooShort();
        U value = 0;
        for (std::size_t i = 0; i < sizeof(U); ++i) {
            // i is the byte's place in memory, shift its place in the value. For the bytes 01 02,
            // big-endian gives shifts 1 and 0, so 0x0100 | 0x02 = 0x0102; little-endian gives
            // 0x0201.
            const std::size_t shift = Order == std::endian::little ? i : sizeof(U) - 1 - i;
            // The byte is widened to U before the shift, since moving it up by as much as 56 bits
            // would not fit in an int.
            value |= static_cast<U>(static_cast<U>(data_[i]) << (8 * shift));
        }
        out = value;
        advance(sizeof(U));
        return core::successCode();
    }

    // Both move together in advance, so data_ + left_ stays the end of the span.
    const std::uint8_t* data_;
    std::size_t left_;
};

template <std::endian Order>
class BasicByteWriter {
public:
    BasicByteWriter(std::uint8_t* data, std::size_t size) noexcept : data_(data), left_(size) {}
    explicit BasicByteWriter(std::span<std::uint8_t> bytes) noexcept : BasicByteWriter(bytes.data(), bytes.size()) {}

    std::error_code writeU8(std::uint8_t value) noexcept { return writeUnsigned(value); }
    std::error_code writeU16(std::uint16_t value) noexcept { return writeUnsigned(value); }
    std::error_code writeU32(std::uint32_t value) noexcept { return writeUnsigned(value); }
    std::error_code writeU64(std::uint64_t value) noexcept { return writeUnsigned(value); }
    std::error_code writeBytes(const void* source, std::size_t n) noexcept {
        if (n > left_) return tooShort();
        if (n) std::memcpy(data_, source, n);
        advance(n);
        return core::successCode();
    }

    std::uint8_t* data() const noexcept { return data_; }
    std::size_t remaining() const noexcept { return left_; }

private:
    static std::error_code tooShort() noexcept { return std::make_error_code(std::errc::not_enough_memory); }
    void advance(std::size_t n) noexcept {
        data_ += n;
        left_ -= n;
    }
    template <typename U>
    std::error_code writeUnsigned(U value) noexcept {
        if (sizeof(U) > left_) return tooShort();
        for (std::size_t i = 0; i < sizeof(U); ++i) {
            // The mirror of the read: 258 is 0x0102, so little-endian stores 02 then 01,
            // big-endian 01 then 02. The cast below drops the higher bits.
            const std::size_t shift = Order == std::endian::little ? i : sizeof(U) - 1 - i;
            data_[i] = static_cast<std::uint8_t>(value >> (8 * shift));
        }
        advance(sizeof(U));
        return core::successCode();
    }

    std::uint8_t* data_;
    std::size_t left_;
};

using ByteReader = BasicByteReader<std::endian::little>;
using ByteWriter = BasicByteWriter<std::endian::little>;
using BigEndianReader = BasicByteReader<std::endian::big>;
using BigEndianWriter = BasicByteWriter<std::endian::big>;
