/*
 * Tests serial decoding and sanitising, the endpoint rules, the search by serial and the device
 * filter. The opening tests plug simulated devices into a fresh SimBus and go through the public
 * functions, so listing, filtering, claiming and serial reading run together. The filter test
 * works on plain records and needs no bus. Table-driven cases carry a name or sit in one array,
 * and a new rule is best added as another row.
 */
#include "utils/usb/open.h"

#include <gtest/gtest.h>

#include "sim/usb/bus.h"
#include "utils/usb/serial.h"

namespace usb {
namespace {

using sim::usb::SimBus;
using sim::usb::SimDevice;

// A bulk endpoint descriptor; the tests tell IN from OUT by the address alone, as 0x82 is IN and
// 0x02 is OUT.
EndpointDescriptor bulk(std::uint8_t address) { return {address, EndpointType::Bulk, 512, 0}; }

// Builds a device whose interface 0 has no endpoints and whose interface 1 has the given ones, so
// the tests open interface 1. The product ID can be changed to make a device that the filter must
// reject.
std::shared_ptr<SimDevice> device(std::string serial, std::vector<EndpointDescriptor> endpoints,
                                  std::uint16_t pid = 0x9200) {
    return std::make_shared<SimDevice>(0xD7A3, pid, std::move(serial),
                                       std::vector<InterfaceSetting>{{0, 0xFF, 0, 0, {}}, {1, 0xFF, 0, 0, endpoints}});
}

TEST(StringDescriptor, Decoding) {
    struct Case {
        std::vector<std::uint8_t> buffer;
        std::u16string text;
    };
    // bLength 10 covers the 2 header bytes and 8 bytes of text, which is four UTF-16 units. The 22
    // zero bytes after them must not end up in the text.
    std::vector<std::uint8_t> tenIn32(32, 0);
    tenIn32[0] = 10;
    tenIn32[1] = 3;
    // Only the low byte of each little-endian unit is written; the high byte stays zero.
    for (int i = 0; i < 4; ++i) tenIn32[2 + 2 * i] = static_cast<std::uint8_t>('A' + i);
    const Case cases[] = {
        {tenIn32, u"ABCD"},
        {{0, 3, 'X', 0}, u""},  // bLength below the header: no text, no wrap-around
        {{1, 3, 'X', 0}, u""},
        {{200, 3, 'X', 0, 'Y', 0}, u"XY"},  // bLength beyond the buffer: the buffer bounds it
    };
    for (const auto& c : cases) {
        auto text = decodeStringDescriptor(c.buffer);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, c.text);
    }
    // One byte cannot hold the two-byte header, so this is an error, unlike a bad bLength in a
    // longer buffer.
    EXPECT_EQ(decodeStringDescriptor(std::vector<std::uint8_t>{4}).error(), std::errc::not_enough_memory);
}

TEST(Serial, SanitisedForFileNames) {
    EXPECT_EQ(sanitizeSerial("AB-12_cd"), "AB-12_cd");
    // The two dots and both slashes each become an underscore, so no path separator is left.
    EXPECT_EQ(sanitizeSerial("../etc/passwd"), "___etc_passwd");
    // The accented letter is two bytes in UTF-8 and gives two underscores: replacement works by
    // byte, not by character.
    EXPECT_EQ(sanitizeSerial("a b\xC3\xA9"), "a_b__");
}

TEST(Serial, ReadFromDevice) {
    auto bus = SimBus::create();
    // Forty characters take 2 + 40 * 2 = 82 descriptor bytes, well over a first read of 32.
    auto longSerial = device(std::string(40, 'Q'), {bulk(0x82), bulk(0x02)});
    auto shortDescriptor = device("IGNORED", {bulk(0x82), bulk(0x02)});
    // A bLength of 1 is shorter than the header, so the device's own serial text must not show up
    // and the result is empty.
    shortDescriptor->setSerialDescriptor({1, 3});
    bus->plug(longSerial);
    bus->plug(shortDescriptor);
    auto records = bus->listDevices();
    ASSERT_TRUE(records);
    auto first = bus->open(records->at(0));
    ASSERT_TRUE(first);
    EXPECT_EQ(*readSerialNumber(**first), std::string(40, 'Q')) << "a descriptor over 32 bytes is read again whole";
    auto second = bus->open(records->at(1));
    ASSERT_TRUE(second);
    EXPECT_EQ(*readSerialNumber(**second), "");
}

TEST(OpenInterface, EndpointRules) {
    struct Case {
        const char* name;
        std::vector<EndpointDescriptor> endpoints;
        bool opened;
        std::optional<std::uint8_t> in, out;
    };
    // Each row gives the endpoints, whether the interface opens, and the pipes expected. Rows that
    // are skipped leave the pipes empty because they are not compared.
    const Case cases[] = {
        {"in and out", {bulk(0x82), bulk(0x02)}, true, 0x82, 0x02},
        {"out only", {bulk(0x02)}, true, std::nullopt, 0x02},
        {"none", {}, true, std::nullopt, std::nullopt},
        {"interrupt", {bulk(0x82), {0x03, EndpointType::Interrupt, 8, 1}}, false, {}, {}},
        {"three", {bulk(0x82), bulk(0x02), bulk(0x83)}, false, {}, {}},
        {"two in", {bulk(0x82), bulk(0x83)}, false, {}, {}},
        {"two out", {bulk(0x02), bulk(0x03)}, false, {}, {}},
    };
    for (const auto& c : cases) {
        auto bus = SimBus::create();
        bus->plug(device("SN1", c.endpoints));
        auto opened = openAllInterfaces(*bus, 0xD7A3, 0x9200, 1);
        ASSERT_TRUE(opened) << c.name;
        // A skipped interface is no failure: the call succeeds with an empty list.
        ASSERT_EQ(opened->size(), c.opened ? 1u : 0u) << c.name;
        if (!c.opened) continue;
        const auto& interface = opened->front();
        EXPECT_EQ(interface.interfaceNumber(), 1u);
        EXPECT_EQ(interface.inPipe(), c.in) << c.name;
        EXPECT_EQ(interface.outPipe(), c.out) << c.name;
        EXPECT_EQ(interface.serial(), "SN1");
    }
}

TEST(OpenByInterfaceName, FindsBySerialIgnoringCase) {
    auto bus = SimBus::create();
    bus->plug(device("OTHER1", {bulk(0x82), bulk(0x02)}));
    // Same serial under another product ID, plugged in before the wanted device. The search has to
    // filter by ID before it compares serials.
    bus->plug(device("abc123", {bulk(0x82), bulk(0x02)}, 0x424C));
    bus->plug(device("abc123", {bulk(0x82), bulk(0x02)}));
    auto opened = openByInterfaceName(*bus, 0xD7A3, 0x9200, 1, "ABC123");
    ASSERT_TRUE(opened) << opened.error().message();
    // The display serial keeps the device's own letter case, not that of the search text.
    EXPECT_EQ(opened->displaySerial(), "abc123");
    // That interface is now claimed; nothing else matches.
    EXPECT_EQ(openByInterfaceName(*bus, 0xD7A3, 0x9200, 1, "MISSING").error(), std::errc::no_such_device);
    // The opened record still holds its claim. The serial can be read again and matches, so the
    // second attempt fails at claimInterface, and that error is passed on.
    EXPECT_EQ(openByInterfaceName(*bus, 0xD7A3, 0x9200, 1, "abc123").error(), std::errc::device_or_resource_busy);
}

TEST(OpenByInterfaceName, SerialWithUnsafeCharactersIsSanitised) {
    auto bus = SimBus::create();
    bus->plug(device("../x y", {bulk(0x82), bulk(0x02)}));
    // The search text is the sanitised form, which differs from what the device reports; the raw
    // serial stays available for display.
    auto opened = openByInterfaceName(*bus, 0xD7A3, 0x9200, 1, "___x_y");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->serial(), "___x_y");
    EXPECT_EQ(opened->displaySerial(), "../x y");
}

TEST(FilterDevices, ByIdsAndInterface) {
    // The last number of each record is its key, which the cases below use to name the records
    // they expect. Keys 1 and 4 share their IDs, but only key 1 has an interface 1.
    const std::vector<DeviceRecord> recorded{
        {0xD7A3, 0x9200, {{0, 0xFF, 0xC0, 0, {}}, {1, 0xFF, 0, 0, {}}}, "/dev/bus/usb/001/002", 1},
        {0xD7A3, 0x424C, {{0, 0xFF, 0, 0, {}}}, "/dev/bus/usb/001/003", 2},
        {0x03E7, 0x2485, {{0, 0xFF, 0x11, 0xFF, {}}}, "/dev/bus/usb/002/002", 3},
        {0xD7A3, 0x9200, {{0, 0xFF, 0xC0, 0, {}}}, "/dev/bus/usb/002/005", 4},
    };
    struct Case {
        std::uint16_t vid, pid;
        std::uint8_t interface;
        std::vector<std::uint64_t> keys;
    };
    // Asking for interface 1 narrows {1, 4} to {1}. In the last case the IDs match but the
    // interface is absent, so nothing is returned.
    const Case cases[] = {{0xD7A3, 0x9200, 0, {1, 4}},
                          {0xD7A3, 0x9200, 1, {1}},
                          {0xD7A3, 0x424C, 0, {2}},
                          {0x03E7, 0x2485, 0, {3}},
                          {0x03E7, 0x2485, 1, {}}};
    for (const auto& c : cases) {
        std::vector<std::uint64_t> keys;
        for (const auto& d : filterDevices(recorded, c.vid, c.pid, c.interface)) keys.push_back(d.key);
        EXPECT_EQ(keys, c.keys);
    }
}

}  // namespace
}  // namespace usb
