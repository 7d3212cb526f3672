#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "utils/hex_dump.h"

namespace {

using utils::HexDump;

// 16 bytes with unprintable ones at the end of the first line, then 4 more.
const std::string kTwenty = std::string("Hello, world!") + std::string("\x00\x7f\xff", 3) + "abcd";

std::string dump(fmt::format_string<HexDump> format, const std::string& bytes) {
    return fmt::format(format, HexDump(bytes.data(), bytes.size()));
}

TEST(HexDump, FormatsOfEachFormatSpec) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::string line1Spaced =
        "00000000 | 48 65 6c 6c  6f 2c 20 77  6f 72 6c 64  21 00 7f ff | Hell o, w orld !...\n";
    const std::string line1 = "00000000 | 48656c6c6f2c20776f726c6421007fff | Hello, world!...";
    const Case cases[] = {
        {dump("{}", kTwenty), "48656c6c6f2c20776f726c6421007fff61626364"},
        {dump("{:X}", kTwenty), "48656C6C6F2C20776F726C6421007FFF61626364"},
        {dump("{: x}", kTwenty), "48 65 6c 6c  6f 2c 20 77  6f 72 6c 64  21 00 7f ff  61 62 63 64  "},
        {dump("{: #x}", kTwenty), line1Spaced + "00000010 | 61 62 63 64  " + std::string(38, ' ') + "| abcd  [38]"},
        {dump("{:#x}", kTwenty), line1 + "\n00000010 | 61626364" + std::string(25, ' ') + "| abcd [25]"},
        {dump("{:16#x}", kTwenty), line1 + "\n-------- | +4 bytes"},
        {dump("{:4x}", kTwenty), "48656c6c(+16 bytes)"},
        {dump("{:4 x}", kTwenty), "48 65 6c 6c  (+16 bytes)"},
        {dump("{:100#x}", kTwenty), line1 + "\n00000010 | 61626364" + std::string(25, ' ') + "| abcd [25]"},
        // Digits interleaved with '#', blanks and ':' still form one number...
        {dump("{:1#:6x}", kTwenty), line1 + "\n-------- | +4 bytes"},
        // ...but after any other character they are ignored.
        {dump("{:x4}", kTwenty), "48656c6c6f2c20776f726c6421007fff61626364"},
        {dump("{:2q9X}", kTwenty), "4865(+18 bytes)"},
        // Exactly one full line ends without a line end and has no pad line.
        {dump("{:#x}", kTwenty.substr(0, 16)), line1},
        {dump("{: #x}", kTwenty.substr(0, 5)),
         "00000000 | 48 65 6c 6c  6f " + std::string(35, ' ') + "| Hell o [35]"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(HexDump, EmptyViewIsEmptyForEveryFormatSpec) {
    const HexDump empty(nullptr, 0);
    EXPECT_EQ(fmt::format("{}", empty), "");
    EXPECT_EQ(fmt::format("{: #X}", empty), "");
    EXPECT_EQ(fmt::format("{:16#x}", empty), "");
    EXPECT_EQ(fmt::format("{:4 }", empty), "");
}

TEST(HexDump, OffsetsAreUpperCaseAndLongDumpsAreWhole) {
    std::vector<std::uint8_t> bytes(1000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    const std::string text = fmt::format("{:#x}", HexDump(bytes));
    EXPECT_NE(text.find("\n000000A0 | a0a1a2a3"), std::string::npos);
    // 62 full lines of 62 characters and a line end, then one of 8 bytes padded to the same bar.
    EXPECT_EQ(text.size(), 62u * 63 + (11 + 16 + 17 + 2 + 8 + 5));
    EXPECT_EQ(text.substr(text.size() - 32), "                 | ........ [17]");
}

}  // namespace
