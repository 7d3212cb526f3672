// Arbitrary bytes as a control packet from a stream subscriber: the decoder
// takes exactly the wire fields or refuses, and what it takes encodes back to
// the same bytes.
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "logg/log.h"
#include "utils/fuzz_seeds.h"
#include "utils/pipe/shm_control_packet.h"

namespace {

using utils::pipe::ShmControlPacket;
using utils::pipe::ShmPacketType;

// Drops log output, since decode logs an error for each input that is too short.
class Silent final : public logg::LogHandler {
public:
    void log(std::uint32_t, const char*, std::size_t) override {}
};

std::vector<std::uint8_t> encoded(const ShmControlPacket& packet) {
    std::vector<std::uint8_t> bytes(utils::pipe::kShmControlPacketSize);
    (void)ShmControlPacket::encode(packet, bytes.data(), bytes.size());
    return bytes;
}

}  // namespace

// One seed for each packet type. The DataConsumed record ends exactly at the Config seed's write
// capacity: 0x3fffad + 83 = 0x400000.
std::vector<std::vector<std::uint8_t>> utils::fuzzSeeds() {
    ShmControlPacket config{ShmPacketType::Config, 0x400000, 0, 0, 0};
    config.setHandle(7);
    return {encoded(config), encoded({ShmPacketType::Shutdown}), encoded({ShmPacketType::DataAvailable, 0x10, 83}),
            encoded({ShmPacketType::DataConsumed, 0x3fffad, 83})};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Silent silent;
    // A static initialiser runs once per process, so the handler is in place before the first
    // decode and isn't set again for later inputs.
    static const bool installed = (logg::setLogger(logg::unowned(silent)), true);
    (void)installed;
    auto packet = ShmControlPacket::decode(data, size);
    if (size < utils::pipe::kShmControlPacketSize) {
        if (packet) __builtin_trap();
        return 0;
    }
    // From 17 bytes on, decoding must succeed whatever the type byte holds.
    if (!packet) __builtin_trap();
    std::array<std::uint8_t, utils::pipe::kShmControlPacketSize> again{};
    auto length = ShmControlPacket::encode(*packet, again.data(), again.size());
    // Compares only the first 17 bytes, because decode ignores what follows them in a longer
    // input.
    if (!length || *length != again.size() || std::memcmp(again.data(), data, again.size()) != 0) __builtin_trap();
    return 0;
}
