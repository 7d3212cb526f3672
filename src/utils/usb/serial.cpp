/*
 * Fetches a device's serial number over control transfers and converts it to UTF-8.
 * readSerialNumber takes the string's index from the device descriptor, reads that string
 * descriptor into a buffer that doubles until it fits, then decodes the UTF-16 units and converts
 * them. No state is kept between calls. Sanitizing is a separate step that readSerialNumber does
 * not apply, so its result may hold characters unfit for a file name.
 */
#include "utils/usb/serial.h"

#include <vector>

#include "logg/log.h"
#include "utils/byte_cursor.h"
#include "utils/string/text_conversion.h"

namespace usb {
namespace {

constexpr std::uint16_t kLanguageUsEnglish = 0x0409;
constexpr std::size_t kFirstSerialBuffer = 32;
// The length byte of a descriptor reaches at most 255, so doubling from 32 through 64 and 128 to
// 256 ends with room for any of them.
constexpr std::size_t kLargestSerialBuffer = 256;

core::Result<std::uint32_t> getDescriptor(DeviceConnection& device, std::uint8_t type, std::uint8_t index,
                                          std::uint16_t language, std::span<std::uint8_t> buffer) {
    // The value field packs the type into the high byte and the index into the low one: string
    // descriptor 2 gives 0x0302. The requested length is the buffer's size, so the transfer stays
    // within it.
    const ControlSetup setup{kRequestTypeStandardDeviceIn, kRequestGetDescriptor,
                             static_cast<std::uint16_t>(type << 8 | index), language,
                             static_cast<std::uint16_t>(buffer.size())};
    return device.control(setup, buffer.data());
}

}  // namespace

core::Result<std::u16string> decodeStringDescriptor(std::span<const std::uint8_t> buffer) {
    // Both the read of buffer[0] and subspan(2) below need these two bytes.
    if (buffer.size() < 2)
        return logg::logAndReturnError(LOGG_HERE, std::make_error_code(std::errc::not_enough_memory),
                                       "error decoding string descriptor");
    // The smaller of the two lengths bounds the text: a length byte of 18 in a 32-byte buffer
    // gives 18, hence 8 units after the header.
    const std::size_t length = std::min<std::size_t>(buffer[0], buffer.size());
    // A descriptor shorter than its own two-byte header carries no text; the
    // unit count would otherwise go negative.
    const std::size_t units = length < 2 ? 0 : length / 2 - 1;
    ByteReader reader(buffer.subspan(2));
    std::u16string text;
    text.reserve(units);
    for (std::size_t i = 0; i < units; ++i) {
        std::uint16_t unit = 0;
        if (auto ec = reader.readU16(unit))
            return logg::logAndReturnError(LOGG_HERE, ec, "error decoding string descriptor");
        text.push_back(static_cast<char16_t>(unit));
    }
    return text;
}

core::Result<std::string> readSerialNumber(DeviceConnection& device) {
    std::uint8_t deviceDescriptor[18] = {};
    auto read = getDescriptor(device, kDescriptorTypeDevice, 0, 0, deviceDescriptor);
    if (!read) return logg::logAndReturnError(LOGG_HERE, read.error(), "Failed to get USB device descriptor");
    // A short answer would leave byte 16 at its initial zero, which would pass for a device
    // without a serial.
    if (*read < sizeof deviceDescriptor)
        return logg::logAndReturnError(LOGG_HERE, std::make_error_code(std::errc::invalid_argument),
                                       "Failed to get USB device descriptor");
    const std::uint8_t serialIndex = deviceDescriptor[16];
    // Index 0 names the language table, not a string: the device has no serial.
    if (serialIndex == 0) return std::string();

    std::vector<std::uint8_t> buffer(kFirstSerialBuffer);
    while (true) {
        // Clears what the previous, smaller attempt left, so a transfer that moves no bytes leaves
        // a zero length byte and decodes as empty text.
        std::fill(buffer.begin(), buffer.end(), 0);
        auto got = getDescriptor(device, kDescriptorTypeString, serialIndex, kLanguageUsEnglish, buffer);
        if (!got) return logg::logAndReturnError(LOGG_HERE, got.error(), "Failed to get USB serial number");
        // A descriptor longer than the request is cut by the device; read it
        // again into a buffer that holds it whole.
        if (*got >= 1 && buffer[0] > buffer.size()) {
            if (buffer.size() * 2 > kLargestSerialBuffer)
                return logg::logAndReturnError(LOGG_HERE, std::make_error_code(std::errc::not_enough_memory),
                                               "Serial number is too long");
            buffer.resize(buffer.size() * 2);
            continue;
        }
        break;
    }
    auto text = decodeStringDescriptor(buffer);
    // decodeStringDescriptor has already logged this error.
    if (!text) return text.error();
    return utils::string::toUtf8(*text);
}

// Works on bytes, not characters, so the length never changes: a two-byte UTF-8 letter becomes two
// underscores.
std::string sanitizeSerial(std::string_view serial) {
    std::string safe(serial);
    for (auto& c : safe) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                             c == '_';
        if (!allowed) c = '_';
    }
    return safe;
}

}  // namespace usb
