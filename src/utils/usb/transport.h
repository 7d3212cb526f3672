#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "core/result.h"
#include "utils/usb/owned_fd.h"

// The seam between the USB access of the service and whatever moves the bytes:
// libusb on real hardware, the simulated glasses in tests and on machines
// without glasses. Everything above this header is backend-neutral.
namespace usb {

// The eight-byte setup packet of a control transfer.
struct ControlSetup {
    std::uint8_t requestType = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;

    bool deviceToHost() const noexcept { return (requestType & 0x80) != 0; }
};

inline constexpr std::uint8_t kRequestTypeClassInterfaceIn = 0xA1;
inline constexpr std::uint8_t kRequestTypeClassInterfaceOut = 0x21;
inline constexpr std::uint8_t kRequestTypeStandardDeviceIn = 0x80;
inline constexpr std::uint8_t kRequestGetDescriptor = 6;
inline constexpr std::uint8_t kDescriptorTypeDevice = 1;
inline constexpr std::uint8_t kDescriptorTypeString = 3;

enum class EndpointType : std::uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

struct EndpointDescriptor {
    std::uint8_t address = 0;  // bit 7 set: IN
    EndpointType type = EndpointType::Bulk;
    std::uint16_t maxPacketSize = 0;
    std::uint8_t interval = 0;

    bool in() const noexcept { return (address & 0x80) != 0; }
    friend bool operator==(const EndpointDescriptor&, const EndpointDescriptor&) = default;
};

// Alternate setting 0 of one interface of the active configuration.
struct InterfaceSetting {
    std::uint8_t interfaceNumber = 0;
    std::uint8_t interfaceClass = 0;
    std::uint8_t interfaceSubClass = 0;
    std::uint8_t interfaceProtocol = 0;
    std::vector<EndpointDescriptor> endpoints;

    friend bool operator==(const InterfaceSetting&, const InterfaceSetting&) = default;
};

// One device on the bus as a listing sees it, before it is opened.
struct DeviceRecord {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::vector<InterfaceSetting> interfaces;
    // Where the device sits, for messages ("/dev/bus/usb/001/004", "sim:3").
    std::string path;
    // The backend's own reference to the device.
    std::uint64_t key = 0;

    const InterfaceSetting* findInterface(std::uint8_t number) const noexcept {
        for (const auto& i : interfaces)
            if (i.interfaceNumber == number) return &i;
        return nullptr;
    }
};

// The devices of a listing with the given vendor and product ID that have the
// given interface, in listing order.
std::vector<DeviceRecord> filterDevices(const std::vector<DeviceRecord>& devices, std::uint16_t vid, std::uint16_t pid,
                                        std::uint8_t interfaceNumber);

// One opened device. Every operation may run on any thread; a device that has
// left the bus fails them with std::errc::no_such_device.
class DeviceConnection {
public:
    // Runs exactly once for every transfer whose submission succeeded, on a thread
    // of the backend, possibly before submitBulk has returned.
    using Completion = std::function<void(std::error_code, std::uint32_t bytes)>;

    virtual ~DeviceConnection() = default;

    // Alternate setting 0 of the interface, as the device describes it now.
    virtual core::Result<InterfaceSetting> interfaceSetting(std::uint8_t interfaceNumber) = 0;
    // Takes the interface into exclusive use for this connection.
    virtual core::Result<> claimInterface(std::uint8_t interfaceNumber) = 0;
    virtual core::Result<> selectAlternateSetting(std::uint8_t interfaceNumber, std::uint8_t alternateSetting) = 0;
    // Blocking; data holds setup.length bytes. Returns the count moved.
    virtual core::Result<std::uint32_t> control(const ControlSetup& setup, std::uint8_t* data) = 0;
    // The id is the caller's and names the transfer for cancelBulk.
    virtual core::Result<> submitBulk(std::uint64_t id, std::uint8_t endpoint, std::uint8_t* data, std::uint32_t length,
                                      Completion done) = 0;
    // Ends the transfer (its completion reports std::errc::operation_canceled)
    // when it is still in flight; nothing otherwise.
    virtual void cancelBulk(std::uint64_t id) = 0;
    // A descriptor of the device that stays usable after this connection closes.
    virtual core::Result<OwnedFd> openDeviceHandle() = 0;
};

class Transport {
public:
    virtual ~Transport() = default;
    virtual core::Result<std::vector<DeviceRecord>> listDevices() = 0;
    virtual core::Result<std::unique_ptr<DeviceConnection>> open(const DeviceRecord& device) = 0;
};

}  // namespace usb

namespace usb {

// The backend of real devices (libusb), with its event thread running.
core::Result<std::shared_ptr<Transport>> makeSystemTransport();

}  // namespace usb
