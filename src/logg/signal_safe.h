#pragma once

#include <cstddef>
#include <cstdint>

// Text for a fatal signal's handler, which may not allocate, lock or use
// stdio: plain writes into a buffer the caller sized.
namespace logg::signal_safe {

// Appends n in decimal, right-aligned to at least `width` characters with
// `pad`; returns the characters written (at most 20 or `width`).
inline std::size_t appendNumber(char* out, std::uint64_t n, std::size_t width = 0, char pad = ' ') {
    char digits[20];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0);
    std::size_t length = 0;
    while (count + length < width) out[length++] = pad;
    while (count > 0) out[length++] = digits[--count];
    return length;
}

// Appends a NUL-terminated text without its NUL; returns its length.
inline std::size_t appendText(char* out, const char* text) {
    std::size_t length = 0;
    for (; text[length] != '\0'; ++length) out[length] = text[length];
    return length;
}

}  // namespace logg::signal_safe
