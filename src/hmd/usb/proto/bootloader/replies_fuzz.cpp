// The bootloader's version and status replies as the boot flow decodes them.
// The first byte picks the reply; one that decodes must encode back to the
// bytes it came from.
#include <cstdint>
#include <cstring>
#include <vector>

#include "hmd/usb/proto/bootloader/proto.h"
#include "utils/fuzz_seeds.h"

namespace {

namespace proto = hmd::usb::proto::bootloader;
using Input = std::vector<std::uint8_t>;

// Builds an input in the layout the fuzz entry point reads: one selector byte, then exactly one
// encoded record, so the capacity check in encode always passes.
template <typename R>
Input seed(std::uint8_t reply, const R& record) {
    Input out(1 + proto::kWireSize<R>);
    out[0] = reply;
    (void)proto::encode(record, out.data() + 1, out.size() - 1);
    return out;
}

template <typename R>
void roundTrip(const std::uint8_t* bytes, std::size_t size) {
    const auto decoded = proto::decode<R>(bytes, size);
    if (!decoded) {
        // Too few bytes is the one acceptable reason to fail, since any bit pattern is a valid
        // integer field; a rejected full-length record is a trap.
        if (size >= proto::kWireSize<R>) __builtin_trap();
        return;
    }
    std::uint8_t again[proto::kWireSize<R>];
    const auto n = proto::encode(*decoded, again, sizeof again);
    // Compares the record's bytes alone, because decode ignores whatever follows them in the
    // input.
    if (!n || *n != sizeof again || std::memcmp(again, bytes, sizeof again) != 0) __builtin_trap();
}

}  // namespace

std::vector<std::vector<std::uint8_t>> utils::fuzzSeeds() {
    return {seed(0, proto::GetBootloaderVersion0Packet{6, 2, 1, 0}),
            seed(1, proto::GetStatus0Packet{static_cast<std::uint64_t>(proto::BootloaderState::FirmwareInvalid), 0}),
            seed(1, proto::GetStatus0Packet{1, proto::kStatusUnsupportedUsbSpeed})};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // Parity maps every first byte to a reply: 0 and 6 pick the version, 1 and 7 the status.
    if (data[0] % 2 == 0) {
        roundTrip<proto::GetBootloaderVersion0Packet>(data + 1, size - 1);
        (void)proto::decodeGetBootloaderVersion0(data + 1, size - 1);
    } else {
        roundTrip<proto::GetStatus0Packet>(data + 1, size - 1);
        (void)proto::decodeGetStatus0(data + 1, size - 1);
    }
    return 0;
}
