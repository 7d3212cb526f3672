/*
 * Parses the description in three levels, split at ',' into entries, at ':' into fields and at '.'
 * into version numbers. Each helper reports failure by false or an empty optional, and
 * parseDescription alone turns that into a logged error naming the entry. One bad entry fails the
 * whole description, so values half written by a failed helper never reach the caller.
 */
#include "sim/world/description.h"

#include <charconv>

#include "hmd/usb/proto/bootloader/proto.h"
#include "logg/log.h"
#include "utils/usb/serial.h"

namespace sim::world {
namespace {

// Keeps empty parts: "glasses:A," gives "glasses:A" and "", and the empty entry is then refused as
// an unknown kind. Empty text gives one empty part, so the result has at least one element. The
// parts are views into the text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// The whole text must be the number: "2x" stops before the end, and a value too large for T sets
// an error. An unsigned T also refuses a minus sign.
template <typename T>
bool parseNumber(std::string_view text, T& value) {
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end && !text.empty();
}

bool parseVersion(std::string_view text, std::array<std::uint16_t, 4>& version) {
    const auto parts = split(text, '.');
    if (parts.size() != 3) return false;
    for (std::size_t i = 0; i < 3; ++i)
        if (!parseNumber(parts[i], version[i])) return false;
    // Descriptions give three numbers, the array holds four: "5.1.0" becomes 5, 1, 0, 0.
    version[3] = 0;
    return true;
}

bool parseGlassesOption(std::string_view option, GlassesOptions& glasses) {
    if (option == "pairable") {
        glasses.pairable = true;
        return true;
    }
    if (option.starts_with("firmware=")) {
        // Parsed into a local first, so the firmware version changes only when all three numbers
        // are good.
        std::array<std::uint16_t, 4> version{};
        if (!parseVersion(option.substr(9), version)) return false;
        glasses.firmware = {version[0], version[1], version[2]};
        return true;
    }
    if (!option.starts_with("wands=")) return false;
    // The number is stored before its range is checked; on false, parseEntry drops the whole spec.
    return parseNumber(option.substr(6), glasses.wands) && glasses.wands >= 0 && glasses.wands <= kMaxWands;
}

bool parseBootloaderOption(std::string_view option, DeviceSpec& spec) {
    if (option == "invalid") {
        spec.bootloader.acceptImage = false;
    } else if (option == "slow") {
        spec.bootloader.status = hmd::usb::proto::bootloader::kStatusUnsupportedUsbSpeed;
    } else if (option == "error") {
        spec.bootloader.state = static_cast<std::uint64_t>(hmd::usb::proto::bootloader::BootloaderState::Error);
    } else if (option.starts_with("start=")) {
        std::int64_t ms = 0;
        if (!parseNumber(option.substr(6), ms) || ms < 0) return false;
        spec.firmwareStartNs = ms * 1'000'000;
    } else if (option.starts_with("version=")) {
        return parseVersion(option.substr(8), spec.bootloader.version);
    } else {
        // What is not a bootloader option may be one of the glasses it boots into. The reverse
        // does not hold: "slow" on a glasses entry is refused.
        return parseGlassesOption(option, spec.glasses);
    }
    return true;
}

std::optional<DeviceSpec> parseEntry(std::string_view entry) {
    const auto fields = split(entry, ':');
    DeviceSpec spec;
    // split returns at least one part, so the first field exists even for an empty entry.
    const auto kind = fields[0];
    if (kind == "movidius") {
        if (fields.size() != 1) return std::nullopt;
        spec.kind = DeviceSpec::Kind::Movidius;
        return spec;
    }
    if (kind == "glasses") {
        spec.kind = DeviceSpec::Kind::Glasses;
    } else if (kind == "bootloader") {
        spec.kind = DeviceSpec::Kind::Bootloader;
    } else {
        return std::nullopt;
    }
    spec.serial = fields.size() > 1 ? std::string(fields[1]) : std::string();
    // Simulated serials end up in file names like real ones: only safe ones.
    if (spec.serial.empty() || ::usb::sanitizeSerial(spec.serial) != spec.serial) return std::nullopt;
    // Options apply in order, so of a repeated one, as in "wands=1:wands=2", the last counts.
    for (std::size_t i = 2; i < fields.size(); ++i) {
        const bool known = spec.kind == DeviceSpec::Kind::Bootloader ? parseBootloaderOption(fields[i], spec)
                                                                     : parseGlassesOption(fields[i], spec.glasses);
        if (!known) return std::nullopt;
    }
    return spec;
}

}  // namespace

core::Result<std::vector<DeviceSpec>> parseDescription(std::string_view description) {
    std::vector<DeviceSpec> specs;
    // Needed because split would give one empty entry, which is an error; an empty description
    // means no devices.
    if (description.empty()) return specs;
    for (auto entry : split(description, ',')) {
        auto spec = parseEntry(entry);
        if (!spec)
            return logg::logAndReturnErrorFmt(LOGG_HERE, std::make_error_code(std::errc::invalid_argument),
                                              "Bad simulated device description: '{}'", entry);
        specs.push_back(std::move(*spec));
    }
    return specs;
}

}  // namespace sim::world
