// Test equipment: a client that tries to take what the service holds for all
// its clients, run by the tests as another local user. It makes its attempt,
// writes what the service granted and refused to standard output as
// "name=value" lines followed by "ready", then holds everything it got until
// it is ended by a signal.
//
//   service_limits_client flood CONNECTIONS (of each kind)
//   service_limits_client streams SERIAL CONNECTIONS
//   service_limits_client locks COUNT
//   service_limits_client uploads CONNECTIONS
//   service_limits_client settings COUNT [SERIAL ACCESSIBILITY]
//     COUNT keys of its own, then ACCESSIBILITY accessibility keys of the
//     glasses SERIAL with made-up endings, every other one a session ID
//   service_limits_client served (whether each socket serves this user)
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/proto/packet_header.h"
#include "host/proto/proto.h"
#include "host/proto/request_ids.h"
#include "utils/pipe/pipe.h"

namespace {

using namespace std::chrono_literals;
using utils::pipe::Pipe;
namespace proto = host::proto;

// The outcome of one transact() call. The default value stands for a failed exchange, and its code
// is 0 as well, so 0 means success only together with received, or with a handle count as in
// streams().
struct Reply {
    bool received = false;
    bool error = false;            // an error reply; code holds its code
    std::uint64_t code = 0;        // the error reply's code, or the payload's first u16
    std::size_t payload = 0;       // bytes after the header
    std::size_t handles = 0;
};

template <typename Record>
std::vector<std::uint8_t> message(std::uint16_t id, const Record& record) {
    std::vector<std::uint8_t> payload(proto::kWireSize<Record>);
    // The buffer is sized from the record type, so a failed encoding is a mistake in this program
    // and not a result to report; it ends the run before "ready" is printed.
    if (!proto::encodeRecord(std::span(payload), record)) std::abort();
    return proto::requestMessage(id, payload);
}

// The descriptors the service sent, kept open: a subscription whose pipe's
// other end is closed is one the service drops.
std::vector<core::UniqueFd> kept;

// Sends one request and waits for one reply, so requests on a pipe never overlap. A failed write,
// a timeout or a packet shorter than the header returns the default Reply, and the caller decides
// how to count it.
Reply transact(Pipe& pipe, const std::vector<std::uint8_t>& request) {
    Reply reply;
    if (!pipe.write(request.data(), request.size(), 5000ms)) return reply;
    std::uint8_t buffer[16384];
    auto got = pipe.readWithHandles(buffer, sizeof buffer, 5000ms);
    if (!got || got->size < proto::PacketHeader::kSize) return reply;
    reply.received = true;
    reply.handles = got->handles.size();
    for (auto& handle : got->handles) kept.push_back(std::move(handle));
    reply.payload = got->size - proto::PacketHeader::kSize;
    if (proto::decodeHeader(buffer).flags & proto::PacketHeader::kErrorFlag) {
        reply.error = true;
        reply.code = proto::decodeErrorReplyCode(buffer);
    } else if (reply.payload >= 2) {
        // The result code is little-endian: bytes 0x34 0x12 give 0x1234. A payload of 0 or 1 bytes
        // leaves code at 0, so callers that must tell an empty reply from a zero code look at
        // payload too.
        reply.code = buffer[proto::PacketHeader::kSize] | buffer[proto::PacketHeader::kSize + 1] << 8;
    }
    return reply;
}

// Owns the connections after the function that opened them returns, so that what was granted on
// them stays taken until the process ends.
std::vector<std::unique_ptr<Pipe>> held;

// Retries for about two seconds (200 pauses of 10 ms), for modes that need a connection before
// they can measure anything. Giving up exits with status 2, so a caller waiting for "ready" sees
// the process end instead.
std::unique_ptr<Pipe> connect() {
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (auto pipe = Pipe::connect("QuorvaneUnicast")) return std::move(*pipe);
        std::this_thread::sleep_for(10ms);
    }
    std::fprintf(stderr, "cannot connect\n");
    std::exit(2);
}

void flood(int connections) {
    int connected = 0;
    for (int i = 0; i < connections; ++i) {
        // No retry as in connect(): a failed attempt is part of the result and shows as connected
        // being lower than the number asked for.
        auto pipe = Pipe::connect("QuorvaneUnicast");
        if (!pipe) continue;
        ++connected;
        held.push_back(std::move(*pipe));
    }
    // Each asks for the device list; those the service refused are closed.
    const auto request = proto::requestMessage(proto::kGetConnectedDevices);
    // Every request goes out before the first reply is read, so the connections compete for the
    // service at the same time. Write results are ignored because a refused connection shows up
    // below as a missing reply.
    for (auto& pipe : held) (void)pipe->write(request.data(), request.size(), 0ms);
    int replied = 0;
    std::uint8_t buffer[16384];
    // One deadline serves all connections, so silent ones cost five seconds together and not five
    // seconds each. Once it has passed, the remaining time is clamped to zero and later pipes are
    // still checked for a reply that has already arrived.
    const auto end = std::chrono::steady_clock::now() + 5s;
    for (auto& pipe : held) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (pipe->read(buffer, sizeof buffer, std::max(left, 0ms))) ++replied;
    }
    // As many broadcast connections: those the service refused are closed,
    // the others wait for broadcasts.
    std::vector<std::unique_ptr<Pipe>> listeners;
    for (int i = 0; i < connections; ++i) {
        if (auto pipe = Pipe::connect("QuorvaneBroadcast")) listeners.push_back(std::move(*pipe));
    }
    // Gives the service time to close the connections it refuses; checked at once, those would
    // still look open.
    std::this_thread::sleep_for(500ms);
    int listening = 0;
    for (auto& pipe : listeners) {
        auto n = pipe->read(buffer, sizeof buffer, 0ms);
        // With a zero timeout an idle open connection also returns an error, so only Disconnected
        // counts as refused. A broadcast that has already arrived proves the connection open as
        // well.
        if (n || n.error() != utils::pipe::Error::Disconnected) ++listening;
    }
    for (auto& pipe : listeners) held.push_back(std::move(pipe));
    std::printf("connected=%d\nreplied=%d\nlistening=%d\n", connected, replied, listening);
}

// Every spelling of the serial in upper and lower case, up to 64.
std::vector<std::string> spellings(const std::string& serial) {
    std::vector<std::string> out{serial};
    for (std::size_t i = 0; i < serial.size() && out.size() < 64; ++i) {
        const char c = serial[i];
        if (!std::isalpha(static_cast<unsigned char>(c))) continue;
        // n is fixed before the inner loop, so each letter doubles the spellings found so far and
        // no string appears twice. "A1b" gives A1b, a1b, then A1B, a1B; six letters reach the cap
        // of 64. Position i is still unchanged in all of them, so flipping the serial's own
        // character is right for each.
        const std::size_t n = out.size();
        for (std::size_t k = 0; k < n && out.size() < 64; ++k) {
            std::string other = out[k];
            other[i] = static_cast<char>(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c) : std::tolower(c));
            out.push_back(other);
        }
    }
    return out;
}

void streams(const std::string& serial, int connections) {
    int accepted = 0, refused = 0, notFound = 0, other = 0;
    // Sorts replies by their whole shape, not by code alone. An unknown serial comes as an error
    // reply, while a refusal is an ordinary reply carrying Overflow and no handle. A lost reply
    // also has code 0, but without a handle it is not counted as accepted.
    auto count = [&](const Reply& r) {
        if (r.error && r.code == static_cast<std::uint64_t>(proto::ErrorReplyCode::DeviceNotFound)) {
            ++notFound;
        } else if (!r.error && r.code == 0 && r.handles == 1) {
            ++accepted;
        } else if (!r.error && r.code == static_cast<std::uint64_t>(proto::ServiceErrorCodes::Overflow) &&
                   r.handles == 0) {
            ++refused;
        } else {
            ++other;
        }
    };
    for (int c = 0; c < connections; ++c) {
        auto pipe = connect();
        // Both stream kinds are asked for on each connection, with every spelling and then 50
        // unknown serials. A serial with six or more letters therefore makes 2 * (64 + 50) = 228
        // requests per connection.
        for (const auto id : {proto::kSubscribeWandStream, proto::kSubscribeSensorData}) {
            for (const auto& spelling : spellings(serial)) {
                proto::GenericSubscribe0Packet packet;
                proto::setText(packet.serial, spelling);
                packet.processId = static_cast<std::uint64_t>(::getpid());
                count(transact(*pipe, message(id, packet)));
            }
            // Made-up glasses.
            for (int i = 0; i < 50; ++i) {
                proto::GenericSubscribe0Packet packet;
                proto::setText(packet.serial, "NOSUCH" + std::to_string(i));
                packet.processId = static_cast<std::uint64_t>(::getpid());
                count(transact(*pipe, message(id, packet)));
            }
        }
        held.push_back(std::move(pipe));
    }
    std::printf("accepted=%d\nrefused=%d\nnotfound=%d\nother=%d\n", accepted, refused, notFound, other);
}

// Makes two requests for each made-up serial, one per lock kind, all on a single connection and
// under one process ID. The five counters add up to twice count.
void locks(int count) {
    auto pipe = connect();
    int reserved = 0, hmdRefused = 0, locked = 0, ctlRefused = 0, other = 0;
    for (int i = 0; i < count; ++i) {
        char serial[32];
        // Padding keeps the serials distinct and equally long up to 999999: i = 7 gives
        // MADEUP000007.
        std::snprintf(serial, sizeof serial, "MADEUP%06d", i);
        proto::HmdLockRequest0Packet hmd;
        proto::setText(hmd.serial, serial);
        hmd.processId = static_cast<std::uint64_t>(::getpid());
        const auto h = transact(*pipe, message(proto::kLockHmdInterface, hmd));
        // Success has its own code for this lock, unlike the one below, where success is 0.
        if (h.code == static_cast<std::uint64_t>(proto::ServiceErrorCodes::ReserveSuccess)) {
            ++reserved;
        } else if (h.code == static_cast<std::uint64_t>(proto::ServiceErrorCodes::Overflow)) {
            ++hmdRefused;
        } else {
            ++other;
        }
        proto::GenericSerial0Packet ctl;
        proto::setText(ctl.serial, serial);
        const auto c = transact(*pipe, message(proto::kLockCtlInterface, ctl));
        // A missing reply has code 0 too, so received must be checked before this counts as a
        // lock.
        if (c.received && !c.error && c.code == 0) {
            ++locked;
        } else if (c.code == static_cast<std::uint64_t>(proto::ServiceErrorCodes::Overflow)) {
            ++ctlRefused;
        } else {
            ++other;
        }
    }
    held.push_back(std::move(pipe));
    std::printf("reserved=%d\nhmdrefused=%d\nlocked=%d\nctlrefused=%d\nother=%d\n", reserved, hmdRefused, locked,
                ctlRefused, other);
}

void uploads(int connections) {
    int accepted = 0, refused = 0, other = 0;
    std::uint64_t sent = 0;
    // The largest data part for which header, fixed fields and data together fill exactly 16384
    // bytes.
    constexpr std::size_t kChunk = 16384 - proto::PacketHeader::kSize - proto::BinaryData0Packet::kFixedSize;
    for (int c = 0; c < connections; ++c) {
        auto pipe = connect();
        // Each connection tries both kinds of transfer, so it can hold two open uploads at once.
        for (const auto& [headerId, dataId] : {std::pair{proto::kWandBinaryHeader, proto::kWandBinaryData},
                                              std::pair{proto::kBootBinaryHeader, proto::kBootBinaryData}}) {
            const proto::BinaryDataHeader0Packet header{proto::kMaxTransferSize, 0};
            std::vector<std::uint8_t> payload(12);
            if (!proto::encodeBinaryDataHeader0Packet(payload, header)) std::abort();
            const auto r = transact(*pipe, proto::requestMessage(headerId, payload));
            // A refused upload is reported as Unavailable, not Overflow as in the other modes. It
            // is tested first because the general check below would put any nonzero code under
            // other.
            if (r.code == static_cast<std::uint64_t>(proto::ServiceErrorCodes::Unavailable)) {
                ++refused;
                continue;
            }
            if (!r.received || r.error || r.code != 0) {
                ++other;
                continue;
            }
            ++accepted;
            // All but the last chunk: the upload stays open, its memory held.
            for (std::uint64_t at = 0; at + kChunk < proto::kMaxTransferSize; at += kChunk) {
                proto::BinaryData0Packet chunk;
                chunk.flags = at == 0 ? proto::BinaryData0Packet::FlagFirstPacket : 0;
                chunk.data.assign(kChunk, static_cast<std::uint8_t>(at));
                std::vector<std::uint8_t> bytes(proto::BinaryData0Packet::kFixedSize + kChunk);
                if (!proto::encodeBinaryData0Packet(bytes, chunk)) std::abort();
                const auto d = transact(*pipe, proto::requestMessage(dataId, bytes));
                // A failed chunk ends this upload only. The upload stays counted under accepted,
                // so the three counters can add up to more than the number of uploads tried.
                if (!d.received || d.error || d.code != 0) {
                    ++other;
                    break;
                }
                sent += kChunk;
            }
        }
        held.push_back(std::move(pipe));
    }
    // The shift turns bytes into whole MiB, rounding down: 3000000 bytes print as 2.
    std::printf("accepted=%d\nrefused=%d\nother=%d\nmib=%llu\n", accepted, refused, other,
                static_cast<unsigned long long>(sent >> 20));
}

void settings(int count, const std::string& serial, int accessibility) {
    auto pipe = connect();
    int stored = 0, refused = 0, other = 0;
    // Stores one 200-character string under key. The caller picks the success counter, so the two
    // groups of keys are told apart, while refused and other are shared by both.
    const auto set = [&](const std::string& key, int& storedOnes) {
        proto::Setting0Packet setting;
        proto::setText(setting.key, key);
        setting.type = static_cast<std::uint8_t>(proto::SettingType::String);
        proto::setText(setting.stringValue, std::string(200, 'x'));
        const auto r = transact(*pipe, message(proto::kSettingSet, setting));
        // Success is a reply with no payload at all. Testing code alone would not do, since a
        // two-byte payload of zero also gives code 0.
        if (r.received && !r.error && r.payload == 0) {
            ++storedOnes;
        } else if (r.received && r.payload == 2 &&
                   r.code == static_cast<std::uint64_t>(proto::ServiceErrorCodes::Overflow)) {
            ++refused;
        } else {
            ++other;
        }
    };
    // New keys in every run.
    const std::string own = "spam." + std::to_string(::getpid()) + ".";
    // The client's own keys go first, so the accessibility keys are tried after the service has
    // already stored or refused these.
    for (int i = 0; i < count; ++i) set(own + std::to_string(i), stored);
    int accessibilityStored = 0;
    char ending[16];
    for (int i = 0; i < accessibility; ++i) {
        // Even i gives plain hexadecimal and odd i an 'x' with a decimal number: 0 gives "1000", 1
        // gives "x4097", 2 gives "1002". Starting at 0x1000 makes the hexadecimal endings at least
        // four digits long.
        std::snprintf(ending, sizeof ending, i % 2 ? "x%d" : "%x", 0x1000 + i);
        set("hmd.wand.accessibility." + serial + "." + ending, accessibilityStored);
    }
    held.push_back(std::move(pipe));
    std::printf("stored=%d\naccessibility=%d\nrefused=%d\nother=%d\n", stored, accessibilityStored, refused, other);
}

// One request on the unicast socket, and a broadcast connection that is still
// open a second later (or has heard a broadcast by then).
void served() {
    // connect() exits if it never gets through, so unicast=0 means that the connection was made
    // but the exchange failed or timed out.
    auto unicast = connect();
    const auto request = proto::requestMessage(proto::kGetConnectedDevices);
    std::uint8_t buffer[16384];
    const bool replied = unicast->write(request.data(), request.size(), 2000ms) &&
                         unicast->read(buffer, sizeof buffer, 2000ms).hasValue();
    // A single attempt: failing to connect is itself the answer and prints broadcast=0.
    auto listener = Pipe::connect("QuorvaneBroadcast");
    bool listening = false;
    if (listener) {
        auto heard = (*listener)->read(buffer, sizeof buffer, 1000ms);
        // Silence for the whole second ends in Timeout, which means the connection is still open;
        // another error counts as not served.
        listening = heard || heard.error() == utils::pipe::Error::Timeout;
        held.push_back(std::move(*listener));
    }
    held.push_back(std::move(unicast));
    std::printf("unicast=%d\nbroadcast=%d\n", replied ? 1 : 0, listening ? 1 : 0);
}

}  // namespace

// Runs one mode, then holds its connections. Wrong usage returns 2 without printing anything.
int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    // The one mode without a further argument, so it is matched before the argc check that the
    // others need.
    if (mode == "served") {
        served();
    } else if (argc < 3) {
        return 2;
    } else if (mode == "flood") {
        flood(std::atoi(argv[2]));
    } else if (mode == "streams" && argc >= 4) {
        streams(argv[2], std::atoi(argv[3]));
    } else if (mode == "locks") {
        locks(std::atoi(argv[2]));
    } else if (mode == "uploads") {
        uploads(std::atoi(argv[2]));
    } else if (mode == "settings") {
        // The serial and the accessibility count are taken only as a pair; a serial on its own is
        // ignored and no accessibility keys are sent.
        settings(std::atoi(argv[2]), argc >= 5 ? argv[3] : "", argc >= 5 ? std::atoi(argv[4]) : 0);
    } else {
        return 2;
    }
    std::printf("ready\n");
    // Standard output is fully buffered when it is not a terminal, and a fatal signal does not
    // flush it. Without this call a waiting test would see neither the counters nor "ready".
    std::fflush(stdout);
    // pause() returns after a handled signal, so the loop goes back to waiting; returning from
    // main would destroy held and kept.
    for (;;) ::pause();
}
