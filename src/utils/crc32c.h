#pragma once

#include <cstddef>
#include <cstdint>

namespace utils {

// Updates crc in place with the CRC-32C (Castagnoli) of size bytes. Starting
// from 0 gives the standard check value of the data; feeding the data in pieces
// with the same running value gives the same result as one call.
void crc32c(std::uint32_t& crc, const std::uint8_t* data, std::size_t size) noexcept;

}  // namespace utils
