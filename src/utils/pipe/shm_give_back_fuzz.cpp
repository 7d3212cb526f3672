// A stream subscriber that sends whatever it likes on its control pipe: give-
// backs in and out of order, of wrong sizes, unknown types, announcements of
// its own, messages of any length. Whatever it sends, no message the service
// announced is overwritten before the subscriber has read it: a give-back
// frees only the oldest message held, with its exact size. The input is a
// series of steps, each a step byte and its operands.
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "logg/log.h"
#include "utils/fuzz_seeds.h"
#include "utils/pipe/linux/testing/peer.h"
#include "utils/pipe/os_shared_memory_pipe.h"

namespace {

using namespace utils::pipe;
using std::chrono::milliseconds;

constexpr std::uint32_t kWriteRing = 256;
constexpr std::uint32_t kReadRing = 64;
// The subscriber's sends block once its end of the control pipe is full, and
// the service takes packets in only when it writes; a few hundred fit.
constexpr std::size_t kMaxSends = 128;

enum Step : std::uint8_t {
    Write,          // size byte: the service writes 1 + size bytes
    ReadAnnounced,  // the subscriber reads the next announcement and its bytes
    GiveBackOldest,
    SendRaw,            // 17 bytes: any control packet
    GiveBackMutated,    // 2 bytes: the oldest held, offset and size moved
    SendOfAnyLength,    // length byte, then that many bytes
    ServiceReads,
    kSteps,
};

class Silent final : public logg::LogHandler {
public:
    void log(std::uint32_t, const char*, std::size_t) override {}
};

std::uint8_t byteOf(std::uint32_t seed, std::size_t i) { return static_cast<std::uint8_t>(seed * 131 + i * 7); }

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool more() const { return at < size; }
    std::uint8_t next() { return at < size ? data[at++] : 0; }
};

std::vector<std::uint8_t> step(Step s, std::vector<std::uint8_t> operands = {}) {
    operands.insert(operands.begin(), static_cast<std::uint8_t>(s));
    return operands;
}

std::vector<std::uint8_t> packet(const ShmControlPacket& p) {
    std::vector<std::uint8_t> bytes(kShmControlPacketSize);
    (void)ShmControlPacket::encode(p, bytes.data(), bytes.size());
    return bytes;
}

std::vector<std::uint8_t> join(const std::vector<std::vector<std::uint8_t>>& parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

std::vector<std::vector<std::uint8_t>> utils::fuzzSeeds() {
    const auto raw = [](const ShmControlPacket& p) { return step(SendRaw, packet(p)); };
    return {
        // Streaming as a subscriber should, through the wrap of the ring.
        join({step(Write, {99}), step(ReadAnnounced), step(GiveBackOldest), step(Write, {199}), step(ReadAnnounced),
              step(Write, {39}), step(ReadAnnounced), step(GiveBackOldest), step(GiveBackOldest), step(Write, {254})}),
        // Give-backs out of order and of the wrong size, then the right one.
        join({step(Write, {15}), step(Write, {15}), step(ReadAnnounced), step(ReadAnnounced),
              raw({ShmPacketType::DataConsumed, 16, 16}), raw({ShmPacketType::DataConsumed, 0, 15}),
              step(Write, {254}), step(GiveBackMutated, {0, 1}), step(GiveBackOldest), step(Write, {200})}),
        // Announcements of the subscriber's own, inside and outside its ring, and an unknown type.
        join({raw({ShmPacketType::DataAvailable, 0, 8}), step(ServiceReads), raw({ShmPacketType::DataAvailable, 60, 8}),
              step(ServiceReads), raw({static_cast<ShmPacketType>(5), 0, 0}), step(Write, {1}), step(ServiceReads)}),
        // A long message, a short one, then Shutdown.
        join({step(SendOfAnyLength, {20, 3, 0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
              step(SendOfAnyLength, {4, 4, 0, 0, 0}), step(Write, {255}), step(Write, {255}),
              raw({ShmPacketType::Shutdown}), step(Write, {255})}),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Silent silent;
    static const bool installed = (logg::setLogger(logg::unowned(silent)), true);
    (void)installed;
    static const std::shared_ptr<ControlSender> sender = ControlSender::create().value();
    auto created =
        OsSharedMemoryPipe::create(0, kWriteRing, kReadRing, sender, ShmTimeouts{milliseconds(0), milliseconds(0)});
    if (!created) return 0;
    auto opened = peer::ShmClient::open(std::move(created->clientEnd), milliseconds(0));
    if (!opened) __builtin_trap();
    peer::ShmClient& client = *opened;
    OsSharedMemoryPipe& pipe = *created->pipe;

    // What the service wrote and announced, by number, and what the
    // subscriber's packets should have done to its ring: only an exact
    // give-back of the oldest message held frees it.
    struct Written {
        std::uint32_t seed, size, offset;
        bool freed = false;
    };
    std::vector<Written> written;
    std::deque<std::size_t> ringHeld, unread, read;
    const auto sent = [&](const std::uint8_t* bytes, std::size_t n) {
        if (n != kShmControlPacketSize || ringHeld.empty()) return;
        auto p = ShmControlPacket::decode(bytes, n);
        Written& oldest = written[ringHeld.front()];
        if (p && p->type == ShmPacketType::DataConsumed && p->a == oldest.offset && p->b == oldest.size) {
            oldest.freed = true;
            ringHeld.pop_front();
        }
    };
    const auto sendPacket = [&](const ShmControlPacket& p) {
        std::uint8_t bytes[kShmControlPacketSize];
        (void)ShmControlPacket::encode(p, bytes, sizeof bytes);
        if (peer::sendBlocking(client.controlHandle(), bytes, sizeof bytes) > 0) sent(bytes, sizeof bytes);
    };
    std::size_t sends = 0;
    std::vector<std::uint8_t> message(kWriteRing);
    Input in{data, size};
    while (in.more()) {
        const auto s = static_cast<Step>(in.next() % kSteps);
        switch (s) {
            case Write: {
                const std::uint32_t n = 1u + in.next();
                const auto seed = static_cast<std::uint32_t>(written.size() + 1);
                for (std::uint32_t i = 0; i < n; ++i) message[i] = byteOf(seed, i);
                if (!pipe.write(message.data(), n, milliseconds(0))) break;
                // The newest allocation ends at head.
                written.push_back({seed, n, pipe.ringMarks().head - n});
                ringHeld.push_back(written.size() - 1);
                unread.push_back(written.size() - 1);
                break;
            }
            case ReadAnnounced: {
                auto m = client.receive(milliseconds(0), false);
                if (!m) break;
                if (unread.empty()) __builtin_trap();
                const Written& w = written[unread.front()];
                read.push_back(unread.front());
                unread.pop_front();
                if (m->offset != w.offset || m->bytes.size() != w.size) __builtin_trap();
                // Given back before it was read, it may have been written over: the subscriber's doing.
                if (w.freed) break;
                for (std::uint32_t i = 0; i < w.size; ++i) {
                    if (m->bytes[i] != byteOf(w.seed, i)) __builtin_trap();
                }
                break;
            }
            case GiveBackOldest:
                if (read.empty() || sends++ >= kMaxSends) break;
                sendPacket({ShmPacketType::DataConsumed, written[read.front()].offset, written[read.front()].size});
                read.pop_front();
                break;
            case SendRaw: {
                std::uint8_t bytes[kShmControlPacketSize];
                for (auto& b : bytes) b = in.next();
                if (sends++ < kMaxSends && peer::sendBlocking(client.controlHandle(), bytes, sizeof bytes) > 0) {
                    sent(bytes, sizeof bytes);
                }
                break;
            }
            case GiveBackMutated: {
                const auto offsetBy = static_cast<std::int8_t>(in.next());
                const auto sizeBy = static_cast<std::int8_t>(in.next());
                if (read.empty() || sends++ >= kMaxSends) break;
                const Written& w = written[read.front()];
                sendPacket({ShmPacketType::DataConsumed, w.offset + static_cast<std::uint32_t>(offsetBy),
                            w.size + static_cast<std::uint32_t>(sizeBy)});
                break;
            }
            case SendOfAnyLength: {
                std::uint8_t bytes[256];
                const std::size_t n = in.next();
                for (std::size_t i = 0; i < n; ++i) bytes[i] = in.next();
                if (n > 0 && sends++ < kMaxSends && peer::sendBlocking(client.controlHandle(), bytes, n) > 0) {
                    sent(bytes, n);
                }
                break;
            }
            case ServiceReads: {
                std::uint8_t buffer[kReadRing];
                (void)pipe.read(buffer, sizeof buffer, milliseconds(0));
                break;
            }
            case kSteps:
                break;
        }
        const auto marks = pipe.ringMarks();
        if (marks.head > kWriteRing || marks.tail > kWriteRing || marks.wrapEnd > kWriteRing) __builtin_trap();
    }
    return 0;
}
