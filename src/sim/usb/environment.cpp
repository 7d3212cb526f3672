/*
 * Turns a text description into simulated devices and plugs them into a new bus. Commas separate
 * devices and colons separate a device's fields, as in
 * "glasses:A1,bootloader:B2:slow:version=6.2.1,movidius". Parsing finishes before the bus is
 * created, so a bad description yields an error and no half-filled bus.
 */
#include "sim/usb/environment.h"

#include <charconv>
#include <string>

#include "hmd/usb/proto/bootloader/proto.h"
#include "logg/log.h"
#include "sim/usb/devices.h"
#include "utils/usb/serial.h"

namespace sim::usb {
namespace {

// Returns at least one part, even for empty text, and keeps empty parts: "a,,b" gives three. The
// parts are views into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// Takes exactly three numbers that fit in 16 bits: "6.2.1" becomes {6, 2, 1, 0}, while "6.2",
// "6.2.1a" and "70000.0.0" are refused. A refusal can leave the first numbers already written, so
// the caller must drop the array.
bool parseVersion(std::string_view text, std::array<std::uint16_t, 4>& version) {
    const auto parts = split(text, '.');
    if (parts.size() != 3) return false;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto* end = parts[i].data() + parts[i].size();
        auto [ptr, ec] = std::from_chars(parts[i].data(), end, version[i]);
        if (ec != std::errc() || ptr != end || parts[i].empty()) return false;
    }
    version[3] = 0;
    return true;
}

// Returns null for anything it does not fully understand, extra fields included, so a typing error
// is not silently ignored.
std::shared_ptr<SimDevice> parseDevice(std::string_view entry) {
    const auto fields = split(entry, ':');
    const auto kind = fields[0];
    std::string serial = fields.size() > 1 ? std::string(fields[1]) : std::string();
    if (kind == "movidius") return fields.size() == 1 ? std::make_shared<SimMovidiusBootRom>() : nullptr;
    // Simulated serials end up in file names like real ones: only safe ones.
    if (serial.empty() || ::usb::sanitizeSerial(serial) != serial) return nullptr;
    if (kind == "glasses") return fields.size() == 2 ? std::make_shared<SimGlasses>(serial) : nullptr;
    if (kind != "bootloader") return nullptr;
    BootloaderScript script;
    // Options follow the kind and the serial, in any order; if version is repeated, the last one
    // counts.
    for (std::size_t i = 2; i < fields.size(); ++i) {
        const auto option = fields[i];
        if (option == "invalid") {
            script.acceptImage = false;
        } else if (option == "slow") {
            script.status = hmd::usb::proto::bootloader::kStatusUnsupportedUsbSpeed;
        } else if (option.starts_with("version=")) {
            if (!parseVersion(option.substr(8), script.version)) return nullptr;
        } else {
            return nullptr;
        }
    }
    return std::make_shared<SimBootloader>(serial, script);
}

}  // namespace

core::Result<std::vector<std::shared_ptr<SimDevice>>> parseSimDevices(std::string_view description) {
    std::vector<std::shared_ptr<SimDevice>> devices;
    // Without this check split would return one empty entry, which parseDevice refuses; an empty
    // description means a bus without devices. A trailing comma is still an error.
    if (description.empty()) return devices;
    for (auto entry : split(description, ',')) {
        auto device = parseDevice(entry);
        if (!device)
            return logg::logAndReturnErrorFmt(LOGG_HERE, std::make_error_code(std::errc::invalid_argument),
                                              "Bad simulated device description: '{}'", entry);
        devices.push_back(std::move(device));
    }
    return devices;
}

core::Result<std::shared_ptr<SimBus>> makeSimBus(std::string_view description) {
    auto devices = parseSimDevices(description);
    if (!devices) return devices.error();
    auto bus = SimBus::create();
    // Devices are plugged in the order written. The pointers are moved out, so the count logged
    // below is taken from the bus.
    for (auto& device : *devices) bus->plug(std::move(device));
    logg::logInfo("USB: simulated bus with {} device(s)", bus->devices().size());
    return bus;
}

}  // namespace sim::usb
