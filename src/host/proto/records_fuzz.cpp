// Feeds arbitrary bytes to every record decoder of the host protocol; whatever
// decodes must encode again to the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "host/proto/proto.h"
#include "logg/log_capture.h"

namespace {

template <typename R>
void roundTrip(host::proto::Payload input) {
    R record{};
    if (!host::proto::decodeRecord(input, record)) return;
    std::vector<std::uint8_t> out(host::proto::kWireSize<R>);
    auto written = host::proto::encodeRecord(host::proto::Area(out), record);
    if (!written || *written != out.size() || !std::equal(out.begin(), out.end(), input.begin())) std::abort();
}

void binaryChunk(host::proto::Payload input) {
    host::proto::BinaryData0Packet chunk;
    if (!host::proto::decodeBinaryData0Packet(input, chunk)) return;
    std::vector<std::uint8_t> out(host::proto::BinaryData0Packet::kFixedSize + chunk.data.size());
    auto written = host::proto::encodeBinaryData0Packet(out, chunk);
    if (!written || *written != out.size() || !std::equal(out.begin(), out.end(), input.begin())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static logg::testing::LogSilence silence;

    using namespace host::proto;
    // The first byte picks the record, so that each one sees the whole range of
    // lengths; the rest is the payload.
    if (size == 0) return 0;
    const Payload input(data + 1, size - 1);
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
