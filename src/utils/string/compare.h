#pragma once

#include <string_view>

namespace utils::string {

// Three-way comparison that ignores the case of ASCII letters: -1, 0 or 1.
// Characters are compared as signed bytes after folding, so bytes 0x80 to 0xFF
// order before every ASCII character; at equal common parts the shorter string
// comes first. Serial numbers are ordered by this everywhere.
int caseInsensitiveCompare(std::string_view a, std::string_view b) noexcept;

}  // namespace utils::string
