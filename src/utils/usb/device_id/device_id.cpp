#include "utils/usb/device_id/device_id.h"

#include <algorithm>
#include <charconv>
#include <string_view>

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
    // What the pattern ".*USB[^#]*#VID_(....)&PID_(....).*#([^#]*)#" (any
    // case, searched for) finds, without backtracking, which takes minutes
    // over a few thousand bytes. The IDs follow the first '#'
    // after the last "USB" for which the rest fits; the serial lies between
    // the last '#' that the text after the IDs reaches without a line break
    // (and that a later '#' follows) and the next '#'.
    const std::size_t n = path.size();
    constexpr std::size_t kNone = std::string::npos;
    const auto lineBreak = [](char c) { return c == '\n' || c == '\r'; };
    const auto at = [&](std::size_t i, std::string_view word) {
        if (i + word.size() > n) return false;
        for (std::size_t k = 0; k < word.size(); ++k) {
            char c = path[i + k];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (c != word[k]) return false;
        }
        return true;
    };
    const std::size_t lastHash = path.rfind('#');
    constexpr std::size_t kIds = 18;  // "#VID_xxxx&PID_xxxx"
    // The serial's opening '#' when the IDs follow the '#' at h: the last '#'
    // that the text after the IDs reaches without a line break, and not the
    // last '#' of all.
    const auto openingAfter = [&](std::size_t h) -> std::size_t {
        if (h == kNone || !at(h, "#VID_") || !at(h + 9, "&PID_") || h + kIds > n) return kNone;
        for (std::size_t k = 0; k < 4; ++k)
            if (lineBreak(path[h + 5 + k]) || lineBreak(path[h + 14 + k])) return kNone;
        const std::size_t reach = std::min(path.find_first_of("\r\n", h + kIds), n);
        std::size_t open = reach == n ? lastHash : path.rfind('#', reach - 1);
        if (open == lastHash && open != kNone) open = open == 0 ? kNone : path.rfind('#', open - 1);
        return open != kNone && open >= h + kIds ? open : kNone;
    };
    // The search takes the first line that holds a fit, and in it the last
    // "USB" that fits. Every "USB" before one '#' shares that '#'s fit.
    std::size_t nextHash = kNone, line = 0, fitHash = kNone, fitOpen = kNone;
    std::size_t bestIds = kNone, bestOpen = kNone, bestLine = kNone;
    for (std::size_t u = n; u-- > 0;) {
        if (path[u] == '#') nextHash = u;
        if (lineBreak(path[u])) ++line;
        if (line == bestLine || !at(u, "USB")) continue;
        if (nextHash != fitHash) {
            fitHash = nextHash;
            fitOpen = openingAfter(nextHash);
        }
        if (fitOpen == kNone) continue;
        bestIds = nextHash;
        bestOpen = fitOpen;
        bestLine = line;
    }
    if (bestIds != kNone) {
        const std::size_t close = path.find('#', bestOpen + 1);
        UsbDeviceId id;
        if (parseHexGroup(path.substr(bestIds + 5, 4), id.vid) && parseHexGroup(path.substr(bestIds + 14, 4), id.pid)) {
            id.serial = path.substr(bestOpen + 1, close - bestOpen - 1);
            id.path = std::move(path);
            return id;
        }
    }
    return logg::logAndReturnErrorFmt(LOGG_HERE, std::make_error_code(std::errc::invalid_argument),
                                      "Failed to parse os path : '{}'", path);
}

DeviceKind deviceKind(const UsbDeviceId& id) noexcept {
    if (id.vid == 0x03E7 && id.pid == 0x2485) return DeviceKind::MovidiusBootloader;
    if (id.vid == 0xD7A3 && id.pid == 0x424C) return DeviceKind::HmdBootloader;
    if (id.vid == 0xD7A3 && id.pid == 0x9200) return DeviceKind::Hmd;
    return DeviceKind::Unknown;
}

}  // namespace usb
