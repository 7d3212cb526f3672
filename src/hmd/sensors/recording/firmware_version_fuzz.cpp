// The firmware-version reply of the glasses as the service reads it: the
// record's verification, then the version built from its strings, which must
// keep only identifiers that follow the semantic-versioning rules and compare
// equal to itself.
#include <cstdint>
#include <string>
#include <vector>

#include "hmd/sensors/recording/firmware_version.h"
#include "hmd/sensors/recording/records.h"
#include "utils/fuzz_seeds.h"

namespace {

namespace recording = hmd::sensors::recording;
namespace schema = hmd::sensors::recording::schema;
using Input = std::vector<std::uint8_t>;

// Builds a well-formed reply, so the seeds get past verification and the fuzzer starts from inputs
// that reach toVersion.
Input reply(std::uint8_t status, std::uint32_t major, std::uint32_t minor, std::uint32_t patch,
            const std::vector<std::string>& preRelease, const std::vector<std::string>& build) {
    flatbuffers::FlatBufferBuilder b;
    // FlatBuffers cannot nest construction, so the strings and vectors must be complete before the
    // table that refers to them is begun.
    const auto pre = b.CreateVectorOfStrings(preRelease);
    const auto meta = b.CreateVectorOfStrings(build);
    const auto version = schema::CreateFirmwareVersion(b, major, minor, patch, pre, meta);
    b.Finish(schema::CreateFirmwareVersionRecord(b, status, version));
    // Copies the bytes out because the builder frees its buffer on return.
    return Input(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

// States the character rule again, apart from the code under test, so a mistake there does not
// also hide here.
bool validIdentifier(const std::string& text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-')) return false;
    return true;
}

}  // namespace

// The third seed holds strings that toVersion has to drop, such as "01" and "x y", and the second
// has a build number with leading zeros, which it has to keep.
std::vector<std::vector<std::uint8_t>> utils::fuzzSeeds() {
    return {reply(0, 1, 0, 0, {}, {}), reply(0, 1, 2, 3, {"rc", "1"}, {"b7", "007"}),
            reply(0, 4, 5, 6, {"01", "x y", ""}, {"+", "build-9"}), reply(1, 0, 0, 0, {}, {})};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto* record = recording::verifiedRoot<schema::FirmwareVersionRecord>(data, size);
    // Input that does not verify is an expected outcome, not a finding.
    if (!record) return 0;
    (void)record->status();
    const auto version = recording::toVersion(record->version());
    // A trap ends the process, which the fuzzer reports as a crash together with the input.
    for (const auto* list : {&version.preRelease, &version.build})
        for (const auto& id : *list)
            if (!validIdentifier(id.text)) __builtin_trap();
    if (!(version == version)) __builtin_trap();
    if (version.toString().empty()) __builtin_trap();
    return 0;
}
