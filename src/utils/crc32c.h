#pragma once

#include <cstddef>
#include <cstdint>

namespace utils {

// Updates crc in place with the CRC-32C (Castagnoli) of size bytes. Starting
// from 0 gives the standard check value of the data; feeding the data in pieces
// with the same running value gives the same result as one call. Uses the
// processor's CRC instruction where it has one.
void crc32c(std::uint32_t& crc, const std::uint8_t* data, std::size_t size) noexcept;

namespace detail {
// The two ways crc32c computes, for tests that hold them against each other.
void crc32cPortable(std::uint32_t& crc, const std::uint8_t* data, std::size_t size) noexcept;
// Falls back to the portable way on a processor without the instruction.
void crc32cHardware(std::uint32_t& crc, const std::uint8_t* data, std::size_t size) noexcept;
bool crc32cHardwareAvailable() noexcept;
}  // namespace detail

}  // namespace utils
