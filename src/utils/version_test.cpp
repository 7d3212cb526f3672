/*
 * Checks version printing, version equality and decimal parsing, each with a table of cases that
 * one loop runs through. The versions are built from identifiers made by two small helpers, so a
 * row can set an identifier's text and its number independently.
 */
#include "utils/version.h"

#include <gtest/gtest.h>

namespace utils {
namespace {

// Leaves numeric false, so equality falls back to the text whatever the other side is.
Version::Identifier text(std::string t) { return {std::move(t), 0, false}; }
// Text and number are given separately and nothing checks that they agree, which lets a row spell
// the value 7 as "07".
Version::Identifier num(std::string t, std::uint32_t n) { return {std::move(t), n, true}; }

// Identifiers print from their text, not their number, so "001" keeps its zeros.
TEST(Version, PrintsEachPartOnlyWhenPresent) {
    const struct {
        Version version;
        const char* expected;
    } cases[] = {
        {Version(), "0.0.0"},
        {Version(1, 0, 0), "1.0.0"},
        {Version(1, 2, 3, {text("beta"), num("12", 12)}, {num("001", 1), text("sha-1f")}), "1.2.3-beta.12+001.sha-1f"},
        {Version(4294967295u, 0, 7, {}, {text("x")}), "4294967295.0.7+x"},
        {Version(2, 0, 0, {text("rc")}), "2.0.0-rc"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.version.toString(), c.expected);
        // Goes through the fmt formatter and the stream operator, which must end in the same text
        // as toString.
        EXPECT_EQ(fmt::format("{}", c.version), c.expected);
    }
}

TEST(Version, EqualityComparesPreReleaseButNotBuild) {
    const struct {
        Version a, b;
        bool equal;
    } cases[] = {
        {Version(1, 0, 0, {text("rc"), num("1", 1)}, {text("a")}), Version(1, 0, 0, {text("rc"), num("1", 1)}, {text("b")}),
         true},
        {Version(1, 0, 0), Version(1, 0, 0, {text("rc")}), false},
        {Version(1, 0, 0, {text("rc"), num("1", 1)}), Version(1, 0, 0, {text("rc"), num("2", 2)}), false},
        {Version(1, 0, 0), Version(1, 0, 1), false},
        {Version(1, 0, 0), Version(1, 1, 0), false},
        {Version(1, 0, 0), Version(2, 0, 0), false},
        // Numeric identifiers compare by value, so differently written equal numbers match.
        {Version(1, 0, 0, {num("7", 7)}), Version(1, 0, 0, {num("07", 7)}), true},
        // A numeric and a textual identifier with the same text are equal byte for byte.
        {Version(1, 0, 0, {num("7", 7)}), Version(1, 0, 0, {text("7")}), true},
        {Version(1, 0, 0, {text("Rc")}), Version(1, 0, 0, {text("rc")}), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.a << " vs " << c.b;
        // Identifier equality is written by hand with a numeric and a textual path, so both
        // operand orders are checked.
        EXPECT_EQ(c.b == c.a, c.equal) << c.b << " vs " << c.a;
    }
}

// The limit applies to the value, not the digit count: twenty digits with leading zeros still
// parse as 4294967295. The last row overflows before its 'x', and the bad character must win over
// the range error.
TEST(Version, ParseDecimalU32) {
    const struct {
        const char* text;
        std::uint32_t value;
        std::errc error;
    } cases[] = {
        {"0", 0, {}},
        {"007", 7, {}},
        {"4294967295", 4294967295u, {}},
        {"00000000004294967295", 4294967295u, {}},
        {"4294967296", 0, std::errc::result_out_of_range},
        {"99999999999999999999999", 0, std::errc::result_out_of_range},
        {"", 0, std::errc::invalid_argument},
        {"+1", 0, std::errc::invalid_argument},
        {"-1", 0, std::errc::invalid_argument},
        {"1 ", 0, std::errc::invalid_argument},
        {" 1", 0, std::errc::invalid_argument},
        {"12a", 0, std::errc::invalid_argument},
        {"99999999999999999999x", 0, std::errc::invalid_argument},
    };
    for (const auto& c : cases) {
        const auto r = parseDecimalU32(c.text);
        // A value-initialized errc is zero and marks the rows that must succeed; in the other rows
        // the value column is not looked at.
        if (c.error == std::errc{}) {
            // ASSERT ends the test here on failure, so the next line never dereferences a result
            // without a value.
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(*r, c.value) << c.text;
        } else {
            EXPECT_EQ(r.error(), std::make_error_code(c.error)) << c.text;
        }
    }
}

}  // namespace
}  // namespace utils
