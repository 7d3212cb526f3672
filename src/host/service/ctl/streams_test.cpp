/*
 * Tests the subscriber table and the packet pool against real parts: log lines are captured, and
 * the pipes are shared-memory pipes whose client ends are read in this same process. The pool
 * tests queue packets of a known pattern, flush them and compare bytes, order and counters, once
 * with three threads feeding while a fourth flushes. The stream tests put several clients on one
 * stream, make one of them stall, go away or answer wrongly, and check that the others still
 * receive everything. Each test sets up its log capture before it causes any log line, because the
 * exact number of lines is part of what is checked.
 */
#include "host/service/ctl/streams.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "logg/log_capture.h"
#include "utils/pipe/control_sender.h"
#include "utils/pipe/linux/testing/peer.h"

namespace host::service {
namespace {

using namespace std::chrono_literals;
using utils::pipe::peer::ShmClient;

// Byte i is seed + 7 * i modulo 256, so two buffers with different seeds differ at every position.
// Seeds repeat after 256 messages: message 256 has the same bytes as message 0.
std::vector<std::uint8_t> bytes(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

// Owns its bytes, because the pointer handed to a flush callback is good only until that callback
// returns.
struct Flushed {
    std::string serial;
    std::vector<std::uint8_t> data;
};

// Empties the pool and returns the packets in the order they were handed over. The copy is made
// inside the callback, since the pool may reuse the buffer right afterwards.
std::vector<Flushed> flushAll(SensorDataPool& pool) {
    std::vector<Flushed> out;
    pool.flush([&](const std::string& serial, const std::uint8_t* data, std::size_t size) {
        out.push_back({serial, {data, data + size}});
    });
    return out;
}

TEST(SensorDataPool, HoldsTwentyFourPacketsAndCountsTheBurstBeyond) {
    logg::testing::LogCapture logs;
    // On the heap: the pool holds its 24 buffers of 65,536 bytes inline, about 1.5 MiB, which is a
    // lot for a stack.
    auto pool = std::make_unique<SensorDataPool>();
    // Sizes run from 100 to 123 and each packet has its own seed, so a swapped, cut or overwritten
    // packet shows up in the comparison below. The temporary vector lives until the call returns,
    // which is enough because the pool copies.
    for (std::uint8_t i = 0; i < 24; ++i) ASSERT_TRUE(pool->intake("QV0001", bytes(100 + i, i).data(), 100 + i));
    // The 25th packet finds no buffer. It still counts as received, hence the 25 in the warning.
    EXPECT_FALSE(pool->intake("QV0001", bytes(1, 0).data(), 1));
    EXPECT_TRUE(logs.contains("No buffers available for SDR data (1 in burst)! [25 packets received]"));
    EXPECT_FALSE(pool->intake("QV0001", bytes(1, 0).data(), 1));
    EXPECT_TRUE(logs.contains("No buffers available for SDR data (2 in burst)! [26 packets received]"));

    const auto flushed = flushAll(*pool);
    ASSERT_EQ(flushed.size(), 24u);
    for (std::uint8_t i = 0; i < 24; ++i) {
        EXPECT_EQ(flushed[i].serial, "QV0001");
        EXPECT_EQ(flushed[i].data, bytes(100 + i, i)) << "in order and intact: " << int{i};
    }
    ASSERT_TRUE(pool->intake("QV0002", bytes(3, 9).data(), 3));
    EXPECT_EQ(pool->counters().burst, 0u) << "a packet that finds a buffer ends the burst";

    // A packet of exactly the buffer size fits, one byte more does not. With the three-byte packet
    // above, two packets are left for the flush at the end.
    ASSERT_TRUE(pool->intake("QV0001", bytes(65536, 1).data(), 65536));
    EXPECT_FALSE(pool->intake("QV0001", bytes(65537, 1).data(), 65537));
    EXPECT_TRUE(logs.contains("Discarding oversize SDR data (65537 > 65536)"));
    EXPECT_EQ(flushAll(*pool).size(), 2u);
}

TEST(SensorDataPool, BurstWarningsThinOutByDecade) {
    // Traced: for 20 the largest power of ten is 10 and 20 is a multiple of it, so it warns; for
    // 150 the power is 100 and 150 is no multiple. 90,000 is the last that warns, and 0 never
    // does.
    const std::pair<std::uint64_t, bool> cases[] = {{1, true},     {9, true},      {10, true},     {11, false},
                                                    {20, true},    {99, false},    {100, true},    {150, false},
                                                    {200, true},   {9000, true},   {90000, true},  {99999, false},
                                                    {100000, false}, {200000, false}, {0, false}};
    for (const auto& [n, warns] : cases) EXPECT_EQ(warnsAboutBurst(n), warns) << n;
}

// Several pairs of glasses feed the pool at once while the worker flushes: no
// packet is taken from an empty ring, every packet is either delivered intact
// or counted as dropped.
TEST(SensorDataPool, ManyIntakeThreadsAndAFlushAtOnce) {
    logg::testing::LogCapture logs;
    auto pool = std::make_unique<SensorDataPool>();
    constexpr int kPerThread = 20000;
    // Atomic because three threads add to it. The delivered count and the intact flag below are
    // plain: only the flusher writes them, and they are read after it has been joined.
    std::atomic<int> accepted{0};
    std::atomic<bool> done{false};
    std::size_t delivered = 0;
    bool intact = true;
    std::thread flusher([&] {
        while (!done.load()) {
            pool->flush([&](const std::string& serial, const std::uint8_t* data, std::size_t size) {
                ++delivered;
                // Each packet is filled with the last character of its serial, so the first byte
                // shows that packet and serial still belong together, and the last byte that the
                // copy is whole.
                intact = intact && size == 8 && data[0] == static_cast<std::uint8_t>(serial.back()) &&
                         data[7] == data[0];
            });
        }
    });
    std::vector<std::thread> intakes;
    for (char g = '1'; g <= '3'; ++g) {
        intakes.emplace_back([&, g] {
            const std::string serial = std::string("QV000") + g;
            std::vector<std::uint8_t> packet(8, static_cast<std::uint8_t>(g));
            for (int i = 0; i < kPerThread; ++i)
                if (pool->intake(serial, packet.data(), packet.size())) ++accepted;
        });
    }
    // The intakes end before the flusher is told to stop, so that flushing goes on for as long as
    // packets arrive.
    for (auto& t : intakes) t.join();
    done = true;
    flusher.join();
    (void)flushAll(*pool);
    EXPECT_TRUE(intact);
    // Dropped packets count as received too: 3 * 20,000 = 60,000, however the threads interleave.
    EXPECT_EQ(pool->counters().received, 3u * kPerThread);
    // The flusher may see the stop flag while packets are still queued. There can be at most 24 of
    // those, one per buffer, and the last flush above does not add them to the delivered count.
    EXPECT_GE(delivered, static_cast<std::size_t>(accepted.load()) - SensorDataPool::kBuffers);
}

// Subscribers in this process: the client ends of their pipes read here.
struct Subscriber {
    ClientInfo client;
    ShmClient reader;
};

// One sender for all pipes of these tests, made on first use and kept until the process ends.
const std::shared_ptr<utils::pipe::ControlSender>& sender() {
    static const std::shared_ptr<utils::pipe::ControlSender> made = utils::pipe::ControlSender::create().value();
    return made;
}

// Makes a pipe with a 65,536-byte ring, opens its client end here and hands the service end to the
// table. The checks are EXPECT, not ASSERT, because ASSERT can only be used in functions that
// return void.
Subscriber subscribeTo(StreamSubscribers& subscribers, std::uint64_t id, const std::string& serial) {
    auto made = utils::pipe::Pipe::createSharedMemory(static_cast<std::uint64_t>(::getpid()), 0x10000, 0, sender());
    EXPECT_TRUE(made);
    auto reader = ShmClient::open(std::move(made->clientEnd), 5000ms);
    EXPECT_TRUE(reader);
    const ClientInfo client{id, true, ::getpid()};
    subscribers.subscribe(client, serial, std::move(made->pipe));
    return {client, std::move(*reader)};
}

// The stalled one keeps every message its ring has room for, however few
// announcements its control pipe holds, and loses only the rest.
TEST(StreamSubscribers, AStalledSubscriberLosesMessagesOnlyOnceItsRingIsFullAndHoldsUpNoOther) {
    logg::testing::LogCapture logs;
    StreamSubscribers subscribers({"Test stream", "too large", "failed", true});
    auto stalled = subscribeTo(subscribers, 1, "QV0001");
    auto reading = subscribeTo(subscribers, 2, "QV0001");
    auto otherGlasses = subscribeTo(subscribers, 3, "QV0002");
    constexpr int kMessages = 5000;
    const auto started = std::chrono::steady_clock::now();
    // 5,000 messages of 83 bytes are 415,000 bytes, more than six times the ring. The second
    // client reads each message before the next is written, so its own ring never fills.
    for (int i = 0; i < kMessages; ++i) {
        const auto message = bytes(83, static_cast<std::uint8_t>(i));
        subscribers.write("QV0001", message.data(), message.size());
        auto got = reading.reader.receive(5000ms);
        ASSERT_TRUE(got) << i;
        ASSERT_EQ(got->bytes, message) << i;
    }
    // Generous for a slow machine, yet far below what even a 10 ms wait per write for the stalled
    // client would add up to.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_GT(subscribers.dropped(), 0u) << "the stalled one's pipe filled";
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(logs.lines().empty()) << logs.lines().front().text;
    // Its messages up to the point it filled are all there, in order. Read
    // without giving back: nothing here takes give-backs in.
    std::size_t kept = 0;
    // The loop ends at the first receive that gets nothing within 200 ms, which is when the ring
    // has been read out.
    while (auto got = stalled.reader.receive(200ms, false)) {
        ASSERT_EQ(got->bytes, bytes(83, static_cast<std::uint8_t>(kept)));
        ++kept;
    }
    // 65,536 / 83 = 789, with 49 bytes left over that cannot take another message.
    EXPECT_EQ(kept, 0x10000u / 83) << "as many as the ring holds";
    // Nothing is lost without being counted: 789 kept and 4,211 dropped make 5,000.
    EXPECT_EQ(kept + subscribers.dropped(), static_cast<std::size_t>(kMessages));
    EXPECT_EQ(otherGlasses.reader.receive(0ms).error(), utils::pipe::Error::Timeout) << "other glasses get nothing";
    subscribers.removeClient(stalled.client);
    EXPECT_TRUE(logs.contains(fmt::format("Test stream of client 1 to QV0001 closed; {} messages were dropped",
                                          kMessages - kept)));
}

// With the last field set, the size follows the failure text, as in "(Size=83)" below.
const StreamSubscribers::Texts kWandStream{"Wand-state stream", "Wand packet too large for pipe",
                                          "Failed to write wand report to pipe", true};

TEST(StreamSubscribers, ASubscriberWhoseProcessWentIsDroppedWithOneLine) {
    logg::testing::LogCapture logs;
    StreamSubscribers subscribers(kWandStream);
    auto gone = subscribeTo(subscribers, 1, "QV0001");
    auto staying = subscribeTo(subscribers, 2, "QV0001");
    { ShmClient closed = std::move(gone.reader); }
    const auto message = bytes(83, 1);
    // The write that finds the process gone also removes the subscription, so the later ones have
    // nobody left to fail on and log nothing more.
    for (int i = 0; i < 10; ++i) subscribers.write("QV0001", message.data(), message.size());
    EXPECT_EQ(logs.count("Failed to write wand report to pipe (Size=83)"), 1u);
    EXPECT_FALSE(subscribers.hasPipe(gone.client, "QV0001"));
    EXPECT_TRUE(subscribers.hasPipe(staying.client, "QV0001"));
    // This also drains the pipe, so that the end of the pipe is the next thing this reader sees
    // once it is replaced below.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(staying.reader.receive(1000ms)) << i;

    // A second subscription of one client to the same glasses replaces the
    // first, whose reader then sees the end.
    auto again = subscribeTo(subscribers, 2, "QV0001");
    EXPECT_EQ(staying.reader.receive(1000ms).error(), utils::pipe::Error::Disconnected);
    subscribers.write("QV0001", message.data(), message.size());
    EXPECT_TRUE(again.reader.receive(1000ms));
    // One entry, not two: the new pipe took the place of the old one under the same serial.
    EXPECT_EQ(subscribers.serialsOf(again.client), std::vector<std::string>{"QV0001"});
    subscribers.removeClient(again.client);
    EXPECT_TRUE(subscribers.serialsOf(again.client).empty());
}

// A subscriber that gives back made-up positions for every message makes the
// writes to it fail as long as it goes on: one warning from its pipe and one
// from its stream for the whole run, and the count when it goes; the others
// get every message.
TEST(StreamSubscribers, ASubscriberThatKeepsGivingBackWrongIsLoggedOncePerSpell) {
    logg::testing::LogCapture logs;
    StreamSubscribers subscribers(kWandStream);
    auto wrong = subscribeTo(subscribers, 1, "QV0001");
    auto reading = subscribeTo(subscribers, 2, "QV0001");
    constexpr int kMessages = 2000;
    for (int i = 0; i < kMessages; ++i) {
        const auto message = bytes(83, static_cast<std::uint8_t>(i));
        subscribers.write("QV0001", message.data(), message.size());
        // Takes whatever has arrived without the regular give-back, and gives back a position one
        // byte off instead. The zero timeout keeps the loop from waiting when a failed write
        // delivered nothing.
        while (auto got = wrong.reader.receive(0ms, false))
            ASSERT_TRUE(wrong.reader.sendPacket({utils::pipe::ShmPacketType::DataConsumed, got->offset + 1, 83}));
        auto got = reading.reader.receive(5000ms);
        ASSERT_TRUE(got) << i;
        ASSERT_EQ(got->bytes, message) << i;
    }
    // One line opens the pipe's spell and one the stream's; the next check picks out the stream's.
    EXPECT_EQ(logs.count("further faults are counted"), 2u);
    EXPECT_EQ(logs.count("Wand-state stream of client 1 to QV0001: Failed to write wand report to pipe (Size=83)"),
              1u);
    EXPECT_EQ(logs.lines().size(), 2u) << logs.lines().back().text;
    subscribers.removeClient(wrong.client);
    // The second line with this prefix is the closing count. A report of lost messages reads
    // "QV0001 closed" without the colon and would not be counted here.
    EXPECT_EQ(logs.count("Wand-state stream of client 1 to QV0001: "), 2u);
    EXPECT_EQ(logs.count(" faults in all over "), 2u) << "its stream's and its pipe's";
    // Two opening lines and two counts make four, which leaves room for one more line at the
    // close.
    EXPECT_LE(logs.lines().size(), 5u) << logs.lines().back().text;
}

}  // namespace
}  // namespace host::service
