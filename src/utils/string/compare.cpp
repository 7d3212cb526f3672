#include "utils/string/compare.h"

namespace utils::string {

namespace {

// The C locale's lower-case fold, done on the byte's unsigned value: the C
// library's tolower is undefined for the negative values a plain char takes on
// bytes 0x80 to 0xFF.
signed char foldedByte(char c) noexcept {
    const auto u = static_cast<unsigned char>(c);
    const unsigned char folded = (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u - 'A' + 'a') : u;
    return static_cast<signed char>(folded);
}

}  // namespace

int caseInsensitiveCompare(std::string_view a, std::string_view b) noexcept {
    const std::size_t common = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < common; ++i) {
        const signed char x = foldedByte(a[i]);
        const signed char y = foldedByte(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

}  // namespace utils::string
