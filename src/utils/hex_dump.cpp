/*
 * Turns bytes into hex text in one pass, optionally as lines of 16 with an offset and an ASCII
 * column. The hex digits go straight to out while ascii gathers the same bytes as characters, to
 * be printed after the bar when the line ends. A short last line and the count of bytes left out
 * are added after the loop.
 */
#include "utils/hex_dump.h"

#include <algorithm>
#include <iterator>

namespace utils {

void formatHexDump(fmt::memory_buffer& out, const HexDump& dump, const HexDumpOptions& options) {
    const auto to = std::back_inserter(out);
    const std::uint64_t size = dump.size;
    const std::uint64_t wanted = options.limit != 0 ? options.limit : size;
    const std::uint64_t shown = std::min(size, wanted);
    const bool upper = options.letterCase == 'X';

    // One line's characters and the blanks between its groups of four.
    fmt::basic_memory_buffer<char, 20> ascii;
    for (std::uint64_t i = 0; i < shown; ++i) {
        const std::uint8_t byte = dump.data[i];
        const bool lineEnd = options.offsets && i % 16 == 15;
        if (options.offsets && i % 16 == 0) fmt::format_to(to, "{:08X} | ", i);
        if (upper) {
            fmt::format_to(to, "{:02X}", byte);
        } else {
            fmt::format_to(to, "{:02x}", byte);
        }
        if (options.spaced) out.push_back(' ');
        ascii.push_back(byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '.');
        // A full line's last group gets no extra blank, as the bar follows it.
        if (options.spaced && i % 4 == 3 && !lineEnd) {
            out.push_back(' ');
            ascii.push_back(' ');
        }
        if (lineEnd) {
            // The last line shown gets no line end; shown is at least 1 here, so shown - 1 cannot
            // wrap.
            fmt::format_to(to, "{}| {}{}", options.spaced ? "" : " ", std::string_view(ascii.data(), ascii.size()),
                           i < shown - 1 ? "\n" : "");
            ascii.clear();
        }
    }
    if (options.offsets && ascii.size() != 0) {
        // Pads a short last line so that its bar stands under those of the full
        // lines (51 characters of spaced bytes, 33 unspaced).
        const std::uint64_t missing = 16 - shown % 16;
        // With 4 bytes on the last line missing is 12, which gives 36 + 3 - 1 = 38 spaced and 2 *
        // 12 + 1 = 25 unspaced.
        const std::uint64_t width = options.spaced ? 3 * missing + (missing + 3) / 4 - 1 : 2 * missing + 1;
        fmt::format_to(to, "{0: ^{1}}| {2} [{3}]", "", width, std::string_view(ascii.data(), ascii.size()), width);
    }
    if (wanted < size) {
        if (options.offsets) {
            fmt::format_to(to, "\n-------- | +{} bytes", size - wanted);
        } else {
            fmt::format_to(to, "(+{} bytes)", size - wanted);
        }
    }
}

}  // namespace utils
