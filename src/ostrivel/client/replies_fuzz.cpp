// Feeds arbitrary reply and broadcast messages to the client's reply handling:
// header checks, error replies and every reply record it decodes. Whatever
// decodes must encode again to the bytes after the header.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "logg/log_capture.h"
#include "ostrivel/client/reply.h"

namespace {

template <typename Reply>
void reply(const std::uint8_t* message, std::size_t size) {
    Reply record{};
    if (!ostrivel::client::parseReply(message, size, record)) return;
    constexpr std::size_t header = host::proto::PacketHeader::kSize;
    std::vector<std::uint8_t> out(host::proto::kWireSize<Reply>);
    auto written = host::proto::encodeRecord(host::proto::Area(out), record);
    if (!written || size < header + out.size() || !std::equal(out.begin(), out.end(), message + header)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static logg::testing::LogSilence silence;

    using namespace host::proto;
    // The first byte picks the reply record and whether the message keeps the
    // version 0.1.0, so that most inputs reach the payload; the rest is the message.
    if (size == 0) return 0;
    std::vector<std::uint8_t> message(data + 1, data + size);
    if ((data[0] & 0x80) && message.size() >= 12) {
        std::fill(message.begin(), message.begin() + 12, 0);
        message[7] = 1;
    }
    switch (data[0] % 9) {
    case 0: reply<SimpleData0Packet>(message.data(), message.size()); break;
    case 1: reply<Void0Packet>(message.data(), message.size()); break;
    case 2: reply<Setting0Packet>(message.data(), message.size()); break;
    case 3: reply<HmdLockRequest0Packet>(message.data(), message.size()); break;
    case 4: reply<GetConnectedDevices0Packet>(message.data(), message.size()); break;
    case 5: reply<GetBootloaderStatus0Packet>(message.data(), message.size()); break;
    case 6: reply<WandDescriptions1Packet>(message.data(), message.size()); break;
    case 7: reply<WandPairingReply0Packet>(message.data(), message.size()); break;
    default: (void)ostrivel::client::checkBroadcastHeader(message.data(), message.size()); break;
    }
    return 0;
}
