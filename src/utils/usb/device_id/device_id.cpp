#include "utils/usb/device_id/device_id.h"

#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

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
    // case, searched for) finds, in one pass over the path: backtracking
    // takes minutes over a few thousand bytes. The IDs follow the first '#'
    // after the last "USB" for which the rest fits; the serial lies between
    // the last '#' that the text after the IDs reaches without a line break
    // (and that a later '#' follows) and the next '#'.
    const std::size_t n = path.size();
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
    constexpr std::size_t kNone = std::string::npos;
    // For every position: the next '#' and the next line break at or after
    // it, and the last '#' before it.
    std::vector<std::size_t> nextHash(n + 1, kNone), nextBreak(n + 1, kNone), lastHashBefore(n + 1, kNone);
    for (std::size_t i = n; i-- > 0;) {
        nextHash[i] = path[i] == '#' ? i : nextHash[i + 1];
        nextBreak[i] = lineBreak(path[i]) ? i : nextBreak[i + 1];
    }
    for (std::size_t i = 0; i < n; ++i) lastHashBefore[i + 1] = path[i] == '#' ? i : lastHashBefore[i];
    const std::size_t lastHash = lastHashBefore[n];

    std::vector<std::size_t> lastBreakBefore(n + 1, kNone);
    for (std::size_t i = 0; i < n; ++i) lastBreakBefore[i + 1] = lineBreak(path[i]) ? i : lastBreakBefore[i];

    constexpr std::size_t kIds = 18;  // "#VID_xxxx&PID_xxxx"
    struct Fit {
        std::size_t ids;
        std::size_t open;
    };
    // The pattern's fit after "USB" at u, if any.
    const auto fit = [&](std::size_t u) -> std::optional<Fit> {
        if (!at(u, "USB")) return std::nullopt;
        const std::size_t h = nextHash[u];
        if (h == kNone || !at(h, "#VID_") || !at(h + 9, "&PID_") || h + kIds > n) return std::nullopt;
        if (nextBreak[h + 5] < h + 9 || nextBreak[h + 14] < h + kIds) return std::nullopt;
        // The serial's opening '#': reached from the IDs without a line break,
        // and not the last '#'.
        const std::size_t reach = nextBreak[h + kIds] == kNone ? n : nextBreak[h + kIds];
        std::size_t open = lastHashBefore[reach];
        if (open == lastHash && open != kNone) open = lastHashBefore[open];
        if (open == kNone || open < h + kIds) return std::nullopt;
        return Fit{h, open};
    };
    // The search takes the first line that holds a fit, and in it the last
    // "USB" that fits.
    std::optional<Fit> best;
    std::size_t bestLine = kNone;
    for (std::size_t u = n; u-- > 0;) {
        if (best && lastBreakBefore[u] == bestLine) continue;
        if (auto f = fit(u)) {
            best = f;
            bestLine = lastBreakBefore[u];
        }
    }
    if (best) {
        const std::size_t h = best->ids;
        const std::size_t close = nextHash[best->open + 1];
        UsbDeviceId id;
        if (parseHexGroup(path.substr(h + 5, 4), id.vid) && parseHexGroup(path.substr(h + 14, 4), id.pid)) {
            id.serial = path.substr(best->open + 1, close - best->open - 1);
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
