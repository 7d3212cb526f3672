/*
 * Tests the libusb backend without needing a device. The mapping, descriptor and path helpers are
 * called with hand-made values, and controlTransfer gets a lambda in place of libusb's call, so a
 * stalled device can be imitated without waiting. Only the last test starts the real library, and
 * it is skipped where that fails.
 */
#include "utils/usb/linux/libusb_transport.h"

#include <gtest/gtest.h>

namespace usb::libusb {
namespace {

// LIBUSB_ERROR_OTHER and LIBUSB_TRANSFER_ERROR have no case of their own in the mappings, so they
// check the io_error fallback. Success must give an empty code, which tests as false.
TEST(LibusbTransport, ErrorMapping) {
    const std::pair<int, std::errc> cases[] = {
        {LIBUSB_ERROR_NO_DEVICE, std::errc::no_such_device},
        {LIBUSB_ERROR_ACCESS, std::errc::permission_denied},
        {LIBUSB_ERROR_BUSY, std::errc::device_or_resource_busy},
        {LIBUSB_ERROR_TIMEOUT, std::errc::timed_out},
        {LIBUSB_ERROR_PIPE, std::errc::broken_pipe},
        {LIBUSB_ERROR_NOT_FOUND, std::errc::no_such_file_or_directory},
        {LIBUSB_ERROR_INVALID_PARAM, std::errc::invalid_argument},
        {LIBUSB_ERROR_NO_MEM, std::errc::not_enough_memory},
        {LIBUSB_ERROR_OTHER, std::errc::io_error},
    };
    for (const auto& [error, expected] : cases) EXPECT_EQ(errorToErrorCode(error), expected) << error;
    EXPECT_FALSE(errorToErrorCode(LIBUSB_SUCCESS));

    const std::pair<libusb_transfer_status, std::errc> statuses[] = {
        {LIBUSB_TRANSFER_NO_DEVICE, std::errc::no_such_device},
        {LIBUSB_TRANSFER_CANCELLED, std::errc::operation_canceled},
        {LIBUSB_TRANSFER_STALL, std::errc::broken_pipe},
        {LIBUSB_TRANSFER_ERROR, std::errc::io_error},
    };
    for (const auto& [status, expected] : statuses) EXPECT_EQ(transferStatusToErrorCode(status), expected);
    EXPECT_FALSE(transferStatusToErrorCode(LIBUSB_TRANSFER_COMPLETED));
}

// Glasses that never finish a control transfer: it ends at the time-out, as
// the time-out error, instead of blocking its caller.
TEST(LibusbTransport, ControlTransfersEndAtAFiniteTimeOut) {
    unsigned int given = 0;
    std::uint8_t data[4] = {};
    // The lambda stands for the device: it checks that the setup fields arrive in their places,
    // notes the time-out it was given and returns the time-out error at once.
    auto stalled = controlTransfer({0xA1, 0x01, 0x0100, 1, 4}, data,
                                   [&](std::uint8_t type, std::uint8_t, std::uint16_t, std::uint16_t index,
                                       unsigned char*, std::uint16_t length, unsigned int timeout) {
                                       EXPECT_EQ(type, 0xA1);
                                       EXPECT_EQ(index, 1);
                                       EXPECT_EQ(length, 4);
                                       given = timeout;
                                       return static_cast<int>(LIBUSB_ERROR_TIMEOUT);
                                   });
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error(), std::errc::timed_out);
    EXPECT_GT(given, 0u) << "0 waits for ever";
    // An upper bound with room above the present 5000 ms, so the constant can be tuned without
    // touching the test while a very long wait still fails.
    EXPECT_LE(given, 10000u);
    // A request without a data stage: null data, length 0 and a result of 0, which must count as
    // success with no bytes moved.
    auto done = controlTransfer({0x21, 0x02, 0, 0, 0}, nullptr,
                                [](std::uint8_t, std::uint8_t, std::uint16_t, std::uint16_t, unsigned char*,
                                   std::uint16_t, unsigned int) { return 0; });
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, 0u);
}

// The descriptors are linked by plain pointers to local arrays, so those arrays must live until
// interfacesFromConfig has returned.
TEST(LibusbTransport, InterfacesOfAConfiguration) {
    // The running glasses as the library describes them: interface 0 with an
    // alternate setting 1 that must be left out, interface 1 with bulk pipes.
    libusb_endpoint_descriptor ctl[2] = {};
    ctl[0].bEndpointAddress = 0x81;
    ctl[0].bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
    ctl[0].wMaxPacketSize = 512;
    ctl[1].bEndpointAddress = 0x01;
    ctl[1].bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
    ctl[1].wMaxPacketSize = 512;
    libusb_endpoint_descriptor interrupt[1] = {};
    interrupt[0].bEndpointAddress = 0x83;
    interrupt[0].bmAttributes = LIBUSB_TRANSFER_TYPE_INTERRUPT;
    interrupt[0].wMaxPacketSize = 8;
    interrupt[0].bInterval = 4;

    libusb_interface_descriptor first[2] = {};
    first[0].bInterfaceNumber = 0;
    first[0].bInterfaceClass = 0xFF;
    first[0].bInterfaceSubClass = 0xC0;
    first[0].bNumEndpoints = 2;
    first[0].endpoint = ctl;
    // Same interface number as the entry before it but alternate setting 1, with an endpoint of
    // its own. If it were not skipped, the result would have three entries instead of two.
    first[1].bInterfaceNumber = 0;
    first[1].bAlternateSetting = 1;
    first[1].bNumEndpoints = 1;
    first[1].endpoint = interrupt;
    libusb_interface_descriptor second[1] = {};
    second[0].bInterfaceNumber = 1;
    second[0].bInterfaceClass = 0xFF;
    second[0].bNumEndpoints = 1;
    second[0].endpoint = interrupt;

    // Each pair is an array of settings and its length, so interface 0 offers two alternate
    // settings and interface 1 offers one.
    libusb_interface interfaces[2] = {{first, 2}, {second, 1}};
    libusb_config_descriptor config{};
    config.bNumInterfaces = 2;
    config.interface = interfaces;

    // The comparison covers order as well: interfaces and endpoints must come out as the
    // descriptors list them. Fields left at zero above, such as the bulk intervals, are expected
    // as 0.
    const std::vector<InterfaceSetting> expected{
        {0, 0xFF, 0xC0, 0, {{0x81, EndpointType::Bulk, 512, 0}, {0x01, EndpointType::Bulk, 512, 0}}},
        {1, 0xFF, 0x00, 0, {{0x83, EndpointType::Interrupt, 8, 4}}},
    };
    EXPECT_EQ(interfacesFromConfig(config), expected);
}

// The inputs cover one, two and three digits: 1 and 4 get two zeros, 12 gets one, and 127 is left
// as it is.
TEST(LibusbTransport, DeviceNodePath) {
    EXPECT_EQ(usbfsPath(1, 4), "/dev/bus/usb/001/004");
    EXPECT_EQ(usbfsPath(12, 127), "/dev/bus/usb/012/127");
}

}  // namespace
}  // namespace usb::libusb

namespace usb {
namespace {

// Starting and stopping the library's event thread needs no device; where the
// library cannot start at all (no USB in the sandbox) there is nothing to check.
TEST(LibusbTransport, StartsListsAndStops) {
    auto transport = makeSystemTransport();
    if (!transport) GTEST_SKIP() << "libusb unavailable: " << transport.error().message();
    auto devices = (*transport)->listDevices();
    // Only a failed listing is an error. An empty list passes, and the loop below then has nothing
    // to check.
    ASSERT_TRUE(devices) << devices.error().message();
    for (const auto& d : *devices) EXPECT_TRUE(d.path.starts_with("/dev/bus/usb/")) << d.path;
    // Drops the only reference, which destroys the transport and its Context here. The destructor
    // joins the event thread, so an event loop that does not stop would hang the test at this
    // point.
    transport->reset();
}

}  // namespace
}  // namespace usb
