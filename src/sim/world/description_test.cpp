/*
 * Checks the description parser from both sides: one long description that uses every option and
 * kind, and a list of entries that must each fail with invalid_argument.
 */
#include "sim/world/description.h"

#include <gtest/gtest.h>

namespace sim::world {
namespace {

using SpecKind = DeviceSpec::Kind;

TEST(SimDescription, Parses) {
    auto specs = parseDescription("bootloader:QV1:version=5.1.0:slow:wands=2:pairable,glasses:QV2:wands=4,movidius,"
                                  "bootloader:QV3:invalid:error:start=250,glasses:QV4:pairable:firmware=1.0.1");
    ASSERT_TRUE(specs);
    ASSERT_EQ(specs->size(), 5u);
    // Fields left out keep the defaults of GlassesOptions, so the rows without a version expect
    // firmware 1.0.0.
    const struct {
        SpecKind kind;
        const char* serial;
        GlassesOptions glasses;
    } expected[] = {{SpecKind::Bootloader, "QV1", {2, true}},
                    {SpecKind::Glasses, "QV2", {4, false}},
                    {SpecKind::Movidius, "", {}},
                    {SpecKind::Bootloader, "QV3", {}},
                    {SpecKind::Glasses, "QV4", {0, true, {1, 0, 1}}}};
    // The size was asserted to be 5 above, so the index stays within the expected rows.
    for (std::size_t i = 0; i < specs->size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ((*specs)[i].kind, expected[i].kind);
        EXPECT_EQ((*specs)[i].serial, expected[i].serial);
        EXPECT_EQ((*specs)[i].glasses, expected[i].glasses);
    }
    const auto& first = (*specs)[0].bootloader;
    EXPECT_EQ(first.version, (std::array<std::uint16_t, 4>{5, 1, 0, 0}));
    // "slow" shows as a status other than zero, while the options not given to this entry keep
    // their defaults.
    EXPECT_NE(first.status, 0u);
    EXPECT_TRUE(first.acceptImage);
    EXPECT_FALSE((*specs)[3].bootloader.acceptImage);
    EXPECT_EQ((*specs)[3].bootloader.state, 0u) << "Error";
    EXPECT_EQ((*specs)[3].firmwareStartNs, 250'000'000);
    // The state without the "error" option, against the 0 expected of the entry that has it.
    EXPECT_EQ(first.state, 1u);
    EXPECT_EQ((*specs)[0].firmwareStartNs, 0);
    EXPECT_TRUE(parseDescription("")->empty());
}

TEST(SimDescription, RejectsBadEntries) {
    // Covers missing and unsafe serials, unknown kinds and options, numbers out of range or with
    // trailing text, versions of two parts, and options given to the wrong kind. "glasses:A,"
    // fails through the empty entry after its comma.
    for (const char* bad : {"bootloader", "glasses:", "glasses:../x", "bootloader:A:version=1.2", "bootloader:A:fast",
                            "movidius:X", "toaster:A", "glasses:A,", "glasses:A:wands=5", "glasses:A:wands=-1",
                            "glasses:A:wands=", "glasses:A:wands=2x", "glasses:A:slow", "glasses:A:version=1.0.0", "glasses:A:firmware=1.0",
                            "bootloader:A:start=-1", "bootloader:A:start=x", "glasses:A:start=5", "glasses:A:error",
                            "movidius:pairable"}) {
        EXPECT_EQ(parseDescription(bad).error(), std::errc::invalid_argument) << bad;
    }
}

}  // namespace
}  // namespace sim::world
