/*
 * Holds the checksum against known values and against a bit-by-bit reference that shares no code
 * with the library. Short strings cover splitting at every point, empty input and concurrent
 * calls. A long pseudo-random buffer then drives the portable route, the instruction route and the
 * public function over the same ranges, where all must match the reference.
 */
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "utils/crc32c.h"

namespace {

// start is taken by value and doubles as the running value, so a result can be fed back in for the
// next piece.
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
        // The inner call covers the front piece and its result seeds the outer one; at either end
        // of the loop one piece is empty.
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
        // Each thread writes its own element, and the jthreads join at the closing brace, before
        // the results are read.
        for (auto& r : results) threads.emplace_back([&r] { r = crcOf("123456789"); });
    }
    for (const auto r : results) EXPECT_EQ(r, 0xE3069283u);
}

// The slow bit-at-a-time definition, to hold both fast ways against.
std::uint32_t bitwiseCrc(const std::uint8_t* data, std::size_t size) {
    std::uint32_t c = 0xFFFFFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        c ^= data[i];
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0x82F63B78 : c >> 1;
    }
    return ~c;
}

// Lengths around the block sizes at which the instruction path changes its
// stride (8 bytes, three blocks of 256, three blocks of 8192), from every
// alignment.
TEST(Crc32c, BothWaysAgreeOnEveryLengthAndAlignment) {
    // 49984 bytes: room for two rounds of the long blocks, one of the short ones and 64 bytes
    // more.
    std::vector<std::uint8_t> data(3 * 8192 * 2 + 3 * 256 + 64);
    std::uint32_t seed = 12345;
    for (auto& b : data) {
        // The fixed seed gives the same bytes on every run; unsigned overflow just wraps.
        seed = seed * 1103515245 + 12345;
        b = static_cast<std::uint8_t>(seed >> 16);
    }
    // The last length, 49976, still fits at offset 7. From an aligned address it takes two long
    // rounds, leaving 824, one short round, leaving 56, and seven 8-byte steps.
    const std::size_t lengths[] = {1, 3, 7, 8, 9, 15, 255, 767, 768, 769, 1000, 24575, 24576, 24577, 40001,
                                   data.size() - 8};
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (const std::size_t length : lengths) {
            const std::uint8_t* p = data.data() + offset;
            const std::uint32_t expected = bitwiseCrc(p, length);
            std::uint32_t portable = 0;
            utils::detail::crc32cPortable(portable, p, length);
            std::uint32_t hardware = 0;
            utils::detail::crc32cHardware(hardware, p, length);
            std::uint32_t chosen = 0;
            utils::crc32c(chosen, p, length);
            EXPECT_EQ(portable, expected) << "offset " << offset << " length " << length;
            EXPECT_EQ(hardware, expected) << "offset " << offset << " length " << length;
            EXPECT_EQ(chosen, expected) << "offset " << offset << " length " << length;
            // A running value carried across a cut that falls inside a block.
            std::uint32_t pieces = 0;
            utils::detail::crc32cHardware(pieces, p, length / 3);
            utils::detail::crc32cHardware(pieces, p + length / 3, length - length / 3);
            EXPECT_EQ(pieces, expected) << "offset " << offset << " length " << length;
        }
    }
    // Comes after the loop so that the comparisons run in any case; without the instruction the
    // hardware call falls back to the portable one.
    if (!utils::detail::crc32cHardwareAvailable()) GTEST_SKIP() << "no CRC instruction: only the portable way ran";
}

}  // namespace
