#include "hmd/client/usb_hmd_interface.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "hmd/client/discover.h"
#include "sim/usb/devices.h"

namespace hmd::client {
namespace {

// The first 18 bytes a device node reads: the device descriptor.
bool readsGlassesDescriptor(int fd) {
    std::uint8_t bytes[18] = {};
    if (::pread(fd, bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return false;
    return bytes[0] == 18 && bytes[1] == 1 && bytes[8] == 0xA3 && bytes[9] == 0xD7 && bytes[10] == 0x00 &&
           bytes[11] == 0x92;
}

class UsbHmdInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        bus->plug(glasses);
        auto found = discoverBySerial<UsbHmdInterface>(*bus, kHmdInterface, "HMD1");
        ASSERT_TRUE(found);
        hmd = std::move(*found);
    }
    std::shared_ptr<sim::usb::SimBus> bus = sim::usb::SimBus::create();
    std::shared_ptr<sim::usb::SimGlasses> glasses = std::make_shared<sim::usb::SimGlasses>("HMD1");
    std::unique_ptr<UsbHmdInterface> hmd;
};

TEST_F(UsbHmdInterfaceTest, HandedOverDescriptorOutlivesTheObject) {
    auto handle = hmd->handOver();
    ASSERT_TRUE(handle) << handle.error().message();
    EXPECT_FALSE(hmd->bulkInterface().isOpen());
    // Destroying the object afterwards closes nothing of the handed-over descriptor.
    hmd.reset();
    ASSERT_TRUE(readsGlassesDescriptor(handle->get()));

    // A child process that holds the descriptor can use it on its own.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(readsGlassesDescriptor(handle->get()) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(UsbHmdInterfaceTest, FailedHandOverKeepsTheInterfaceOpen) {
    bus->unplug(*glasses);
    EXPECT_EQ(hmd->handOver().error(), std::errc::no_such_device);
    EXPECT_TRUE(hmd->bulkInterface().isOpen());
}

}  // namespace
}  // namespace hmd::client
