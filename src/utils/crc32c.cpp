#include "utils/crc32c.h"

#include <array>
#include <mutex>

namespace utils {
namespace {

constexpr std::uint32_t kReflectedPolynomial = 0x82F63B78;

std::array<std::uint32_t, 256> table;
std::once_flag tableBuilt;

void buildTable() noexcept {
    for (std::uint32_t i = 0; i < table.size(); ++i) {
        std::uint32_t entry = i;
        for (int bit = 0; bit < 8; ++bit) entry = (entry & 1) ? (entry >> 1) ^ kReflectedPolynomial : entry >> 1;
        table[i] = entry;
    }
}

}  // namespace

void crc32c(std::uint32_t& crc, const std::uint8_t* data, std::size_t size) noexcept {
    // call_once can only fail to start the initialisation; noexcept ends the
    // process then, which is what a table that cannot be built calls for.
    std::call_once(tableBuilt, buildTable);
    std::uint32_t c = ~crc;
    for (std::size_t i = 0; i < size; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    crc = ~c;
}

}  // namespace utils
