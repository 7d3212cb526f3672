// Test equipment: a client process of the service's streams. It subscribes,
// with its own process ID, to the wand-state stream and to the sensor-data
// stream of one pair of glasses, and writes every message it receives to a file
// as a record {u8 stream (1 wand, 2 sensor data); i64 steady-clock time of
// receipt in ns; u32 size; the bytes}.
//
//   ctl_stream_subscriber PIPE SERIAL OUT MILLISECONDS [wand] [sdr] [stall|hoard] [pause=MS] [misgive]
//
// "sdr" also asks for stream switch 0; "stall" subscribes and then reads
// nothing until the time is up; "hoard" does the same and then takes in what
// the service kept for it, and whatever else still fits, giving nothing back;
// "pause=MS" reads nothing for MS ms after subscribing, then reads as usual. It reads as a client that knows only the
// stream's packets would: each DataAvailable copied, then given back with its
// DataConsumed, one at a time; "misgive" follows each give-back with a wrong
// one, in turn the same again, one past it and one at a made-up position.
// "subscribed" on standard output tells the parent that the subscriptions
// stand. Exit 0 when all went as asked.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hmd/sensors/recording/stream_config.h"
#include "host/proto/packet_header.h"
#include "host/proto/proto.h"
#include "host/proto/request_ids.h"
#include "utils/pipe/linux/testing/peer.h"
#include "utils/pipe/pipe.h"

namespace {

using namespace std::chrono_literals;
using utils::pipe::Pipe;
using utils::pipe::peer::ShmClient;
namespace proto = host::proto;

std::string errorReplyText(std::uint64_t code) {
    switch (static_cast<proto::ErrorReplyCode>(code)) {
    case proto::ErrorReplyCode::ClientProtocolIncompatible: return "protocol incompatible";
    case proto::ErrorReplyCode::InvalidPacketHeader: return "invalid packet header";
    case proto::ErrorReplyCode::RequestIdUnknown: return "request ID unknown";
    case proto::ErrorReplyCode::DeviceNotFound: return "device not found";
    }
    return "error reply " + std::to_string(code);
}

// Says on standard error why the subscription failed, so that a parent's
// report of the exit status carries the service's answer.
std::optional<ShmClient> subscribe(Pipe& connection, std::uint16_t id, const std::string& serial) {
    const char* stream = id == proto::kSubscribeWandStream ? "wand" : "sensor-data";
    auto failed = [&](const std::string& why) -> std::optional<ShmClient> {
        std::fprintf(stderr, "%s subscription for %s failed: %s\n", stream, serial.c_str(), why.c_str());
        return std::nullopt;
    };
    proto::GenericSubscribe0Packet packet;
    proto::setText(packet.serial, serial);
    packet.processId = static_cast<std::uint64_t>(::getpid());
    std::uint8_t payload[64];
    auto n = proto::encodeRecord(std::span(payload), packet);
    if (!n) return failed("request not encoded: " + n.error().message());
    const auto message = proto::requestMessage(id, {payload, *n});
    if (auto written = connection.write(message.data(), message.size(), 5000ms); !written)
        return failed("request not sent: " + written.error().message());
    std::uint8_t reply[64];
    auto received = connection.readWithHandles(reply, sizeof reply, 15000ms);
    if (!received) return failed("no reply: " + received.error().message());
    if (received->size < proto::PacketHeader::kSize) return failed(std::to_string(received->size) + "-byte reply");
    if (proto::decodeHeader(reply).flags & proto::PacketHeader::kErrorFlag) {
        if (received->size < proto::kErrorReplySize) return failed("short error reply");
        return failed(errorReplyText(proto::decodeErrorReplyCode(reply)));
    }
    proto::GenericSubscribeReply0Packet decoded;
    if (!proto::decodeRecord(std::span<const std::uint8_t>(reply + proto::PacketHeader::kSize,
                                                           received->size - proto::PacketHeader::kSize),
                             decoded))
        return failed("reply not decoded");
    if (decoded.status != 0) return failed("status " + std::to_string(decoded.status));
    if (received->handles.size() != 1)
        return failed(std::to_string(received->handles.size()) + " handles with the reply");
    auto client = ShmClient::open(std::move(received->handles[0]), 5000ms);
    if (!client) return failed("stream not opened: " + client.error().message());
    return std::move(*client);
}

bool askForSwitchZero(Pipe& connection) {
    flatbuffers::FlatBufferBuilder builder;
    hmd::sensors::recording::StreamConfig config;
    config.enables[0] = 1;
    builder.Finish(hmd::sensors::recording::buildStreamConfig(builder, config));
    const auto message = proto::requestMessage(proto::kSetStreamConfig, {builder.GetBufferPointer(), builder.GetSize()});
    std::uint8_t reply[64];
    auto n = connection.transact(message.data(), message.size(), reply, sizeof reply, 15000ms);
    return n && *n == proto::PacketHeader::kSize + 2 && reply[proto::PacketHeader::kSize] == 0;
}

std::int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) return 2;
    const std::string pipeName = argv[1], serial = argv[2];
    const auto duration = std::chrono::milliseconds(std::stol(argv[4]));
    bool wand = false, sdr = false, stall = false, hoard = false, misgive = false;
    std::chrono::milliseconds pause{0};
    for (int i = 5; i < argc; ++i) {
        const std::string option = argv[i];
        wand = wand || option == "wand";
        sdr = sdr || option == "sdr";
        stall = stall || option == "stall";
        hoard = hoard || option == "hoard";
        misgive = misgive || option == "misgive";
        if (option.rfind("pause=", 0) == 0) pause = std::chrono::milliseconds(std::stol(option.substr(6)));
    }
    std::FILE* out = std::fopen(argv[3], "wb");
    if (!out) return 3;
    std::optional<std::unique_ptr<Pipe>> connection;
    for (int attempt = 0; attempt < 500 && !connection; ++attempt) {
        if (auto c = Pipe::connect(pipeName)) {
            connection = std::move(*c);
        } else {
            std::this_thread::sleep_for(10ms);
        }
    }
    if (!connection) {
        std::fprintf(stderr, "no connection to %s\n", pipeName.c_str());
        return 4;
    }
    std::optional<ShmClient> streams[2];
    if (wand && !(streams[0] = subscribe(**connection, proto::kSubscribeWandStream, serial))) return 5;
    if (sdr && !(streams[1] = subscribe(**connection, proto::kSubscribeSensorData, serial))) return 6;
    if (sdr && !askForSwitchZero(**connection)) {
        std::fprintf(stderr, "stream switch 0 refused\n");
        return 7;
    }
    std::printf("subscribed\n");
    std::fflush(stdout);

    const auto end = std::chrono::steady_clock::now() + duration;
    const auto record = [&](int k, const ShmClient::Message& message) {
        const std::uint8_t kind = static_cast<std::uint8_t>(k + 1);
        const std::int64_t at = steadyNs();
        const auto size = static_cast<std::uint32_t>(message.bytes.size());
        std::fwrite(&kind, 1, 1, out);
        std::fwrite(&at, sizeof at, 1, out);
        std::fwrite(&size, sizeof size, 1, out);
        std::fwrite(message.bytes.data(), 1, size, out);
    };
    if (stall || hoard) {
        std::this_thread::sleep_until(end);
        if (!hoard) return std::fclose(out) == 0 ? 0 : 9;
        // Nothing given back: once its ring is full, nothing more comes.
        for (int k = 0; k < 2; ++k) {
            if (!streams[k]) continue;
            while (auto message = streams[k]->receive(std::chrono::milliseconds(500), false)) record(k, *message);
        }
        return std::fclose(out) == 0 ? 0 : 9;
    }
    std::this_thread::sleep_for(pause);
    std::size_t misgiven = 0;
    while (std::chrono::steady_clock::now() < end) {
        pollfd fds[2];
        int kinds[2];
        nfds_t count = 0;
        for (int k = 0; k < 2; ++k) {
            if (!streams[k]) continue;
            fds[count] = {streams[k]->controlHandle(), POLLIN, 0};
            kinds[count++] = k;
        }
        if (::poll(fds, count, 20) <= 0) continue;
        for (nfds_t i = 0; i < count; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            // Everything that is there, before the next wait.
            for (;;) {
                auto message = streams[kinds[i]]->receive(std::chrono::milliseconds(0));
                if (!message) {
                    if (message.error() == utils::pipe::Error::Disconnected) return 8;
                    break;
                }
                record(kinds[i], *message);
                if (!misgive) continue;
                const std::uint32_t size = static_cast<std::uint32_t>(message->bytes.size());
                const utils::pipe::ShmControlPacket wrong[] = {
                    {utils::pipe::ShmPacketType::DataConsumed, message->offset, size},
                    {utils::pipe::ShmPacketType::DataConsumed, message->offset + size, size},
                    {utils::pipe::ShmPacketType::DataConsumed, 0xfffffff0u, 0x40}};
                if (!streams[kinds[i]]->sendPacket(wrong[misgiven++ % 3])) return 10;
            }
        }
    }
    return std::fclose(out) == 0 ? 0 : 9;
}
