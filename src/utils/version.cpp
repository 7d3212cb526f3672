/*
 * Prints versions and parses strict 32-bit decimal numbers; the two are independent of each other.
 */
#include "utils/version.h"

namespace utils {
namespace {

// Writes lead before the first identifier and a dot before each later one, so beta and 12 with '-'
// give "-beta.12" and an empty list adds nothing.
void appendIdentifiers(std::string& out, char lead, const std::vector<Version::Identifier>& ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
        out += i == 0 ? lead : '.';
        out += ids[i].text;
    }
}

}  // namespace

std::string Version::toString() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    appendIdentifiers(out, '-', preRelease);
    appendIdentifiers(out, '+', build);
    return out;
}

core::Result<std::uint32_t> parseDecimalU32(std::string_view text) {
    if (text.empty()) return std::errc::invalid_argument;
    std::uint64_t value = 0;
    bool tooLarge = false;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::errc::invalid_argument;
        // Keep scanning after an overflow: a later non-digit is still the
        // caller's invalid argument, not a range error.
        if (!tooLarge) {
            // Before this step value fits 32 bits, so the result is at most 42949672959 and cannot
            // overflow 64 bits.
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
            tooLarge = value > UINT32_MAX;
        }
    }
    if (tooLarge) return std::errc::result_out_of_range;
    return static_cast<std::uint32_t>(value);
}

}  // namespace utils
