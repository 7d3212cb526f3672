// Device paths as the device monitor hands them on: any text parses or is
// refused, and a path that parses keeps its serial inside it.
#include <cstdint>
#include <string>
#include <vector>

#include "logg/log.h"
#include "utils/fuzz_seeds.h"
#include "utils/usb/device_id/device_id.h"

namespace {

class Silent final : public logg::LogHandler {
public:
    void log(std::uint32_t, const char*, std::size_t) override {}
};

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

std::vector<std::vector<std::uint8_t>> utils::fuzzSeeds() {
    return {bytes("\\\\?\\USB#VID_D7A3&PID_9200#QV000001#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"),
            bytes("\\\\?\\usb#vid_03e7&pid_2485#1-3#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"),
            bytes("\\\\?\\USB#VID_D7A3&PID_424C#QV0002#")};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Silent silent;
    logg::setLogger(logg::unowned(silent));
    const std::string path(reinterpret_cast<const char*>(data), size);
    const auto id = usb::parseOsPath(path);
    if (!id) return 0;
    if (id->path != path || id->serial.find('#') != std::string::npos) __builtin_trap();
    if (path.find("#" + id->serial + "#") == std::string::npos) __builtin_trap();
    (void)usb::deviceKind(*id);
    return 0;
}
