// The replies of the glasses' control requests that the service decodes: the
// device time and the wand descriptions. The first byte picks the reply; a
// reply that decodes must come out of the glasses' own encoder unchanged.
#include <cstdint>
#include <algorithm>
#include <string_view>
#include <vector>

#include "hmd/usb/proto/ctl/proto.h"
#include "logg/log.h"
#include "sim/ctl/glasses_codec.h"
#include "utils/fuzz_seeds.h"

namespace {

namespace proto = hmd::usb::proto::ctl;
using Input = std::vector<std::uint8_t>;

// The values equal the remainders of the first byte modulo 2, which is how the entry point selects
// a reply.
enum Reply : std::uint8_t { DeviceTime = 0, WandDescriptions = 1 };

// Discards log messages, so that rejected inputs do not flood the fuzzer's output.
class Silent final : public logg::LogHandler {
public:
    void log(std::uint32_t, const char*, std::size_t) override {}
};

Input seed(Reply reply, const std::uint8_t* bytes, std::size_t size) {
    Input out(1 + size);
    out[0] = reply;
    std::copy_n(bytes, size, out.begin() + 1);
    return out;
}

proto::WandDescription wand(std::uint32_t session, std::uint8_t handle, std::string_view serial) {
    proto::WandDescription w;
    w.sessionId = session;
    w.handle = handle;
    w.major = 2;
    w.minor = 1;
    w.patch = 300;
    w.statusFlags = 5;
    w.pcbRevision = 3;
    w.imuChip = 1;
    w.hash.fill(0x5A);
    // Copies at most the width of the serial field, so a longer serial is cut; a shorter one
    // leaves the remaining elements as the record initialised them.
    std::copy_n(serial.begin(), std::min(serial.size(), w.serial.size()), w.serial.begin());
    return w;
}

}  // namespace

std::vector<std::vector<std::uint8_t>> utils::fuzzSeeds() {
    std::vector<Input> seeds;
    // One scratch buffer serves all the seeds; seed() copies the encoded bytes out before the next
    // encode overwrites them.
    std::uint8_t bytes[proto::kControlReplySize];
    if (auto n = sim::ctl::encodeGetDeviceTime0Reply(bytes, sizeof bytes, 123'456'789'000ull))
        seeds.push_back(seed(DeviceTime, bytes, *n));
    proto::GetWandDescriptions0Packet packet;
    // The packet is still empty here, giving a seed with no descriptions; the same packet then
    // gains two wands for the last seed.
    if (auto n = sim::ctl::encodeGetWandDescriptions0Reply(bytes, sizeof bytes, packet))
        seeds.push_back(seed(WandDescriptions, bytes, *n));
    packet.descriptions.push_back(wand(0x1111, 1, "WAND-1"));
    packet.descriptions.push_back(wand(0x2222, 2, "WAND-TWO-WITH-A-SERIAL-OF-32-CHR"));
    if (auto n = sim::ctl::encodeGetWandDescriptions0Reply(bytes, sizeof bytes, packet))
        seeds.push_back(seed(WandDescriptions, bytes, *n));
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Static because the logger is registered without ownership and has to outlive this call. It
    // is installed before any decoding starts.
    static Silent silent;
    logg::setLogger(logg::unowned(silent));
    if (size < 1) return 0;
    const std::uint8_t* reply = data + 1;
    const std::size_t length = size - 1;
    std::vector<std::uint8_t> again(proto::kControlReplySize + 64);
    if (data[0] % 2 == DeviceTime) {
        std::uint64_t ns = 0;
        // Rejecting malformed input is a normal outcome, so it ends the run without a trap.
        if (!proto::decodeGetDeviceTime0(reply, length, ns)) return 0;
        std::uint64_t back = 0;
        const auto n = sim::ctl::encodeGetDeviceTime0Reply(again.data(), again.size(), ns);
        // Compares decoded values, not bytes: the time read from the input must survive an encode
        // and a second decode.
        if (!n || !proto::decodeGetDeviceTime0(again.data(), *n, back) || back != ns) __builtin_trap();
        return 0;
    }
    proto::GetWandDescriptions0Packet packet;
    if (!proto::decodeGetWandDescriptions0(reply, length, packet)) return 0;
    // Whatever count the input claims, a successful decode may not yield more descriptions than
    // the protocol's limit.
    if (packet.descriptions.size() > proto::kMaxWandDescriptions) __builtin_trap();
    const auto n = sim::ctl::encodeGetWandDescriptions0Reply(again.data(), again.size(), packet);
    proto::GetWandDescriptions0Packet back;
    if (!n || !proto::decodeGetWandDescriptions0(again.data(), *n, back)) __builtin_trap();
    // The counts have to match before the loop, which indexes both lists with the same i.
    if (back.descriptions.size() != packet.descriptions.size()) __builtin_trap();
    for (std::size_t i = 0; i < back.descriptions.size(); ++i)
        if (!(back.descriptions[i] == packet.descriptions[i])) __builtin_trap();
    return 0;
}
