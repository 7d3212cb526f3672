// Feeds arbitrary bytes to every record decoder of the host protocol; whatever
// decodes must encode again to the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "host/proto/proto.h"
#include "logg/log_capture.h"
#include "utils/fuzz_seeds.h"

namespace {

// Input that does not decode is fine and ends the run quietly. Once it has decoded, a failed
// encode, a wrong length or a differing byte aborts, which the fuzzer reports as a crash. Only the
// record's own bytes are compared, so bytes behind it do not matter; the three-iterator std::equal
// relies on a successful decode meaning that the input is at least as long as the record.
template <typename R>
void roundTrip(host::proto::Payload input) {
    R record{};
    if (!host::proto::decodeRecord(input, record)) return;
    std::vector<std::uint8_t> out(host::proto::kWireSize<R>);
    auto written = host::proto::encodeRecord(host::proto::Area(out), record);
    if (!written || *written != out.size() || !std::equal(out.begin(), out.end(), input.begin())) std::abort();
}

// Needs its own function because the size is known only after decoding: the buffer holds the fixed
// part plus the data found. Bytes after the declared length are not compared.
void binaryChunk(host::proto::Payload input) {
    host::proto::BinaryData0Packet chunk;
    if (!host::proto::decodeBinaryData0Packet(input, chunk)) return;
    std::vector<std::uint8_t> out(host::proto::BinaryData0Packet::kFixedSize + chunk.data.size());
    auto written = host::proto::encodeBinaryData0Packet(out, chunk);
    if (!written || *written != out.size() || !std::equal(out.begin(), out.end(), input.begin())) std::abort();
}

using Input = std::vector<std::uint8_t>;

// Builds an input in the form the fuzz entry point expects: the selector byte, then the encoded
// record. The selector must match the case for R, or the seed reaches another decoder. For
// Void0Packet the result is the selector alone.
template <typename R>
Input recordSeed(std::uint8_t selector, const R& record) {
    Input seed(1 + host::proto::kWireSize<R>);
    seed[0] = selector;
    (void)host::proto::encodeRecord(host::proto::Area(seed).subspan(1), record);
    return seed;
}

}  // namespace

// Gives the fuzzer one well-formed input for each selector from 0 to 17, so that it starts behind
// the length checks.
std::vector<std::vector<std::uint8_t>> utils::fuzzSeeds() {
    using namespace host::proto;
    std::vector<Input> seeds;
    seeds.push_back(recordSeed(0, SimpleData0Packet{7}));
    seeds.push_back(recordSeed(1, Void0Packet{}));
    GenericSerial0Packet serial;
    setText(serial.serial, "QV000001");
    seeds.push_back(recordSeed(2, serial));
    GenericSubscribe0Packet subscribe;
    setText(subscribe.serial, "QV000001");
    subscribe.processId = 4242;
    seeds.push_back(recordSeed(3, subscribe));
    seeds.push_back(recordSeed(4, GenericSubscribeReply0Packet{0, 9}));
    seeds.push_back(recordSeed(5, BinaryDataHeader0Packet{3, 0x12345678}));
    BinaryData0Packet chunk{BinaryData0Packet::FlagFirstPacket | BinaryData0Packet::FlagLastPacket, {1, 2, 3}};
    // Filled with 6 throughout, which leaves the selector in front once the encoder has
    // overwritten the rest: 6, 3, 3, 0, 0, 0, 1, 2, 3.
    Input chunkSeed(1 + BinaryData0Packet::kFixedSize + chunk.data.size(), 6);
    (void)encodeBinaryData0Packet(Area(chunkSeed).subspan(1), chunk);
    seeds.push_back(chunkSeed);
    seeds.push_back(recordSeed(7, BootConfig0Packet{BootConfigFlags::UseUploadedBinary, 3, 0x12345678, 1, 2, 3}));
    Setting0Packet setting;
    setText(setting.key, "seed.key");
    setting.type = static_cast<std::uint8_t>(SettingType::String);
    setText(setting.stringValue, "value");
    seeds.push_back(recordSeed(8, setting));
    GetConnectedDevices0Packet devices;
    devices.count = 1;
    setText(devices.devices[0].id, "QV000001");
    seeds.push_back(recordSeed(9, devices));
    GetBootloaderStatus0Packet statuses;
    statuses.count = 1;
    seeds.push_back(recordSeed(10, statuses));
    seeds.push_back(recordSeed(11, WandPairingReply0Packet{static_cast<std::uint8_t>(WandPairingStatus::Started), {'1', '2', '3'}}));
    WandDescriptions0Packet wands0;
    wands0.count = 2;
    seeds.push_back(recordSeed(12, wands0));
    WandDescriptions1Packet wands1;
    wands1.count = 2;
    wands1.wands[1].imuChip = 2;
    seeds.push_back(recordSeed(13, wands1));
    seeds.push_back(recordSeed(14, WandFlash0Packet{{}, 1, 1}));
    HmdLockRequest0Packet lock;
    setText(lock.serial, "QV000001");
    setText(lock.name, "seed");
    seeds.push_back(recordSeed(15, lock));
    seeds.push_back(recordSeed(16, HmdLockResult0Packet{0, {}, 5}));
    WandStateStream0Packet state;
    state.sequence = 3;
    state.orientation.w = 1.0f;
    seeds.push_back(recordSeed(17, state));
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Static, so it is set up on the first call and stays for the later ones; refused decodes
    // would otherwise log an error each.
    static logg::testing::LogSilence silence;

    using namespace host::proto;
    // The first byte picks the record, so that each one sees the whole range of
    // lengths; the rest is the payload.
    if (size == 0) return 0;
    // A single byte gives an empty payload, which Void0Packet needs and the other decoders must
    // refuse.
    const Payload input(data + 1, size - 1);
    // Values of 18 and above wrap around, so 24 picks case 6. A new record needs a larger divisor,
    // a case of its own and a seed with the same number; the default branch stands for 17.
    switch (data[0] % 18) {
    case 0: roundTrip<SimpleData0Packet>(input); break;
    case 1: roundTrip<Void0Packet>(input); break;
    case 2: roundTrip<GenericSerial0Packet>(input); break;
    case 3: roundTrip<GenericSubscribe0Packet>(input); break;
    case 4: roundTrip<GenericSubscribeReply0Packet>(input); break;
    case 5: roundTrip<BinaryDataHeader0Packet>(input); break;
    case 6: binaryChunk(input); break;
    case 7: roundTrip<BootConfig0Packet>(input); break;
    case 8: roundTrip<Setting0Packet>(input); break;
    case 9: roundTrip<GetConnectedDevices0Packet>(input); break;
    case 10: roundTrip<GetBootloaderStatus0Packet>(input); break;
    case 11: roundTrip<WandPairingReply0Packet>(input); break;
    case 12: roundTrip<WandDescriptions0Packet>(input); break;
    case 13: roundTrip<WandDescriptions1Packet>(input); break;
    case 14: roundTrip<WandFlash0Packet>(input); break;
    case 15: roundTrip<HmdLockRequest0Packet>(input); break;
    case 16: roundTrip<HmdLockResult0Packet>(input); break;
    default: roundTrip<WandStateStream0Packet>(input); break;
    }
    return 0;
}
