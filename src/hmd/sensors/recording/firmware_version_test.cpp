/*
 * Tests the path from a firmware version reply to a utils::Version, and the verification of
 * control replies in general. convert builds a reply with the simulator's codec, places it in a
 * Reply buffer, verifies it and calls toVersion; expectIds then compares the identifiers field by
 * field. The last test damages valid replies by hand and expects verifiedRoot to refuse them.
 */
#include "hmd/sensors/recording/firmware_version.h"

#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "hmd/usb/proto/ctl/proto.h"
#include "sim/ctl/glasses_codec.h"

namespace hmd::sensors::recording {
namespace {

using Id = utils::Version::Identifier;

// The reply as the service reads it: the record at the start of a zeroed
// 4096-byte buffer, verified over the whole buffer.
struct Reply {
    // The braces zero the bytes after the record, and verification accepts such a tail.
    std::array<std::uint8_t, usb::proto::ctl::kControlReplySize> bytes{};
    explicit Reply(const flatbuffers::DetachedBuffer& record) {
        // std::copy does not check the destination, so a record must not be larger than the
        // buffer.
        std::copy(record.data(), record.data() + record.size(), bytes.begin());
    }
    const schema::FirmwareVersionRecord* record() const {
        return verifiedRoot<schema::FirmwareVersionRecord>(bytes.data(), bytes.size());
    }
};

// The table points into reply, which lives until the end of the function; the returned Version
// holds its own strings.
utils::Version convert(const sim::ctl::FirmwareVersionStrings& v) {
    const Reply reply(sim::ctl::buildFirmwareVersionReply(0, &v));
    const auto* record = reply.record();
    EXPECT_NE(record, nullptr);
    return record ? toVersion(record->version()) : utils::Version();
}

void expectIds(const std::vector<Id>& got, const std::vector<Id>& expected) {
    // A failed ASSERT returns from this function, so the loop never indexes past the shorter list.
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].text, expected[i].text);
        EXPECT_EQ(got[i].number, expected[i].number);
        EXPECT_EQ(got[i].numeric, expected[i].numeric);
    }
}

// "07" has a leading zero, "x.y" contains a dot and one string is empty, so three of the five
// pre-release strings go and "beta" and "12" stay in order.
TEST(ToVersion, DropsIdentifiersThatBreakTheRules) {
    const auto v = convert({1, 2, 3, {"beta", "07", "x.y", "", "12"}, {"001", "sha-1f"}});
    EXPECT_EQ(v.major, 1u);
    EXPECT_EQ(v.minor, 2u);
    EXPECT_EQ(v.patch, 3u);
    expectIds(v.preRelease, {{"beta", 0, false}, {"12", 12, true}});
    // The original text is kept beside the number, which is why "001" prints unchanged although
    // its value is 1.
    expectIds(v.build, {{"001", 1, true}, {"sha-1f", 0, false}});
    EXPECT_EQ(v.toString(), "1.2.3-beta.12+001.sha-1f");
}

TEST(ToVersion, IdentifierRules) {
    // Each text is tried in both positions. Only "007" differs between them. 4294967295 is the
    // largest value that fits in 32 bits, so the next number up is dropped from both lists.
    const struct {
        const char* text;
        std::vector<Id> asPreRelease;
        std::vector<Id> asBuild;
    } cases[] = {
        {"0", {{"0", 0, true}}, {{"0", 0, true}}},
        {"007", {}, {{"007", 7, true}}},
        {"4294967295", {{"4294967295", 4294967295u, true}}, {{"4294967295", 4294967295u, true}}},
        {"4294967296", {}, {}},
        {"-", {{"-", 0, false}}, {{"-", 0, false}}},
        {"0a", {{"0a", 0, false}}, {{"0a", 0, false}}},
        {"rc_1", {}, {}},
        {"r\xc3\xa9", {}, {}},
        {"", {}, {}},
    };
    for (const auto& c : cases) {
        const auto v = convert({0, 0, 0, {c.text}, {c.text}});
        // Names the text in any failure reported from expectIds, which does not know the case.
        SCOPED_TRACE(c.text);
        expectIds(v.preRelease, c.asPreRelease);
        expectIds(v.build, c.asBuild);
    }
}

TEST(ToVersion, WithoutATableGivesZero) {
    EXPECT_EQ(toVersion(nullptr).toString(), "0.0.0");
    EXPECT_TRUE(toVersion(nullptr).preRelease.empty());

    // A record that says the version is not available yet carries no table.
    const Reply reply(sim::ctl::buildFirmwareVersionReply(1, nullptr));
    ASSERT_NE(reply.record(), nullptr);
    // The reply still verifies without a version, so callers have to expect a null table.
    EXPECT_EQ(reply.record()->status(), 1);
    EXPECT_EQ(reply.record()->version(), nullptr);
}

TEST(ControlReplies, CorruptRepliesFailVerification) {
    Reply status(sim::ctl::buildStatusReply(2));
    const auto* ok = verifiedRoot<schema::StatusRecord>(status.bytes.data(), status.bytes.size());
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->status(), schema::OperationStatus::Failed);

    // Root offset beyond the reply buffer.
    status.bytes[0] = 0xf8;
    status.bytes[1] = 0x0f;
    status.bytes[2] = 0x10;
    EXPECT_EQ(verifiedRoot<schema::StatusRecord>(status.bytes.data(), status.bytes.size()), nullptr);

    // A pre-release vector whose count runs past the buffer.
    const sim::ctl::FirmwareVersionStrings version{1, 0, 0, {"rc"}, {}};
    const auto record = sim::ctl::buildFirmwareVersionReply(0, &version);
    // Works on a copy that can be changed; it has no zero tail, unlike Reply.
    std::vector<std::uint8_t> bytes(record.data(), record.data() + record.size());
    const auto* table = flatbuffers::GetRoot<schema::FirmwareVersionRecord>(bytes.data())->version()->pre_release();
    const auto at = static_cast<std::size_t>(reinterpret_cast<const std::uint8_t*>(table) - bytes.data());
    // A vector starts with its four-byte count. Setting the top byte turns the count of 1 into
    // 0x7f000001.
    bytes[at + 3] = 0x7f;
    EXPECT_EQ(verifiedRoot<schema::FirmwareVersionRecord>(bytes.data(), bytes.size()), nullptr);
}

}  // namespace
}  // namespace hmd::sensors::recording
