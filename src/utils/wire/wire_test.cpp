/*
 * Checks that records written and read through the wire codec have the expected bytes, and that
 * bad input or values stop with a specific error. The first test encodes one set of values in both
 * byte orders through encode(), compares the two ways of declaring a layout, then reads the
 * big-endian bytes back. The second runs a record with a count-driven array through the default
 * Reader and Writer.
 */
#include "utils/wire/wire.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace utils::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The same wire layout declared both ways: as a member list and as a layout.
struct Listed {
    std::uint16_t a = 0;
    std::array<char, 3> text{};
    std::uint32_t b = 0;
    double d = 0;
    // The order here is the wire order, not the declaration order: b goes first. It must match
    // LaidOut::layout, or the two encodings differ.
    static constexpr auto fields() { return std::tuple{&Listed::b, &Listed::a, &Listed::text, &Listed::d}; }
};

struct LaidOut {
    std::uint16_t a = 0;
    std::array<char, 3> text{};
    std::uint32_t b = 0;
    double d = 0;
    template <typename V, typename Self>
    static constexpr bool layout(V& v, Self& s) {
        return each(v, s.b, s.a, s.text, s.d);
    }
};

// 4 + 2 + 3 + 8 bytes: the wire form carries no padding, unlike the structs in memory.
static_assert(fixedSize<Listed>() == 17 && fixedSize<LaidOut>() == 17);

template <std::endian Order, typename R>
Bytes encode(const R& record) {
    Bytes out(fixedSize<R>());
    Writer<Order> writer(out.data(), out.size());
    EXPECT_TRUE(writer(record));
    EXPECT_EQ(writer.written(), out.size());
    return out;
}

TEST(Wire, ByteOrderIsTheCodecsParameterAndBothSpellingsAgree) {
    const Listed listed{0x0102, {'a', 'b', 'c'}, 0x0A0B0C0D, 1.0};
    const LaidOut laidOut{0x0102, {'a', 'b', 'c'}, 0x0A0B0C0D, 1.0};
    const Bytes little = encode<std::endian::little>(listed);
    const Bytes big = encode<std::endian::big>(listed);
    EXPECT_EQ(little, encode<std::endian::little>(laidOut));
    // b fills bytes 0 to 3, a bytes 4 and 5, text bytes 6 to 8; d follows from byte 9 to 16.
    EXPECT_EQ(Bytes(little.begin(), little.begin() + 9), (Bytes{0x0D, 0x0C, 0x0B, 0x0A, 0x02, 0x01, 'a', 'b', 'c'}));
    EXPECT_EQ(Bytes(big.begin(), big.begin() + 9), (Bytes{0x0A, 0x0B, 0x0C, 0x0D, 0x01, 0x02, 'a', 'b', 'c'}));
    EXPECT_EQ(little[16], 0x3F);  // 1.0's sign and exponent byte last
    EXPECT_EQ(big[9], 0x3F);

    Listed back{};
    Reader<std::endian::big> reader(big.data(), big.size());
    ASSERT_TRUE(reader(back));
    EXPECT_EQ(back.a, listed.a);
    EXPECT_EQ(back.b, listed.b);
    EXPECT_EQ(back.text, listed.text);
    EXPECT_EQ(back.d, listed.d);
}

struct CountedRun {
    std::uint8_t count = 0;
    std::array<std::uint16_t, 2> items{};
    std::uint64_t wide = 0;
    template <typename V, typename Self>
    static constexpr bool layout(V& v, Self& s) {
        // The count must precede the items, since reading needs it to know how many follow.
        return each(v, TypeByte{7}, s.count, counted(s.items, s.count), narrow<std::uint8_t>(s.wide));
    }
};

TEST(Wire, FailuresStopTheRecordWithTheirCause) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::errc expected;
    };
    // The second case supplies bytes for all three items, so it is the two-element array that is
    // too small, not the input.
    const Case cases[] = {
        {"short", {7, 2, 1, 0, 2}, std::errc::not_enough_memory},
        {"count beyond the array", {7, 3, 1, 0, 2, 0, 3, 0, 9}, std::errc::not_enough_memory},
        {"wrong constant", {8, 0, 9}, std::errc::invalid_argument},
    };
    for (const auto& c : cases) {
        CountedRun run{};
        Reader<> reader(c.bytes.data(), c.bytes.size());
        EXPECT_FALSE(reader(run)) << c.what;
        EXPECT_EQ(reader.error(), std::make_error_code(c.expected)) << c.what;
    }

    std::array<std::uint8_t, 8> out{};
    Writer<> writer(out.data(), out.size());
    // This record needs only 5 of the 8 bytes; the failure comes from 256 not fitting the one byte
    // wide gets.
    EXPECT_FALSE(writer(CountedRun{1, {5, 0}, 256}));
    EXPECT_EQ(writer.error(), std::make_error_code(std::errc::value_too_large));

    // With a count of 1 only one item is on the wire, so 200 is already wide and nothing remains.
    const Bytes good{7, 1, 5, 0, 200};
    CountedRun run{};
    Reader<> reader(good.data(), good.size());
    ASSERT_TRUE(reader(run));
    EXPECT_EQ(run.items[0], 5u);
    EXPECT_EQ(run.wide, 200u);
    EXPECT_EQ(reader.remaining(), 0u);
}

}  // namespace
}  // namespace utils::wire
