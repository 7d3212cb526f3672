// Message pipes against what they are built on: a request and reply of 64
// bytes through two Pipe endpoints against a bare SOCK_SEQPACKET ping-pong,
// and a stream of 64 KiB messages through a shared-memory pipe of 4 MiB
// against the same messages copied into and out of a 4 MiB ring by two
// threads that hand positions over in memory alone: the two copies the
// stream makes, without its control packets; and against the same messages
// with the stream's own control packets on a bare socket pair, one
// announcement and one give-back of 17 bytes each per message, sent and taken
// in batches wherever the exchange allows, with no pipe around them: what
// the exchange itself costs on this machine. Each figure is printed beside
// its floor at the end.
//
// A Pipe read must end when another thread interrupts it, so it waits on the
// socket and an interrupt descriptor together and then receives: a system
// call more per message than the blocking receive of the bare ping-pong. The
// same ping-pong with that wait (poll, then a receive that does not block) is
// printed beside the round trip too, to tell the cost of the wait from the
// cost of the Pipe around it.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "floor_table.h"
#include "utils/pipe/linux/testing/peer.h"
#include "utils/pipe/os_shared_memory_pipe.h"
#include "utils/pipe/pipe.h"

namespace {

using namespace utils::pipe;

constexpr std::size_t kRequestSize = 64;
constexpr std::size_t kStreamMessage = 64 * 1024;

void pipeRoundTrip(benchmark::State& state) {
    peer::TempRuntimeDir runtime;
    auto server = Pipe::createServer("QuorvaneBench");
    if (!server) return state.SkipWithError("no server");
    std::jthread echo([&] {
        auto connection = (*server)->accept();
        if (!connection) return;
        std::uint8_t buffer[kRequestSize];
        for (;;) {
            auto n = (*connection)->read(buffer, sizeof(buffer), std::nullopt);
            if (!n || !(*connection)->write(buffer, *n, std::nullopt)) return;
        }
    });
    auto client = Pipe::connect("QuorvaneBench");
    if (!client) {
        (void)(*server)->interrupt();
        return state.SkipWithError("no connection");
    }
    std::uint8_t request[kRequestSize] = {1};
    std::uint8_t reply[kRequestSize];
    for (auto _ : state) {
        if (!(*client)->write(request, sizeof(request), std::nullopt) ||
            !(*client)->read(reply, sizeof(reply), std::nullopt)) {
            state.SkipWithError("round trip");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
    client->reset();
}
BENCHMARK(pipeRoundTrip)->UseRealTime();

// 64-byte messages to and fro between two threads over a bare socket pair,
// each message taken in by receive(fd, buffer, capacity).
template <typename Receive>
void seqpacketPingPong(benchmark::State& state, const Receive& receive) {
    auto pair = peer::seqpacketPair();
    if (!pair) return state.SkipWithError("no socket pair");
    std::jthread echo([&receive, fd = pair->second.get()] {
        std::uint8_t buffer[kRequestSize];
        for (;;) {
            const long n = receive(fd, buffer, sizeof(buffer));
            if (n <= 0 || peer::sendBlocking(fd, buffer, static_cast<std::size_t>(n)) != n) return;
        }
    });
    const int fd = pair->first.get();
    std::uint8_t request[kRequestSize] = {1};
    std::uint8_t reply[kRequestSize];
    for (auto _ : state) {
        peer::sendBlocking(fd, request, sizeof(request));
        receive(fd, reply, sizeof(reply));
        benchmark::DoNotOptimize(reply);
    }
    pair->first.reset();
}

void bareSeqpacketRoundTrip(benchmark::State& state) { seqpacketPingPong(state, peer::receiveBlocking); }
BENCHMARK(bareSeqpacketRoundTrip)->UseRealTime();

// Each message taken in as a Pipe read takes it: a wait for the socket or an
// interrupt descriptor (never signalled here), then a receive that does not block.
void waitThenReceiveRoundTrip(benchmark::State& state) {
    const core::UniqueFd interrupt(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!interrupt) return state.SkipWithError("no eventfd");
    seqpacketPingPong(state, [event = interrupt.get()](int fd, std::uint8_t* buffer, std::size_t capacity) -> long {
        pollfd fds[2] = {{event, POLLIN, 0}, {fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || fds[1].revents == 0) return -1;
        return ::recv(fd, buffer, capacity, MSG_DONTWAIT);
    });
}
BENCHMARK(waitThenReceiveRoundTrip)->UseRealTime();

constexpr std::uint32_t kStreamRing = 0x400000;

void sharedMemoryStream(benchmark::State& state) {
    auto sender = ControlSender::create();
    if (!sender) return state.SkipWithError("no control sender");
    auto created = OsSharedMemoryPipe::create(0, kStreamRing, 0, *sender);
    if (!created) return state.SkipWithError("no shared memory pipe");
    auto client = peer::ShmClient::open(std::move(created->clientEnd), std::chrono::milliseconds(1000));
    if (!client) return state.SkipWithError("no client");
    std::jthread reader([&] {
        std::vector<std::uint8_t> copy(kStreamMessage);
        while (client->receive(copy.data(), copy.size(), std::nullopt)) benchmark::DoNotOptimize(copy.data());
    });
    const std::vector<std::uint8_t> message(kStreamMessage, 0x5a);
    for (auto _ : state) {
        if (!created->pipe->write(message.data(), message.size(), std::nullopt)) {
            state.SkipWithError("write");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamMessage));
    // Its Shutdown ends the reader.
    created->pipe.reset();
}
BENCHMARK(sharedMemoryStream)->UseRealTime();

// The floor: a writer thread copies each message into the next 64 KiB of a
// 4 MiB ring and a reader thread copies it out, the two counting messages in
// shared atomics and spinning while the ring is full or empty.
void twoCopiesThroughARing(benchmark::State& state) {
    constexpr std::size_t kSlots = kStreamRing / kStreamMessage;
    std::vector<std::uint8_t> ring(kStreamRing, 1);
    alignas(64) std::atomic<std::uint64_t> written{0};
    alignas(64) std::atomic<std::uint64_t> read{0};
    std::atomic<bool> done{false};
    std::jthread reader([&] {
        std::vector<std::uint8_t> copy(kStreamMessage);
        std::uint64_t next = 0;
        for (;;) {
            while (written.load(std::memory_order_acquire) == next) {
                if (done.load(std::memory_order_acquire) && written.load(std::memory_order_acquire) == next) return;
            }
            std::memcpy(copy.data(), ring.data() + (next % kSlots) * kStreamMessage, kStreamMessage);
            benchmark::DoNotOptimize(copy.data());
            read.store(++next, std::memory_order_release);
        }
    });
    const std::vector<std::uint8_t> message(kStreamMessage, 0x5a);
    std::uint64_t next = 0;
    for (auto _ : state) {
        while (next - read.load(std::memory_order_acquire) == kSlots) {
        }
        std::memcpy(ring.data() + (next % kSlots) * kStreamMessage, message.data(), kStreamMessage);
        written.store(++next, std::memory_order_release);
    }
    done.store(true, std::memory_order_release);
    reader.join();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamMessage));
}
BENCHMARK(twoCopiesThroughARing)->UseRealTime();

// The exchange alone: the writer copies each message into the next 64 KiB of
// a 4 MiB ring and announces it with one packet, taking in the give-backs 32
// at a time, or waiting for one while the ring is full; the reader takes in
// the announcements that wait, copies each message out and gives them all
// back with one sendmmsg.
template <std::size_t N>
struct PacketBatch {
    PacketBatch() {
        for (std::size_t i = 0; i < N; ++i) {
            io[i] = iovec{bytes.data() + i * kShmControlPacketSize, kShmControlPacketSize};
            headers[i].msg_hdr.msg_iov = &io[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
    }
    PacketBatch(const PacketBatch&) = delete;
    std::uint8_t* packet(std::size_t i) { return bytes.data() + i * kShmControlPacketSize; }
    std::array<std::uint8_t, N * kShmControlPacketSize> bytes{};
    std::array<iovec, N> io{};
    std::array<mmsghdr, N> headers{};
};

void protocolOnlyStream(benchmark::State& state) {
    constexpr std::size_t kSlots = kStreamRing / kStreamMessage;
    constexpr std::size_t kTakeIn = 32;
    auto pair = peer::seqpacketPair();
    if (!pair) return state.SkipWithError("no socket pair");
    std::vector<std::uint8_t> ring(kStreamRing, 1);
    std::jthread reader([&ring, fd = pair->second.get()] {
        std::vector<std::uint8_t> copy(kStreamMessage);
        PacketBatch<kSlots> in;
        PacketBatch<kSlots> out;
        for (;;) {
            int n = ::recvmmsg(fd, in.headers.data(), kSlots, MSG_DONTWAIT, nullptr);
            if (n < 0 && errno == EAGAIN) {
                pollfd p{fd, POLLIN, 0};
                (void)::poll(&p, 1, -1);
                continue;
            }
            if (n <= 0) return;
            for (int i = 0; i < n; ++i) {
                // The writer's end closed: the end of the stream.
                if (in.headers[i].msg_len == 0) return;
                auto packet = ShmControlPacket::decode(in.packet(i), in.headers[i].msg_len);
                if (!packet) return;
                std::memcpy(copy.data(), ring.data() + packet->a, packet->b);
                benchmark::DoNotOptimize(copy.data());
                (void)ShmControlPacket::encode({ShmPacketType::DataConsumed, packet->a, packet->b}, out.packet(i),
                                               kShmControlPacketSize);
            }
            if (::sendmmsg(fd, out.headers.data(), static_cast<unsigned>(n), MSG_NOSIGNAL) != n) return;
        }
    });
    const int fd = pair->first.get();
    const std::vector<std::uint8_t> message(kStreamMessage, 0x5a);
    PacketBatch<kTakeIn> givenBack;
    std::uint8_t announcement[kShmControlPacketSize];
    std::uint64_t next = 0;
    std::size_t held = 0;
    for (auto _ : state) {
        while (held >= kTakeIn || held == kSlots) {
            const int n = ::recvmmsg(fd, givenBack.headers.data(), kTakeIn, MSG_DONTWAIT, nullptr);
            if (n > 0) {
                held -= static_cast<std::size_t>(n);
                if (static_cast<std::size_t>(n) < kTakeIn) break;
                continue;
            }
            if (held < kSlots) break;
            pollfd p{fd, POLLIN, 0};
            (void)::poll(&p, 1, -1);
        }
        const auto offset = static_cast<std::uint32_t>((next++ % kSlots) * kStreamMessage);
        std::memcpy(ring.data() + offset, message.data(), kStreamMessage);
        (void)ShmControlPacket::encode({ShmPacketType::DataAvailable, offset, kStreamMessage}, announcement,
                                       sizeof(announcement));
        if (peer::sendBlocking(fd, announcement, sizeof(announcement)) < 0) {
            state.SkipWithError("send");
            break;
        }
        ++held;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamMessage));
    ::shutdown(fd, SHUT_WR);
}
BENCHMARK(protocolOnlyStream)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return bench::runWithFloors(argc, argv,
                                {{"pipeRoundTrip", "bareSeqpacketRoundTrip", "", false, 1.15},
                                 {"pipeRoundTrip", "waitThenReceiveRoundTrip", "", false, 0},
                                 {"sharedMemoryStream", "twoCopiesThroughARing", "bytes_per_second", true, 0.5},
                                 {"sharedMemoryStream", "protocolOnlyStream", "bytes_per_second", true, 0}});
}
