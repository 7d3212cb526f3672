/*
 * Turns device records into opened bulk interfaces. openAllInterfaces lists and filters the
 * devices and hands the matches to openDevices, which opens each one and passes the connection to
 * openInterface. openByInterfaceName walks the same filtered list but reads the serial first and
 * stops at the first match. openInterface makes the common last steps: claim, check the endpoints,
 * select the alternate setting, settle the serial. It reports an unsuitable interface as a
 * successful empty optional, which openDevices leaves out and openByInterfaceName turns into
 * not_supported.
 */
#include "utils/usb/open.h"

#include "logg/log.h"
#include "utils/string/compare.h"
#include "utils/usb/serial.h"

namespace usb {

core::Result<std::optional<OsBulkInterface>> openInterface(std::unique_ptr<DeviceConnection> device,
                                                           std::uint8_t interfaceNumber, const std::string& path,
                                                           std::optional<std::string> serial) {
    // The connection is owned by this function until the record takes it over, so an early return
    // below also destroys it.
    if (auto claimed = device->claimInterface(interfaceNumber); !claimed)
        return logg::logAndReturnErrorFmt(LOGG_HERE, claimed, "error initializing device {}", path);
    auto setting = device->interfaceSetting(interfaceNumber);
    if (!setting)
        return logg::logAndReturnErrorFmt(LOGG_HERE, setting, "error getting interface descriptor for device {}",
                                          path);
    const auto number = setting->interfaceNumber;
    // The count is checked before the types, so an interface with three endpoints gets this one
    // warning whatever they are.
    if (setting->endpoints.size() > 2) {
        logg::logWarning("USB device {} interface {} has more than two endpoints; skipping", path, number);
        return std::optional<OsBulkInterface>();
    }
    std::optional<std::uint8_t> inPipe;
    std::optional<std::uint8_t> outPipe;
    for (std::size_t index = 0; index < setting->endpoints.size(); ++index) {
        const auto& endpoint = setting->endpoints[index];
        if (endpoint.type != EndpointType::Bulk) {
            logg::logWarning("USB device {} interface {} has a non-bulk endpoint at index {} ({}); skipping", path,
                             number, index, static_cast<int>(endpoint.type));
            return std::optional<OsBulkInterface>();
        }
        // The direction picks the slot to fill: 0x82 goes to inPipe and 0x02 to outPipe. A slot
        // already filled means a second endpoint of that direction. A slot may also stay empty, so
        // an interface with one endpoint or none still opens.
        auto& pipe = endpoint.in() ? inPipe : outPipe;
        if (pipe) {
            if (endpoint.in())
                logg::logWarning("USB device {} interface {} has two IN endpoints; skipping", path, number);
            else
                logg::logWarning("USB device {} interface {} has two OUT endpoints; skipping", path, number);
            return std::optional<OsBulkInterface>();
        }
        pipe = endpoint.address;
    }
    if (auto selected = device->selectAlternateSetting(interfaceNumber, 0); !selected)
        return logg::logAndReturnErrorFmt(LOGG_HERE, selected,
                                          "error applying alternate setting for device {} interface {}", path, number);
    // A caller that has read the serial passes it in and saves a second read. A failed read is
    // logged but does not stop the opening; the serial is then empty.
    if (!serial) {
        auto read = readSerialNumber(*device);
        if (read) {
            serial = std::move(*read);
        } else {
            (void)logg::logAndReturnError(LOGG_HERE, read, "Failed to get USB device serial number");
            // The optional must hold a value here, because it is dereferenced below.
            serial.emplace();
        }
    }
    // The sanitised copy is made before the raw serial is moved into the record as its display
    // serial.
    auto safe = sanitizeSerial(*serial);
    return std::optional<OsBulkInterface>(
        OsBulkInterface(std::move(device), number, inPipe, outPipe, std::move(safe), std::move(*serial)));
}

core::Result<std::vector<OsBulkInterface>> openDevices(Transport& transport, const std::vector<DeviceRecord>& devices,
                                                       std::uint8_t interfaceNumber) {
    std::vector<OsBulkInterface> opened;
    for (const auto& record : devices) {
        auto device = transport.open(record);
        if (!device) return logg::logAndReturnErrorFmt(LOGG_HERE, device, "error opening device {}", record.path);
        auto interface = openInterface(std::move(*device), interfaceNumber, record.path);
        if (!interface) return interface.error();
        // The outer layer is the result, the inner one the optional that is empty for a skipped
        // interface.
        if (*interface) opened.push_back(std::move(**interface));
    }
    return opened;
}

core::Result<OsBulkInterface> openByInterfaceName(Transport& transport, std::uint16_t vid, std::uint16_t pid,
                                                  std::uint8_t interfaceNumber, std::string_view serial) {
    auto devices = transport.listDevices();
    if (!devices) return logg::logAndReturnError(LOGG_HERE, devices, "error getting device interface name");
    // Holds the last open failure while the search goes on. A later match makes it irrelevant;
    // without a match it is reported in place of no_such_device.
    std::error_code openFailure;
    for (const auto& record : filterDevices(*devices, vid, pid, interfaceNumber)) {
        // The serial is read from the device itself, before its interface is
        // claimed, so that glasses already in use elsewhere are passed over.
        auto device = transport.open(record);
        if (!device) {
            openFailure = device.error();
            continue;
        }
        auto read = readSerialNumber(**device);
        // A device whose serial cannot be read counts as no match, and its error is not kept in
        // openFailure.
        if (!read) continue;
        // Either form of the serial matches: a device reporting "../x y" is also found as
        // "___x_y", the form that serial() returns.
        if (utils::string::caseInsensitiveCompare(*read, serial) != 0 &&
            utils::string::caseInsensitiveCompare(sanitizeSerial(*read), serial) != 0)
            continue;
        auto interface = openInterface(std::move(*device), interfaceNumber, record.path, std::move(*read));
        // The first match decides. If it cannot be taken into use, the call fails without trying
        // later records.
        if (!interface)
            return logg::logAndReturnError(LOGG_HERE, interface, "Failed to open device by interface name");
        if (!*interface)
            return logg::logAndReturnError(LOGG_HERE, std::make_error_code(std::errc::not_supported),
                                           "Failed to open device by interface name");
        return std::move(**interface);
    }
    // A device that is there but could not be opened is not "absent".
    if (openFailure) return logg::logAndReturnError(LOGG_HERE, openFailure, "error getting device interface name");
    return std::errc::no_such_device;
}

core::Result<std::vector<OsBulkInterface>> openAllInterfaces(Transport& transport, std::uint16_t vid,
                                                             std::uint16_t pid, std::uint8_t interfaceNumber) {
    auto devices = transport.listDevices();
    if (!devices) return logg::logAndReturnError(LOGG_HERE, devices, "error getting device interface names");
    // With no matching device the loop in openDevices has nothing to do, and the result is a
    // successful empty vector.
    return openDevices(transport, filterDevices(*devices, vid, pid, interfaceNumber), interfaceNumber);
}

}  // namespace usb
