#pragma once

#include <string>
#include <string_view>

// The border between the program's UTF-8 text and UTF-16 text. Both directions
// work on single 16-bit units (the UCS-2 form): a surrogate pair is carried as
// two separate three-byte sequences, and nothing longer than three bytes is read.

namespace utils::string {

// Each 16-bit unit becomes one, two or three UTF-8 bytes by its value.
std::string toUtf8(std::u16string_view text);

}  // namespace utils::string

namespace utils::pipe {

// Each UTF-8 sequence of one to three bytes becomes one 16-bit unit. Text made
// of anything else (a stray continuation byte, a cut or over-long sequence, a
// four-byte sequence) throws std::range_error("bad conversion"): callers pass
// names the program built itself, so bad text is a programming error.
std::u16string toWide(std::string_view text);

}  // namespace utils::pipe
