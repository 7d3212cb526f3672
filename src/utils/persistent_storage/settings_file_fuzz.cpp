// The settings file as the store loads it at start: any bytes decode without
// a fault, and what they give is written back by the encoder into a file that
// decodes whole to the same values.
#include <cstdint>
#include <vector>

#include "logg/log.h"
#include "utils/fuzz_seeds.h"
#include "utils/persistent_storage/settings_file.h"

namespace {

namespace storage = utils::persistent_storage;

class Silent final : public logg::LogHandler {
public:
    void log(std::uint32_t, const char*, std::size_t) override {}
};

}  // namespace

std::vector<std::vector<std::uint8_t>> utils::fuzzSeeds() {
    using storage::RegistryType;
    using storage::RegistryValue;
    const auto bytes = [](std::initializer_list<std::uint8_t> b) { return std::vector<std::uint8_t>(b); };
    const std::vector<RegistryValue> values = {
        {"ctl.enhanced_logging", RegistryType::Qword, bytes({1, 0, 0, 0, 0, 0, 0, 0})},
        {"hmd.params.ipd.default", RegistryType::Binary, bytes({0x8d, 0x97, 0x6e, 0x12, 0x83, 0x20, 0xb0, 0x3f})},
        {"wand.firmware.binary.*", RegistryType::String, bytes({'w', 'a', 'n', 'd', '.', 'b', 'i', 'n'})},
    };
    return {storage::settings_file::encode({}), storage::settings_file::encode(values)};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Silent silent;
    logg::setLogger(logg::unowned(silent));
    const auto decoded = storage::settings_file::decode({data, size}, "fuzz");
    const auto bytes = storage::settings_file::encode(decoded.values);
    const auto again = storage::settings_file::decode(bytes, "again");
    if (!again.intact || !(again.values == decoded.values)) __builtin_trap();
    return 0;
}
