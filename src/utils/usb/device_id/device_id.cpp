#include "utils/usb/device_id/device_id.h"

#include <charconv>
#include <regex>

#include "logg/log.h"
#include "utils/string/compare.h"

namespace usb {

namespace {

// Reads the hexadecimal digits at the start of a four-character group; false
// when the group does not start with one.
bool parseHexGroup(const std::string& group, std::uint16_t& out) {
    const char* end = group.data() + group.size();
    const auto [stop, ec] = std::from_chars(group.data(), end, out, 16);
    return ec == std::errc() && stop != group.data();
}

}  // namespace

bool operator<(const UsbDeviceId& a, const UsbDeviceId& b) noexcept {
    if (a.vid != b.vid) return a.vid < b.vid;
    if (a.pid != b.pid) return a.pid < b.pid;
    return utils::string::caseInsensitiveCompare(a.serial, b.serial) < 0;
}

core::Result<UsbDeviceId> parseOsPath(std::string path) {
    // The greedy ".*" before the last "#" makes the serial the text between the
    // last two "#" after the product ID.
    static const std::regex pattern(".*USB[^#]*#VID_(....)&PID_(....).*#([^#]*)#",
                                    std::regex::ECMAScript | std::regex::icase);
    std::smatch match;
    UsbDeviceId id;
    if (!std::regex_search(path, match, pattern) || !parseHexGroup(match[1].str(), id.vid) ||
        !parseHexGroup(match[2].str(), id.pid)) {
        return logg::logAndReturnErrorFmt(LOGG_HERE, std::make_error_code(std::errc::invalid_argument),
                                          "Failed to parse os path : '{}'", path);
    }
    id.serial = match[3].str();
    id.path = std::move(path);
    return id;
}

DeviceKind deviceKind(const UsbDeviceId& id) noexcept {
    if (id.vid == 0x03E7 && id.pid == 0x2485) return DeviceKind::MovidiusBootloader;
    if (id.vid == 0xD7A3 && id.pid == 0x424C) return DeviceKind::HmdBootloader;
    if (id.vid == 0xD7A3 && id.pid == 0x9200) return DeviceKind::Hmd;
    return DeviceKind::Unknown;
}

}  // namespace usb
