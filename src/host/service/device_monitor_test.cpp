#include "host/service/device_monitor.h"

#include <gtest/gtest.h>

#include "utils/usb/device_id/device_id.h"

namespace host::service {
namespace {

// Only the system's devices are opened for their serial, and what a device
// says its serial is never reaches a path unsanitised.
TEST(SystemDevicePath, OpensOnlyTheSystemsDevicesAndSanitisesTheirSerial) {
    struct Case {
        std::uint16_t vid;
        std::uint16_t pid;
        bool system;
    };
    const Case cases[] = {
        {0xD7A3, 0x9200, true}, {0xD7A3, 0x424C, true}, {0x03E7, 0x2485, true},
        {0xD7A3, 0x9201, false}, {0x1111, 0x2222, false}, {0x03E7, 0x9200, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.vid << ":" << c.pid);
        int opened = 0;
        const auto path = systemDevicePath("1-4.2", c.vid, c.pid, [&] {
            ++opened;
            return std::string("QV/../x\n\xff");
        });
        EXPECT_EQ(opened, c.system ? 1 : 0);
        ASSERT_EQ(path.has_value(), c.system);
        if (!c.system) continue;
        auto id = usb::parseOsPath(*path);
        ASSERT_TRUE(id);
        EXPECT_EQ(id->serial, "QV____x__");
        EXPECT_EQ(id->vid, c.vid);
        EXPECT_EQ(id->pid, c.pid);
    }
}

}  // namespace
}  // namespace host::service
