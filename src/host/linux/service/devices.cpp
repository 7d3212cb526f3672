#include "host/linux/service/devices.h"

#include <cstdlib>
#include <string_view>

#include "logg/log.h"

namespace host::service {

core::Result<usb::UsbDeviceId> fromPath(std::string path) {
    auto id = usb::parseOsPath(std::move(path));
    if (!id) return id.error();
    id->kind = usb::deviceKind(*id);
    return id;
}

void handleDeviceChange(const std::string& path, DeviceEvent event,
                        const std::function<void(const usb::UsbDeviceId&)>& arrival,
                        const std::function<void(const usb::UsbDeviceId&)>& removal) {
    auto id = fromPath(path);
    if (!id || id->kind == usb::DeviceKind::Unknown) return;
    (event == DeviceEvent::Arrival ? arrival : removal)(*id);
}

core::Result<std::unique_ptr<DeviceMonitor>> makeDeviceMonitor() {
    const char* choice = std::getenv("QUORVANE_USB");
    if (choice && std::string_view(choice) == "sim") {
        // The simulated glasses plug in here once they exist; until then the
        // service runs without devices.
        return logg::logAndReturnError(LOGG_HERE, std::make_error_code(std::errc::not_supported),
                                       "Simulated USB devices are not available");
    }
    return makeUsbDeviceMonitor();
}

}  // namespace host::service
