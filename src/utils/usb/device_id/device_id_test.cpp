/*
 * Exercises path parsing, the kind lookup and the ordering of usb::UsbDeviceId. The parsing tests
 * share a fixture that installs a recording log handler, because parseOsPath reports a refusal
 * both as a returned error and as a log line. Accepted paths go through parseOsPath and then
 * deviceKind, are compared with a table row, and must log nothing. The ordering test needs no
 * logger: it builds identifiers directly and compares them in pairs and inside a std::set.
 */
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logg/log.h"
#include "utils/usb/device_id/device_id.h"

namespace {

using usb::DeviceKind;
using usb::UsbDeviceId;

// Each Line owns a copy of its text, so a test can read it after the message pointer given to log
// is no longer valid.
class RecordingHandler final : public logg::LogHandler {
public:
    void log(std::uint32_t level, const char* message, std::size_t) override {
        lines.push_back({level, message});
    }
    struct Line {
        std::uint32_t level;
        std::string text;
    };
    std::vector<Line> lines;
};

// gtest builds a new fixture for each test, so handler_ starts empty, and destroys it only after
// TearDown, so the logger is detached while handler_ still exists.
class DeviceIdTest : public testing::Test {
protected:
    void SetUp() override { logg::setLogger(logg::unowned(handler_)); }
    void TearDown() override { logg::setLogger(nullptr); }
    RecordingHandler handler_;
};

TEST_F(DeviceIdTest, ParsesPathsOfEachKind) {
    struct Case {
        std::string path;
        std::uint16_t vid, pid;
        std::string serial;
        DeviceKind kind;
    };
    const Case cases[] = {
        {R"(\\?\USB#VID_03E7&PID_2485#5&2b0d1a7&0&3#{a5dcbf10-6530-11d2-901f-00c04fb951ed})", 0x03E7, 0x2485,
         "5&2b0d1a7&0&3", DeviceKind::MovidiusBootloader},
        {R"(\\?\usb#vid_03e7&pid_2485#5&2b0d1a7&0&3#{a5dcbf10-6530-11d2-901f-00c04fb951ed})", 0x03E7, 0x2485,
         "5&2b0d1a7&0&3", DeviceKind::MovidiusBootloader},
        {R"(\\?\USB#VID_D7A3&PID_9200#ABC123#{guid})", 0xD7A3, 0x9200, "ABC123", DeviceKind::Hmd},
        {R"(\\?\USB#VID_D7A3&PID_424C#ABC123#{guid})", 0xD7A3, 0x424C, "ABC123", DeviceKind::HmdBootloader},
        {R"(\\?\USB#VID_D7A3&PID_9201#ABC123#{guid})", 0xD7A3, 0x9201, "ABC123", DeviceKind::Unknown},
        {R"(\\?\USB#VID_1234&PID_9200#ABC123#{guid})", 0x1234, 0x9200, "ABC123", DeviceKind::Unknown},
        // An interface of a composite device: the serial is the text between the
        // last two '#' after the product ID.
        {R"(\\?\USB#VID_D7A3&PID_9200&MI_02#7&1f3&0&0002#{guid})", 0xD7A3, 0x9200, "7&1f3&0&0002", DeviceKind::Hmd},
        // Text after the last '#' is not looked at.
        {R"(\\?\USB#VID_D7A3&PID_9200#SN1#)", 0xD7A3, 0x9200, "SN1", DeviceKind::Hmd},
        // A group that stops being hexadecimal is read up to there.
        {R"(\\?\USB#VID_03E7&PID_24x5#SN#{guid})", 0x03E7, 0x24, "SN", DeviceKind::Unknown},
        // The last "USB" that the rest fits, however many come first: a
        // serial a device chose may be long and hold any text.
        {std::string(R"(\\?\)") + [] {
             std::string s;
             for (int i = 0; i < 1400; ++i) s += "USB";
             return s;
         }() + R"(#VID_D7A3&PID_9200#SN2#{guid})",
         0xD7A3, 0x9200, "SN2", DeviceKind::Hmd},
        {R"(\\?\USB#VID_D7A3&PID_9200#USB#VID_03E7&PID_2485#SN3#)", 0x03E7, 0x2485, "SN3",
         DeviceKind::MovidiusBootloader},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The parameter is taken by value, so c.path is copied here and stays intact for the
        // comparisons below.
        auto parsed = usb::parseOsPath(c.path);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->vid, c.vid);
        EXPECT_EQ(parsed->pid, c.pid);
        EXPECT_EQ(parsed->serial, c.serial);
        EXPECT_EQ(parsed->path, c.path);
        // The parser leaves the kind at its default even for IDs that deviceKind knows; the row's
        // kind is compared only with the lookup that follows.
        EXPECT_EQ(parsed->kind, DeviceKind::Unknown);
        EXPECT_EQ(usb::deviceKind(*parsed), c.kind);
    }
    EXPECT_TRUE(handler_.lines.empty());
}

// The paths fail at different stages. In "#VID_D7A&PID_" the character nine places after the '#'
// is already 'P' instead of '&', so no fit is found; "XYZW" fits the shape and fails only when its
// digits are read.
TEST_F(DeviceIdTest, RejectsPathsThatDoNotMatchWithOneLogLine) {
    const std::string paths[] = {
        R"(\\?\USB#VID_D7A3&PID_9200#{guid})",        // one '#' after the product ID
        R"(\\?\HID#VID_D7A3&PID_9200#ABC123#{guid})",  // another bus
        R"(\\?\USB#VID_D7A&PID_9200#ABC123#{guid})",   // a three-digit group
        R"(\\?\USB#VID_XYZW&PID_9200#ABC123#{guid})",  // no hexadecimal digit at all
        "",
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        // Cleared for each path, so the count of one below belongs to this path alone.
        handler_.lines.clear();
        const auto parsed = usb::parseOsPath(path);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), std::make_error_code(std::errc::invalid_argument));
        ASSERT_EQ(handler_.lines.size(), 1u);
        EXPECT_EQ(handler_.lines[0].level, 3u);
        EXPECT_NE(handler_.lines[0].text.find("utils/usb/device_id/device_id.cpp:"), std::string::npos)
            << handler_.lines[0].text;
        EXPECT_NE(handler_.lines[0].text.find("] Failed to parse os path : '" + path + "': "), std::string::npos)
            << handler_.lines[0].text;
    }
}

TEST(UsbDeviceIdOrder, VendorThenProductThenSerialIgnoringCase) {
    // Sorts first by its vendor ID of 0 although its product ID and serial are the largest here,
    // which shows that the vendor decides before the other fields.
    const UsbDeviceId placeholder{0, 0xFFFF, "zzz", "", DeviceKind::HmdBooting};
    const UsbDeviceId a{0x03E7, 0x2485, "abc", "p1", DeviceKind::MovidiusBootloader};
    const UsbDeviceId upperA{0x03E7, 0x2485, "ABC", "p2", DeviceKind::Unknown};
    const UsbDeviceId b{0x03E7, 0x2485, "abd", "", DeviceKind::Unknown};
    const UsbDeviceId laterPid{0x03E7, 0x2486, "", "", DeviceKind::Unknown};
    const UsbDeviceId laterVid{0xD7A3, 0x0001, "", "", DeviceKind::Unknown};

    EXPECT_FALSE(a < upperA);
    EXPECT_FALSE(upperA < a);
    const std::vector<UsbDeviceId> ordered{placeholder, a, b, laterPid, laterVid};
    // Checks each pair in both directions, not just neighbours, so a comparison that is not
    // transitive would show up.
    for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
        for (std::size_t j = i + 1; j < ordered.size(); ++j) {
            EXPECT_TRUE(ordered[i] < ordered[j]) << i << " < " << j;
            EXPECT_FALSE(ordered[j] < ordered[i]) << j << " < " << i;
        }
    }

    // a and upperA differ only in serial case, path and kind, so they count as one element: three
    // go in, two remain, and the path "p1" shows that a was kept.
    std::set<UsbDeviceId> set{a, upperA, b};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(set.begin()->path, "p1");
}

}  // namespace
