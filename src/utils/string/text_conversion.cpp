/*
 * Converts between UTF-16 units and UTF-8 bytes by shifting bits, one unit at a time and with no
 * state between units. toUtf8 accepts every unit, while toWide checks each sequence and leaves
 * through badConversion at the first bad one.
 */
#include "utils/string/text_conversion.h"

#include <cstdint>
#include <stdexcept>

namespace utils::string {

std::string toUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char16_t unit : text) {
        const auto c = static_cast<std::uint32_t>(unit);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            // 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            // 0x20AC splits into 2, 0x02 and 0x2C, giving 0xE2 0x82 0xAC.
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

}  // namespace utils::string

namespace utils::pipe {

namespace {

[[noreturn]] void badConversion() { throw std::range_error("bad conversion"); }

}  // namespace

std::u16string toWide(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    const auto byteAt = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    // Returns the low six bits of a continuation byte. The bounds test comes first, so a sequence
    // cut off by the end of the text is refused without reading past it.
    const auto continuation = [&](std::size_t k) -> std::uint32_t {
        if (k >= text.size() || (byteAt(k) & 0xC0) != 0x80) badConversion();
        return byteAt(k) & 0x3Fu;
    };
    while (i < text.size()) {
        const std::uint8_t lead = byteAt(i);
        std::uint32_t c = 0;
        if (lead < 0x80) {
            c = lead;
            i += 1;
        } else if (lead >= 0xC2 && lead < 0xE0) {
            // The smallest lead, 0xC2, already yields 0x80, so this branch needs no over-long
            // check afterwards.
            c = (static_cast<std::uint32_t>(lead & 0x1F) << 6) | continuation(i + 1);
            i += 2;
        } else if (lead >= 0xE0 && lead < 0xF0) {
            c = (static_cast<std::uint32_t>(lead & 0x0F) << 12) | (continuation(i + 1) << 6) | continuation(i + 2);
            // Three bytes carry only what two could not.
            if (c < 0x800) badConversion();
            i += 3;
        } else {
            // A continuation byte without its lead, an over-long two-byte lead
            // (0xC0, 0xC1), or a sequence of four bytes or more.
            badConversion();
        }
        // Three bytes carry at most 0xFFFF, so the cast loses nothing.
        out.push_back(static_cast<char16_t>(c));
    }
    return out;
}

}  // namespace utils::pipe
