// A string descriptor as a device returns it, decoded and turned into the
// UTF-8 serial the service keys glasses by, whatever units it holds (unpaired
// surrogates included).
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "logg/log.h"
#include "utils/fuzz_seeds.h"
#include "utils/string/text_conversion.h"
#include "utils/usb/serial.h"

namespace {

class Silent final : public logg::LogHandler {
public:
    void log(std::uint32_t, const char*, std::size_t) override {}
};

// A descriptor as a device sends one: bLength, the string type, UTF-16LE units.
std::vector<std::uint8_t> descriptor(std::u16string_view text) {
    std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(2 + 2 * text.size()), usb::kDescriptorTypeString};
    for (const char16_t unit : text) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xff));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return bytes;
}

}  // namespace

std::vector<std::vector<std::uint8_t>> utils::fuzzSeeds() {
    return {descriptor(u"QV000001"), descriptor(u""), descriptor(u"\u00e9\u6f22\xd83d\xde00"),
            descriptor(u"\xd800-lone")};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Silent silent;
    logg::setLogger(logg::unowned(silent));
    const auto text = usb::decodeStringDescriptor({data, size});
    if (!text) return 0;
    // bLength bounds the text, and so does what was read.
    if (!text->empty() && text->size() * 2 + 2 > std::min<std::size_t>(data[0], size)) __builtin_trap();
    const std::string serial = utils::string::toUtf8(*text);
    if (serial.size() > text->size() * 3) __builtin_trap();
    if (usb::sanitizeSerial(serial).size() != serial.size()) __builtin_trap();
    return 0;
}
