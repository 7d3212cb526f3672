// Feeds arbitrary reply and broadcast messages to the client's reply handling:
// header checks, error replies and every reply record it decodes. Whatever
// decodes must encode again to the bytes after the header.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "host/proto/request_ids.h"
#include "logg/log_capture.h"
#include "ostrivel/client/reply.h"
#include "utils/fuzz_seeds.h"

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

using Input = std::vector<std::uint8_t>;

// The selector byte, then a reply header and the record.
template <typename Reply>
Input replySeed(std::uint8_t selector, std::uint16_t requestId, const Reply& record) {
    using namespace host::proto;
    Input seed(1 + PacketHeader::kSize + kWireSize<Reply>);
    seed[0] = selector;
    encodeHeader({kProtocolVersion, 0, 0, requestId}, seed.data() + 1);
    (void)encodeRecord(Area(seed).subspan(1 + PacketHeader::kSize), record);
    return seed;
}

}  // namespace

std::vector<std::vector<std::uint8_t>> utils::fuzzSeeds() {
    using namespace host::proto;
    std::vector<Input> seeds;
    seeds.push_back(replySeed(0, kSettingSet, SimpleData0Packet{0}));
    seeds.push_back(replySeed(1, kRequestShowUi, Void0Packet{}));
    Setting0Packet setting;
    setText(setting.key, "seed.key");
    setting.type = static_cast<std::uint8_t>(SettingType::Integer);
    setting.integerValue = 12;
    seeds.push_back(replySeed(2, kGetSetting, setting));
    HmdLockRequest0Packet lock;
    setText(lock.serial, "QV000001");
    seeds.push_back(replySeed(3, kQueryHmdLock, lock));
    GetConnectedDevices0Packet devices;
    devices.count = 2;
    seeds.push_back(replySeed(4, kGetConnectedDevices, devices));
    GetBootloaderStatus0Packet statuses;
    statuses.count = 1;
    seeds.push_back(replySeed(5, kGetBootloaderStatus, statuses));
    WandDescriptions1Packet wands;
    wands.count = 1;
    seeds.push_back(replySeed(6, kGetWands1, wands));
    seeds.push_back(replySeed(7, kBeginWandPairing, WandPairingReply0Packet{}));
    seeds.push_back(replySeed(8, kHmdLocksChanged, Void0Packet{}));
    // An error reply to a setting read.
    Input error(1 + kErrorReplySize, 2);
    encodeErrorReply(kGetSetting, ErrorReplyCode::RequestIdUnknown, error.data() + 1);
    seeds.push_back(error);
    return seeds;
}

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
