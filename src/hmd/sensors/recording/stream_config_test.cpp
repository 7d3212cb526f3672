/*
 * Tests reading, building and verifying the stream configuration. rawStreamConfig writes a table
 * without the generated builder, so it can store values that buildStreamConfig would reduce to 0
 * or 1. The other tests build through the code under test, or check that verification notices a
 * buffer that is too short.
 */
#include "hmd/sensors/recording/stream_config.h"

#include <gtest/gtest.h>

namespace hmd::sensors::recording {
namespace {

// A StreamConfig table written slot by slot with raw bytes, as a client or the
// glasses may send it.
flatbuffers::DetachedBuffer rawStreamConfig(std::uint64_t parameter, std::initializer_list<std::pair<int, std::uint8_t>> slots) {
    flatbuffers::FlatBufferBuilder builder;
    const auto start = builder.StartTable();
    // Field n of a table has vtable offset 4 + 2n, so parameter, field 0, is at 4.
    builder.AddElement<std::uint64_t>(4, parameter, 0);
    for (const auto& [slot, value] : slots)
        builder.AddElement<std::uint8_t>(static_cast<flatbuffers::voffset_t>(4 + 2 * slot), value, 0);
    builder.Finish(flatbuffers::Offset<schema::StreamConfig>(builder.EndTable(start)));
    return builder.Release();
}

// Slot 0 is the parameter, so slot n lands in enables[n - 1]. Slots 1 and 9 are switches, and
// their 0xff and 2 read as 1; slots 5 and 6 are counts and keep 2 and 200.
TEST(StreamConfig, ReadsSwitchesAsBoolsAndCountsAsStored) {
    const auto buffer = rawStreamConfig(0x1122334455667788ull, {{9, 2}, {5, 2}, {1, 0xff}, {6, 200}});
    const auto* table = verifiedRoot<schema::StreamConfig>(buffer.data(), buffer.size());
    ASSERT_NE(table, nullptr);
    const StreamConfig c = readStreamConfig(*table);
    EXPECT_EQ(c.parameter, 0x1122334455667788ull);
    EXPECT_EQ(c.enables, (std::array<std::uint8_t, 11>{1, 0, 0, 0, 2, 200, 0, 0, 1, 0, 0}));
}

TEST(StreamConfig, BuildsAndReadsBack) {
    // The switches here are 0 or 1, as any other value would not come back equal.
    const StreamConfig configs[] = {
        {},
        {42, {1, 1, 1, 7, 8, 9, 1, 1, 1, 1, 1}},
        {UINT64_MAX, {0, 1, 0, 0, 255, 0, 1, 0, 1, 0, 0}},
    };
    for (const auto& config : configs) {
        flatbuffers::FlatBufferBuilder builder;
        builder.Finish(buildStreamConfig(builder, config));
        flatbuffers::Verifier verifier(builder.GetBufferPointer(), builder.GetSize(), verifierOptions());
        const auto* table = flatbuffers::GetRoot<schema::StreamConfig>(builder.GetBufferPointer());
        ASSERT_TRUE(verifyStreamConfig(table, verifier));
        EXPECT_EQ(readStreamConfig(*table), config);
    }
}

TEST(StreamConfig, ZeroFieldsAreLeftOut) {
    flatbuffers::FlatBufferBuilder built;
    built.Finish(buildStreamConfig(built, StreamConfig{}));
    flatbuffers::FlatBufferBuilder empty;
    // A table with no fields at all is the smallest possible, so equal size means that nothing was
    // stored.
    empty.Finish(flatbuffers::Offset<schema::StreamConfig>(empty.EndTable(empty.StartTable())));
    EXPECT_EQ(built.GetSize(), empty.GetSize());
}

TEST(StreamConfig, VerificationFailsWhenAFieldLiesOutsideTheBuffer) {
    // Slot 11 is enable10, the last field.
    const auto buffer = rawStreamConfig(7, {{11, 1}});
    EXPECT_NE(verifiedRoot<schema::StreamConfig>(buffer.data(), buffer.size()), nullptr);
    const auto* table = flatbuffers::GetRoot<schema::StreamConfig>(buffer.data());
    // A verifier over fewer bytes than the table needs.
    for (const std::size_t size : {std::size_t{8}, buffer.size() / 2, buffer.size() - 1}) {
        // The bytes stay intact and only the stated size shrinks. FlatBuffers builds from the end,
        // so the parameter, added first, takes the last eight bytes, and a size one byte short
        // already cuts it.
        flatbuffers::Verifier verifier(buffer.data(), size, verifierOptions());
        EXPECT_FALSE(verifyStreamConfig(table, verifier)) << size;
    }
    flatbuffers::Verifier verifier(buffer.data(), buffer.size(), verifierOptions());
    EXPECT_FALSE(verifyStreamConfig(nullptr, verifier));
}

}  // namespace
}  // namespace hmd::sensors::recording
