#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <system_error>

#include "core/result.h"

// Little-endian cursors over a byte span, used for every fixed-layout record.
// Each operation returns an error code rather than a result: success, or
// std::errc::not_enough_memory (the C runtime's ENOMEM, 12) when the span is too
// short, in which case neither the cursor nor the output changes.

class ByteReader {
public:
    ByteReader(const std::uint8_t* data, std::size_t size) noexcept : data_(data), left_(size) {}
    explicit ByteReader(std::span<const std::uint8_t> bytes) noexcept : ByteReader(bytes.data(), bytes.size()) {}

    std::error_code readU8(std::uint8_t& out) noexcept { return readLe(out); }
    std::error_code readU16(std::uint16_t& out) noexcept { return readLe(out); }
    std::error_code readU32(std::uint32_t& out) noexcept { return readLe(out); }
    std::error_code readU64(std::uint64_t& out) noexcept { return readLe(out); }
    std::error_code readBytes(void* destination, std::size_t n) noexcept {
        if (n > left_) return tooShort();
        if (n) std::memcpy(destination, data_, n);
        advance(n);
        return core::successCode();
    }
    std::error_code skip(std::size_t n) noexcept {
        if (n > left_) return tooShort();
        advance(n);
        return core::successCode();
    }

    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t remaining() const noexcept { return left_; }

private:
    static std::error_code tooShort() noexcept { return std::make_error_code(std::errc::not_enough_memory); }
    void advance(std::size_t n) noexcept {
        data_ += n;
        left_ -= n;
    }
    template <typename U>
    std::error_code readLe(U& out) noexcept {
        if (sizeof(U) > left_) return tooShort();
        U value = 0;
        for (std::size_t i = 0; i < sizeof(U); ++i) value |= static_cast<U>(static_cast<U>(data_[i]) << (8 * i));
        out = value;
        advance(sizeof(U));
        return core::successCode();
    }

    const std::uint8_t* data_;
    std::size_t left_;
};

class ByteWriter {
public:
    ByteWriter(std::uint8_t* data, std::size_t size) noexcept : data_(data), left_(size) {}
    explicit ByteWriter(std::span<std::uint8_t> bytes) noexcept : ByteWriter(bytes.data(), bytes.size()) {}

    std::error_code writeU8(std::uint8_t value) noexcept { return writeLe(value); }
    std::error_code writeU16(std::uint16_t value) noexcept { return writeLe(value); }
    std::error_code writeU32(std::uint32_t value) noexcept { return writeLe(value); }
    std::error_code writeU64(std::uint64_t value) noexcept { return writeLe(value); }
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
    std::error_code writeLe(U value) noexcept {
        if (sizeof(U) > left_) return tooShort();
        for (std::size_t i = 0; i < sizeof(U); ++i) data_[i] = static_cast<std::uint8_t>(value >> (8 * i));
        advance(sizeof(U));
        return core::successCode();
    }

    std::uint8_t* data_;
    std::size_t left_;
};
