#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "utils/string/compare.h"
#include "utils/string/fixed_size_string.h"
#include "utils/string/text_conversion.h"

namespace {

using utils::string::caseInsensitiveCompare;

TEST(CaseInsensitiveCompare, OrdersByFoldedSignedBytesThenLength) {
    struct Case {
        std::string a, b;
        int expected;
    };
    const Case cases[] = {
        {"ABC12", "abc12", 0},
        {"abc", "ABCD", -1},
        {"b", "A", 1},
        {"", "", 0},
        {"", "a", -1},
        {"Zz", "zZ", 0},
        // Letters fold to lower case, so '_' (0x5F) sorts before 'a' but after 'A'..'Z'.
        {"_", "A", -1},
        // Bytes 0x80..0xFF are negative as signed bytes: below every ASCII character.
        {"\xC3\xA9", "a", -1},
        {"a", "\xC3\xA9", 1},
        {"\xFF", "\x80", 1},
        {"\xC3", "\xE3", -1},
        {std::string("\0", 1), "\xC3", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(caseInsensitiveCompare(c.a, c.b), c.expected) << "'" << c.a << "' vs '" << c.b << "'";
        EXPECT_EQ(caseInsensitiveCompare(c.b, c.a), -c.expected) << "'" << c.b << "' vs '" << c.a << "'";
    }
}

TEST(CaseInsensitiveCompare, HighBytesAreNotFolded) {
    // 0xC0..0xDE would be upper-case letters in Latin-1 locales; the fold is ASCII only.
    EXPECT_EQ(caseInsensitiveCompare("\xC9", "\xE9"), -1);
}

template <std::size_t N>
void expectKeepsAtMostN() {
    for (const std::size_t length : {std::size_t{0}, N - 1, N, N + 1, 2 * N}) {
        std::string text;
        for (std::size_t i = 0; i < length; ++i) text.push_back(static_cast<char>('a' + i % 26));
        const utils::string::FixedSizeString<N> fixed(text);
        EXPECT_EQ(fixed.str(), text.substr(0, N)) << "N=" << N << " length=" << length;
    }
}

TEST(FixedSizeString, KeepsAtMostItsSize) {
    expectKeepsAtMostN<32>();
    expectKeepsAtMostN<261>();
}

TEST(FixedSizeString, FieldStopsAtNulOrAtItsEnd) {
    const char full[4] = {'w', 'x', 'y', 'z'};  // no terminator when full
    EXPECT_EQ(utils::string::FixedSizeString<4>::fromField(full).str(), "wxyz");
    const char padded[4] = {'a', 'b', '\0', 'q'};
    EXPECT_EQ(utils::string::FixedSizeString<4>::fromField(padded).str(), "ab");
}

TEST(TextConversion, Utf8FromUtf16UnitByUnit) {
    struct Case {
        std::u16string wide;
        std::string utf8;
    };
    const Case cases[] = {
        {u"C:\\ProgramData", "C:\\ProgramData"},
        {u"", ""},
        {u"\u00E9", "\xC3\xA9"},
        {u"\u007F\u0080", "\x7F\xC2\x80"},
        {u"\u07FF\u0800", "\xDF\xBF\xE0\xA0\x80"},
        {u"\uFFFF", "\xEF\xBF\xBF"},
        {std::u16string(1, u'\0'), std::string(1, '\0')},
        // A surrogate pair (U+1F600) is encoded one unit at a time.
        {u"\U0001F600", "\xED\xA0\xBD\xED\xB8\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utils::string::toUtf8(c.wide), c.utf8) << c.utf8;
        EXPECT_EQ(utils::pipe::toWide(c.utf8), c.wide) << c.utf8;
    }
}

TEST(TextConversion, WideRejectsWhatIsNotOneToThreeByteSequences) {
    const std::string bad[] = {
        "\x80",              // continuation without a lead
        "a\xC3",             // cut two-byte sequence
        "\xE2\x82",          // cut three-byte sequence
        "\xC3" "a",          // lead followed by a non-continuation
        "\xC0\xAF",          // over-long two-byte form of '/'
        "\xE0\x80\xAF",      // over-long three-byte form
        "\xF0\x9F\x98\x80",  // four bytes
        "\xFF",
    };
    for (const auto& text : bad) {
        try {
            (void)utils::pipe::toWide(text);
            ADD_FAILURE() << "accepted " << testing::PrintToString(text);
        } catch (const std::range_error& e) {
            EXPECT_STREQ(e.what(), "bad conversion");
        }
    }
}

}  // namespace
