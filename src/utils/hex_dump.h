#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <fmt/format.h>

namespace utils {

// A view of bytes for log messages; owns nothing. Formatted with "{}" or
// "{:SPEC}", where SPEC holds, in any order before the first other character,
// a decimal limit (most bytes shown; 0 or none shows all), '#' for offset lines
// with an ASCII column, a blank for spaced groups of four, and 'x' or 'X' for
// the case of the digits. Bytes beyond the limit are counted at the end.
struct HexDump {
    HexDump(const void* data, std::size_t size) noexcept : data(static_cast<const std::uint8_t*>(data)), size(size) {}
    explicit HexDump(std::span<const std::uint8_t> bytes) noexcept : HexDump(bytes.data(), bytes.size()) {}

    const std::uint8_t* data;
    std::size_t size;
};

struct HexDumpOptions {
    char letterCase = 'x';
    std::uint64_t limit = 0;
    bool offsets = false;
    bool spaced = false;
};

// Parses the format spec from first up to the closing brace (or last) and
// returns where it stopped. Digits count towards the limit only until the first
// character other than a digit, ':', '#' or a blank; ':' is ignored.
constexpr const char* parseHexDumpOptions(const char* first, const char* last, HexDumpOptions& options) noexcept {
    bool digitsEnded = false;
    for (; first != last && *first != '}'; ++first) {
        const char c = *first;
        if (c >= '0' && c <= '9') {
            if (!digitsEnded) options.limit = options.limit * 10 + static_cast<std::uint64_t>(c - '0');
        } else if (c == '#') {
            options.offsets = true;
        } else if (c == ' ') {
            options.spaced = true;
        } else if (c != ':') {
            digitsEnded = true;
            if (c == 'x' || c == 'X') options.letterCase = c;
        }
    }
    return first;
}

// Appends the text of the dump.
void formatHexDump(fmt::memory_buffer& out, const HexDump& dump, const HexDumpOptions& options);

}  // namespace utils

template <>
struct fmt::formatter<utils::HexDump> {
    utils::HexDumpOptions options;

    constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin()) {
        return utils::parseHexDumpOptions(ctx.begin(), ctx.end(), options);
    }

    template <typename FormatContext>
    auto format(const utils::HexDump& dump, FormatContext& ctx) const -> decltype(ctx.out()) {
        fmt::memory_buffer text;
        utils::formatHexDump(text, dump, options);
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};
