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

TEST(UsbHmdInterface, HandedOverDescriptorOutlivesTheObject) {
    auto bus = sim::usb::SimBus::create();
    auto glasses = std::make_shared<sim::usb::SimGlasses>("HMD1");
    bus->plug(glasses);
    auto hmd = discoverBySerial<UsbHmdInterface>(*bus, kHmdInterface, "HMD1");
    ASSERT_TRUE(hmd);
    auto handle = (*hmd)->handOver();
    ASSERT_TRUE(handle) << handle.error().message();
    EXPECT_FALSE((*hmd)->bulkInterface().isOpen());
    // Destroying the object afterwards closes nothing of the handed-over descriptor.
    hmd->reset();
    ASSERT_TRUE(readsGlassesDescriptor(handle->get()));

    // A child process that holds the descriptor can use it on its own.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(readsGlassesDescriptor(handle->get()) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(UsbHmdInterface, FailedHandOverKeepsTheInterfaceOpen) {
    auto bus = sim::usb::SimBus::create();
    auto glasses = std::make_shared<sim::usb::SimGlasses>("HMD2");
    bus->plug(glasses);
    auto hmd = discoverBySerial<UsbHmdInterface>(*bus, kHmdInterface, "HMD2");
    ASSERT_TRUE(hmd);
    bus->unplug(*glasses);
    EXPECT_EQ((*hmd)->handOver().error(), std::errc::no_such_device);
    EXPECT_TRUE((*hmd)->bulkInterface().isOpen());
}

}  // namespace
}  // namespace hmd::client
