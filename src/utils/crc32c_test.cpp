#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "utils/crc32c.h"

namespace {

std::uint32_t crcOf(const std::string& text, std::uint32_t start = 0) {
    utils::crc32c(start, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return start;
}

TEST(Crc32c, StandardValuesWholeAndInPieces) {
    struct Case {
        std::string text;
        std::uint32_t crc;
    };
    const Case cases[] = {
        {"123456789", 0xE3069283},
        {"", 0x00000000},
        {std::string(32, '\0'), 0x8A9136AA},
        {std::string(32, '\xFF'), 0x62A8AB43},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(crcOf(c.text), c.crc) << c.text;
        for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
            EXPECT_EQ(crcOf(c.text.substr(cut), crcOf(c.text.substr(0, cut))), c.crc) << c.text << " cut at " << cut;
        }
    }
}

TEST(Crc32c, ZeroBytesLeaveTheValueUnchanged) {
    for (const std::uint32_t start : {0u, 1u, 0xE3069283u, 0xFFFFFFFFu}) {
        std::uint32_t crc = start;
        utils::crc32c(crc, nullptr, 0);
        EXPECT_EQ(crc, start);
    }
}

// ctest runs each test in a process of its own, so these are the table's first uses.
TEST(Crc32c, ConcurrentCallsAgree) {
    std::vector<std::uint32_t> results(4);
    {
        std::vector<std::jthread> threads;
        for (auto& r : results) threads.emplace_back([&r] { r = crcOf("123456789"); });
    }
    for (const auto r : results) EXPECT_EQ(r, 0xE3069283u);
}

}  // namespace
