#include "utils/pipe/os_shared_memory_pipe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "utils/pipe/linux/testing/peer.h"
#include "utils/pipe/pipe.h"

// Counts the allocations of the thread that asks, for the test that a stream
// allocates nothing per message.
namespace {
thread_local bool countingAllocations = false;
thread_local std::size_t allocations = 0;
}  // namespace

#if defined(QUORVANE_SANITIZE_THREAD)
// ThreadSanitizer's runtime defines operator new itself; its allocator's hook
// counts instead (malloc included).
#include <sanitizer/allocator_interface.h>
namespace {
void countAllocation(const volatile void*, std::size_t) {
    if (countingAllocations) ++allocations;
}
void ignoreFree(const volatile void*) {}
[[maybe_unused]] const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks(countAllocation, ignoreFree);
}  // namespace
#else
// Every allocation of the binary goes through malloc, so that free matches it.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (countingAllocations) ++allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace utils::pipe {
namespace {

using std::chrono::milliseconds;
constexpr milliseconds kNow{0};
// Only reached when something is wrong.
constexpr milliseconds kLong{5000};
constexpr ShmTimeouts kFast{milliseconds(200), milliseconds(30)};

std::vector<std::uint8_t> pattern(std::size_t size, unsigned seed) {
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed * 131 + i * 7 + (i >> 8));
    return out;
}

// Every pipe of these tests shares one, as a service's streams do.
const std::shared_ptr<ControlSender>& sender() {
    static const std::shared_ptr<ControlSender> made = ControlSender::create().value();
    return made;
}

// A shared-memory pipe with its client in this process.
struct Stream {
    std::unique_ptr<OsSharedMemoryPipe> pipe;
    std::optional<peer::ShmClient> client;

    core::Result<> write(std::size_t size, unsigned seed = 0, Timeout timeout = kNow) {
        const auto message = pattern(size, seed);
        return pipe->write(message.data(), message.size(), timeout);
    }
};

Stream makeStream(std::uint32_t writeCapacity, std::uint32_t readCapacity, ShmTimeouts timeouts = kFast) {
    auto created = OsSharedMemoryPipe::create(::getpid(), writeCapacity, readCapacity, sender(), timeouts);
    EXPECT_TRUE(created);
    auto client = peer::ShmClient::open(std::move(created->clientEnd), kLong);
    EXPECT_TRUE(client);
    return Stream{std::move(created->pipe), std::move(*client)};
}

TEST(ShmPipe, ClientReceivesConfigAndTheRingWrapsAsItGivesBack) {
    Stream s = makeStream(100, 0);
    EXPECT_EQ(s.client->writeCapacity(), 100u);
    EXPECT_EQ(s.client->readCapacity(), 0u);

    const auto expectAt = [&](std::uint32_t offset, std::size_t size, unsigned seed, bool giveBack) {
        auto m = s.client->receive(kLong, giveBack);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->offset, offset);
        EXPECT_EQ(m->bytes, pattern(size, seed));
    };
    // Nothing held and head = tail = 60: 50 bytes go to offset 0.
    ASSERT_TRUE(s.write(60, 1));
    expectAt(0, 60, 1, true);
    ASSERT_TRUE(s.write(50, 2));
    expectAt(0, 50, 2, true);
    EXPECT_EQ(s.pipe->ringMarks(), (WriteRing::Marks{50, 0, 0, false}));

    // 20 bytes do not fit behind 70 + 20 held until the first is given back.
    Stream t = makeStream(100, 0);
    ASSERT_TRUE(t.write(70, 3));
    ASSERT_TRUE(t.write(20, 4));
    EXPECT_EQ(t.write(20, 5).error(), Error::Timeout);
    auto first = t.client->receive(kLong, false);
    auto second = t.client->receive(kLong, false);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->offset, 70u);
    ASSERT_TRUE(t.client->giveBack(0, 70));
    ASSERT_TRUE(t.write(20, 5));
    auto third = t.client->receive(kLong);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->offset, 0u);
    EXPECT_EQ(t.pipe->ringMarks(), (WriteRing::Marks{20, 70, 90, false}));
}

// What a client that knows only the packet format and the section layout
// sees: Config, then one DataAvailable per message with its place in the ring,
// and a section of exactly the two rings.
TEST(ShmPipe, EveryMessageIsAnnouncedByItsOwnPacketInASectionOfTheTwoRings) {
    Stream s = makeStream(1000, 24);
    struct stat status {};
    ASSERT_EQ(::fstat(s.client->sectionHandle(), &status), 0);
    EXPECT_EQ(status.st_size, 1024);

    const std::vector<std::uint32_t> sizes{100, 1, 399, 250, 250};
    for (std::size_t i = 0; i < sizes.size(); ++i) ASSERT_TRUE(s.write(sizes[i], static_cast<unsigned>(i))) << i;
    std::uint32_t offset = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        auto packet = s.client->readPacket(kLong);
        ASSERT_TRUE(packet) << i;
        EXPECT_EQ(*packet, (ShmControlPacket{ShmPacketType::DataAvailable, offset, sizes[i]})) << i;
        // The bytes are in the section at the announced place by the time it is announced.
        EXPECT_EQ(std::vector<std::uint8_t>(s.client->section() + offset, s.client->section() + offset + sizes[i]),
                  pattern(sizes[i], static_cast<unsigned>(i)));
        offset += sizes[i];
    }
    EXPECT_EQ(s.client->readPacket(milliseconds(20)).error(), Error::Timeout) << "one packet per message";

    // Given back in order, with the values announced, they free their space:
    // the next message starts over at 0.
    offset = 0;
    for (const std::uint32_t size : sizes) {
        ASSERT_TRUE(s.client->sendPacket({ShmPacketType::DataConsumed, offset, size}));
        offset += size;
    }
    ASSERT_TRUE(s.write(1000, 9));
    auto wrapped = s.client->readPacket(kLong);
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(*wrapped, (ShmControlPacket{ShmPacketType::DataAvailable, 0, 1000}));
}

// Writing, reading and giving back, with the ring wrapping and the writer
// waiting for space: not one allocation on the writer's thread.
TEST(ShmPipe, AStreamAllocatesNothingPerMessage) {
    Stream s = makeStream(0x10000, 0);
    std::vector<std::uint8_t> message(3000, 7), copy(3000);
    std::jthread reader([&] {
        for (int i = 0; i < 2000; ++i) {
            if (!s.client->receive(copy.data(), copy.size(), kLong)) return;
        }
    });
    countingAllocations = true;
    std::size_t written = 0;
    for (int i = 0; i < 2000; ++i) written += s.pipe->write(message.data(), message.size(), kLong) ? 1 : 0;
    countingAllocations = false;
    reader.join();
    EXPECT_EQ(written, 2000u);
    EXPECT_EQ(allocations, 0u);
}

TEST(ShmPipe, ControlPipesAreNamedByAProcessWideCounter) {
    Stream a = makeStream(64, 0);
    Stream b = makeStream(64, 0);
    const std::string prefix = std::string(kPipePathPrefix) + "QuorvaneAnonPipe-";
    ASSERT_EQ(a.pipe->controlPipeName().rfind(prefix, 0), 0u);
    ASSERT_EQ(b.pipe->controlPipeName().rfind(prefix, 0), 0u);
    EXPECT_EQ(std::stoul(b.pipe->controlPipeName().substr(prefix.size())),
              std::stoul(a.pipe->controlPipeName().substr(prefix.size())) + 1);
}

TEST(ShmPipe, CapacityAndSizeErrors) {
    peer::LogCapture logs;
    Stream writer = makeStream(64, 0);
    Stream reader = makeStream(0, 64);
    std::uint8_t buffer[128] = {};
    EXPECT_EQ(writer.pipe->read(buffer, sizeof(buffer), kLong).error(), Error::InvalidOperation);
    EXPECT_TRUE(logs.contains("Can't read from non-reader pipe"));
    EXPECT_EQ(reader.pipe->write(buffer, 1, kLong).error(), Error::InvalidOperation);
    EXPECT_TRUE(logs.contains("Can't write to non-writer pipe"));
    EXPECT_EQ(writer.pipe->write(buffer, 0, kLong).error(), Error::InvalidOperation);
    EXPECT_TRUE(logs.contains("0 byte allocation requested"));
    EXPECT_TRUE(logs.contains("Failed to allocate shared memory (0 bytes)"));
    // Bigger than the ring: it could never fit, so it does not wait.
    EXPECT_EQ(writer.pipe->write(buffer, 65, std::nullopt).error(), Error::OverflowOnWrite);
    EXPECT_EQ(OsSharedMemoryPipe::create(::getpid(), 0, 0, sender()).error(), std::errc::invalid_argument);
}

TEST(ShmPipe, ReadsWhatTheClientWritesAndGivesItBack) {
    Stream s = makeStream(64, 256);
    ASSERT_TRUE(s.client->send(0, pattern(10, 1)));
    ASSERT_TRUE(s.client->send(10, pattern(5, 2)));
    std::uint8_t buffer[16] = {};
    // Too small: nothing is copied, but the message is still given back.
    EXPECT_EQ(s.pipe->read(buffer, 5, kLong).error(), Error::OverflowOnRead);
    auto consumed = s.client->readPacket(kLong);
    ASSERT_TRUE(consumed);
    EXPECT_EQ(*consumed, (ShmControlPacket{ShmPacketType::DataConsumed, 0, 10}));

    auto n = s.pipe->read(buffer, 5, kLong);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + *n), pattern(5, 2));
    consumed = s.client->readPacket(kLong);
    ASSERT_TRUE(consumed);
    EXPECT_EQ(*consumed, (ShmControlPacket{ShmPacketType::DataConsumed, 10, 5}));
    EXPECT_EQ(s.pipe->read(buffer, sizeof(buffer), milliseconds(10)).error(), Error::Timeout);
}

// A packet from the client that the service must refuse, and the operation that takes it in.
struct BadPacketCase {
    const char* name;
    std::uint32_t writeCapacity, readCapacity;
    std::vector<ShmControlPacket> packets;
    bool takenInByRead;
    const char* logLine;
};

void PrintTo(const BadPacketCase& c, std::ostream* out) { *out << c.name; }

class ShmPipeRefuses : public ::testing::TestWithParam<BadPacketCase> {};

TEST_P(ShmPipeRefuses, AMisbehavingClientAndKeepsWorking) {
    const BadPacketCase& c = GetParam();
    peer::LogCapture logs;
    Stream s = makeStream(c.writeCapacity, c.readCapacity);
    if (c.writeCapacity > 0) {
        ASSERT_TRUE(s.write(16, 1));
        ASSERT_TRUE(s.client->receive(kLong, false));
    }
    for (const auto& packet : c.packets) ASSERT_TRUE(s.client->sendPacket(packet));
    std::uint8_t buffer[64];
    // The write needs the held message's space, so it takes the packets in.
    const std::error_code refused = c.takenInByRead ? s.pipe->read(buffer, sizeof(buffer), kLong).error()
                                                    : s.write(56, 2).error();
    EXPECT_EQ(refused, Error::InvalidOperation);
    EXPECT_TRUE(logs.contains(c.logLine)) << c.logLine;
    // The writer still streams once the client behaves.
    if (c.writeCapacity > 0) {
        ASSERT_TRUE(s.client->giveBack(0, 16));
        ASSERT_TRUE(s.write(16, 3));
        auto m = s.client->receive(kLong);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->bytes, pattern(16, 3));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShmPipeRefuses,
    testing::Values(
        BadPacketCase{"GiveBackAtWrongOffset", 64, 0, {{ShmPacketType::DataConsumed, 8, 16}}, false,
                      "Out of order deallocation"},
        BadPacketCase{"GiveBackOfWrongSize", 64, 0, {{ShmPacketType::DataConsumed, 0, 15}}, false,
                      "Incorrect size for deallocation"},
        BadPacketCase{"GiveBackOfHugeValues", 64, 0, {{ShmPacketType::DataConsumed, 0xffffffff, 0xffffffff}}, false,
                      "Out of order deallocation"},
        BadPacketCase{"DataOnAPipeWithoutReadRing", 64, 0, {{ShmPacketType::DataAvailable, 0, 4}}, false,
                      "Data available on non-reader pipe"},
        BadPacketCase{"DataPastTheReadRing", 0, 0x100, {{ShmPacketType::DataAvailable, 0xf0, 0x20}}, true,
                      "Data available outside the read ring"},
        // 0xfffffff0 + 0x20 wraps to 0x10 in 32 bits.
        BadPacketCase{"DataWhoseEndWrapsAround", 0, 0x100, {{ShmPacketType::DataAvailable, 0xfffffff0, 0x20}}, true,
                      "Data available outside the read ring"},
        BadPacketCase{"UnknownType", 64, 0, {{static_cast<ShmPacketType>(5), 0, 0}}, false,
                      "Invalid packet type : 0x5"},
        BadPacketCase{"ConfigFromTheClient", 64, 0, {{ShmPacketType::Config, 1, 1}}, false,
                      "Invalid packet type : 0x1"}),
    [](const auto& info) { return info.param.name; });

// The give-backs are read in batches: one that follows a refused packet is
// still taken in by the next write.
TEST(ShmPipe, AGiveBackBehindARefusedPacketStillCounts) {
    peer::LogCapture logs;
    Stream s = makeStream(64, 0);
    ASSERT_TRUE(s.write(32, 1));
    ASSERT_TRUE(s.client->receive(kLong, false));
    ASSERT_TRUE(s.client->sendPacket({ShmPacketType::DataConsumed, 8, 16}));
    ASSERT_TRUE(s.client->sendPacket({ShmPacketType::DataConsumed, 0, 32}));
    EXPECT_EQ(s.write(64, 2).error(), Error::InvalidOperation);
    EXPECT_TRUE(logs.contains("Out of order deallocation"));
    ASSERT_TRUE(s.write(64, 2));
    auto m = s.client->receive(kLong);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->offset, 0u);
    EXPECT_EQ(m->bytes, pattern(64, 2));
}

// A client that goes on giving back what it never got, as fast as the pipe
// is written, is one warning for the whole run and one count when its pipe
// closes, not a line per packet; between its faults it is still served.
TEST(ShmPipe, AClientThatKeepsGivingBackWrongIsLoggedOncePerSpell) {
    peer::LogCapture logs;
    constexpr int kFaults = 1000;
    {
        Stream s = makeStream(64, 0);
        ASSERT_TRUE(s.write(16, 1));
        ASSERT_TRUE(s.client->receive(kLong, false));
        const ShmControlPacket wrong[] = {{ShmPacketType::DataConsumed, 8, 16},
                                          {ShmPacketType::DataConsumed, 0, 15},
                                          {ShmPacketType::DataConsumed, 0xffffffff, 0xffffffff}};
        for (int i = 0; i < kFaults; ++i) {
            ASSERT_TRUE(s.client->sendPacket(wrong[i % 3]));
            ASSERT_EQ(s.write(56, 2).error(), Error::InvalidOperation) << i;
        }
        ASSERT_TRUE(s.client->giveBack(0, 16));
        ASSERT_TRUE(s.write(56, 2));
        auto m = s.client->receive(kLong);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->bytes, pattern(56, 2));
        const auto during = logs.lines();
        ASSERT_EQ(during.size(), 1u) << during.back();
        EXPECT_NE(during[0].find("Out of order deallocation"), std::string::npos) << during[0];
    }
    const auto after = logs.lines();
    ASSERT_EQ(after.size(), 2u) << after.back();
    EXPECT_NE(after[1].find(std::to_string(kFaults) + " faults in all over"), std::string::npos) << after[1];
}

// A message on the control pipe that is longer than a packet is refused
// whole, and the packets behind it still count.
TEST(ShmPipe, AControlMessageLongerThanAPacketIsRefused) {
    peer::LogCapture logs;
    Stream s = makeStream(64, 0);
    ASSERT_TRUE(s.write(32, 1));
    ASSERT_TRUE(s.client->receive(kLong, false));
    std::vector<std::uint8_t> longer(kShmControlPacketSize + 3, 0);
    (void)ShmControlPacket::encode({ShmPacketType::DataConsumed, 0, 32}, longer.data(), longer.size());
    ASSERT_EQ(peer::sendBlocking(s.client->controlHandle(), longer.data(), longer.size()),
              static_cast<long>(longer.size()));
    ASSERT_TRUE(s.client->giveBack(0, 32));
    EXPECT_EQ(s.write(64, 2).error(), Error::OverflowOnRead);
    EXPECT_TRUE(logs.contains("control message longer than 17 bytes"));
    ASSERT_TRUE(s.write(64, 2));
    auto m = s.client->receive(kLong);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->bytes, pattern(64, 2));
}

TEST(ShmPipe, BoundsWhatAClientCanQueue) {
    peer::LogCapture logs;
    // The control pipe holds only a few hundred packets, so the client
    // announces from one thread and throws the give-backs away in another,
    // which a loaded machine may hold up for longer than the short time-out.
    Stream s = makeStream(0, 0x100, ShmTimeouts{kFast.config, kLong});
    std::atomic<bool> done{false};
    std::jthread announcer([&] {
        while (!done) {
            if (!s.client->sendPacket({ShmPacketType::DataAvailable, 0, 1})) return;
        }
    });
    std::jthread drainer([&] {
        while (!done) (void)s.client->readPacket(milliseconds(5));
    });
    std::uint8_t buffer[4];
    std::error_code failed;
    // Each read takes in everything announced so far and reads one message,
    // so the queue grows until the bound stops it.
    for (std::size_t reads = 0; reads < 100000 && !failed; ++reads) {
        failed = s.pipe->read(buffer, sizeof(buffer), kLong).error();
    }
    done = true;
    s.pipe.reset();
    EXPECT_EQ(failed, Error::InvalidOperation);
    EXPECT_TRUE(logs.contains("Too many unread messages"));
}

TEST(ShmPipe, TheSectionCannotBeResizedUnderTheWriter) {
    Stream s = makeStream(4096, 0);
    for (const off_t size : {off_t{0}, off_t{100}, off_t{1 << 20}}) {
        errno = 0;
        EXPECT_NE(::ftruncate(s.client->sectionHandle(), size), 0) << size;
        EXPECT_EQ(errno, EPERM) << size;
    }
    ASSERT_TRUE(s.write(4096, 7));
    auto m = s.client->receive(kLong);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->bytes, pattern(4096, 7));
}

// A client that pauses with its control pipe full: the writer never waits for
// it, and nothing is lost until the ring's message cap is full. Every message
// reaches the client in order once it reads, the ones its control pipe had no
// room for last, and so does the Shutdown of a pipe dropped meanwhile.
TEST(ShmPipe, AClientThatPausesLosesNothingUntilTheRingIsFullAndHoldsUpNoOne) {
    peer::LogCapture logs;
    // 1-byte messages: the message cap fills, long before the ring's bytes.
    Stream s = makeStream(0x10000, 0, ShmTimeouts{kLong, kLong});
    const auto before = std::chrono::steady_clock::now();
    std::uint32_t accepted = 0;
    for (;; ++accepted) {
        ASSERT_LE(accepted, WriteRing::kMaxHeld);
        auto r = s.write(1, accepted);
        if (!r) {
            ASSERT_EQ(r.error(), Error::Timeout);
            break;
        }
    }
    EXPECT_EQ(accepted, WriteRing::kMaxHeld);
    EXPECT_GT(s.pipe->controlPacketsWaiting(), 0u) << "more than the client's control pipe holds";
    for (int i = 0; i < 20; ++i) EXPECT_EQ(s.write(1, 9999).error(), Error::Timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - before, milliseconds(1000)) << "no write waited";

    // Dropped with its announcements still waiting: that does not wait either.
    const auto closing = std::chrono::steady_clock::now();
    s.pipe.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - closing, milliseconds(100));
    for (std::uint32_t i = 0; i < accepted; ++i) {
        auto m = s.client->receive(kLong, false);
        ASSERT_TRUE(m) << i << ": " << m.error().message();
        ASSERT_EQ(m->offset, i);
        ASSERT_EQ(m->bytes, pattern(1, i));
    }
    EXPECT_EQ(s.client->receive(kLong).error(), Error::Disconnected) << "then the Shutdown";
    EXPECT_TRUE(logs.lines().empty()) << logs.lines().front();
}

// A client that catches up after its pause gives back as it reads, one
// DataConsumed at a time, while the writer has nothing more to write: its
// give-backs are taken in all the same, so that it is never held up sending
// them before it has read the rest.
TEST(ShmPipe, AClientCatchingUpAfterItsPauseIsNotHeldUpByItsOwnGiveBacks) {
    Stream s = makeStream(0x10000, 0, ShmTimeouts{kLong, kLong});
    constexpr std::uint32_t kMessages = 3000;
    for (std::uint32_t i = 0; i < kMessages; ++i) ASSERT_TRUE(s.write(1, i)) << i;
    std::atomic<std::uint32_t> read{0};
    std::jthread client([&] {
        for (std::uint32_t i = 0; i < kMessages; ++i) {
            auto m = s.client->receive(kLong);
            if (!m || m->bytes != pattern(1, i)) return;
            read = i + 1;
        }
    });
    const auto giveUp = std::chrono::steady_clock::now() + kLong;
    while (read < kMessages && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(milliseconds(5));
    EXPECT_EQ(read.load(), kMessages);
    // All given back: the whole ring is free again.
    if (read == kMessages) {
        client.join();
        ASSERT_TRUE(s.write(0x10000, 1, kLong));
    }
    s.pipe.reset();
}

// What the client has not read within the control time-out of the pipe's end
// is dropped, and its control pipe closes: the client reads what reached it,
// then the end.
TEST(ShmPipe, TheEndWaitsForAPausedClientOnlyUntilTheControlTimeOut) {
    peer::LogCapture logs;
    Stream s = makeStream(0x10000, 0);
    constexpr std::uint32_t kMessages = 2000;
    for (std::uint32_t i = 0; i < kMessages; ++i) ASSERT_TRUE(s.write(1, i)) << i;
    ASSERT_GT(s.pipe->controlPacketsWaiting(), 0u);
    s.pipe.reset();
    std::this_thread::sleep_for(kFast.control * 5);
    std::uint32_t received = 0;
    for (;; ++received) {
        auto m = s.client->receive(kLong, false);
        if (!m) {
            EXPECT_EQ(m.error(), Error::Disconnected);
            break;
        }
        ASSERT_EQ(m->bytes, pattern(1, received)) << "in order, up to where it was cut";
    }
    EXPECT_GT(received, 0u);
    EXPECT_LT(received, kMessages);
    EXPECT_TRUE(logs.lines().empty()) << logs.lines().front();
}

TEST(ShmPipe, AClientThatWentAwayIsReportedQuietly) {
    peer::LogCapture logs;
    Stream s = makeStream(64, 0);
    ASSERT_TRUE(s.write(8));
    s.client.reset();
    EXPECT_EQ(s.write(8).error(), Error::Disconnected);
    // Full ring: the give-backs are needed and the control pipe is gone.
    for (int i = 0; i < 8; ++i) (void)s.write(8);
    EXPECT_EQ(s.write(8).error(), Error::Disconnected);
    s.pipe.reset();
    EXPECT_TRUE(logs.lines().empty()) << logs.lines().front();
}

TEST(ShmPipe, ShutdownEndsTheStreamBothWays) {
    {
        // Writes that fit go straight into the ring; the first one that
        // needs the client's give-backs finds the Shutdown.
        Stream s = makeStream(64, 0);
        ASSERT_TRUE(s.client->sendPacket({ShmPacketType::Shutdown}));
        for (int i = 0; i < 8; ++i) ASSERT_TRUE(s.write(8)) << i;
        EXPECT_EQ(s.write(8).error(), Error::Disconnected);
    }
    Stream s = makeStream(64, 0);
    s.pipe.reset();
    EXPECT_EQ(s.client->receive(kLong).error(), Error::Disconnected);
}

// Serves a connection to a forked client process running body, hands it a
// shared-memory pipe with a write ring of capacity bytes, and writes count
// messages made by message(i) into it, each within the long time-out. The
// child's exit status.
int streamToChild(const std::function<int()>& body, std::uint32_t capacity, std::size_t count,
                  const std::function<std::vector<std::uint8_t>(std::size_t)>& message,
                  const std::function<void(std::size_t)>& afterWrite = {}) {
    peer::TempRuntimeDir runtime;
    auto server = Pipe::createServer("QuorvaneStream");
    EXPECT_TRUE(server);
    if (!server) return -1;
    const int child = peer::forkChild(body);
    auto connection = (*server)->accept();
    EXPECT_TRUE(connection);
    if (!connection) return -1;

    auto shm =
        Pipe::createSharedMemory(static_cast<std::uint64_t>((*connection)->peerProcessId()), capacity, 0, sender());
    EXPECT_TRUE(shm);
    if (!shm) return -1;
    std::uint8_t reply[16];
    const HandleEncoder subscribeReply = [](std::uint8_t* buffer, std::uint64_t, int) -> core::Result<std::uint64_t> {
        buffer[0] = 0;
        return 1;
    };
    EXPECT_TRUE((*connection)->writeWithHandle(reply, sizeof(reply), subscribeReply, shm->clientEnd.get(),
                                               (*connection)->peerProcessId(), kLong));
    shm->clientEnd.reset();

    for (std::size_t i = 0; i < count; ++i) {
        const auto bytes = message(i);
        auto written = shm->pipe->write(bytes.data(), bytes.size(), kLong);
        EXPECT_TRUE(written) << i << ": " << written.error().message();
        if (!written) break;
        if (afterWrite) afterWrite(i);
    }
    shm->pipe.reset();
    return peer::waitChild(child);
}

// The client end of the connection in the child: receives the control end and opens the stream.
std::optional<peer::ShmClient> openStreamInChild() {
    auto connection = Pipe::connect("QuorvaneStream");
    if (!connection) return std::nullopt;
    std::uint8_t reply[16];
    auto received = (*connection)->readWithHandles(reply, sizeof(reply), kLong);
    if (!received || received->handles.size() != 1) return std::nullopt;
    auto client = peer::ShmClient::open(std::move(received->handles[0]), kLong);
    if (!client) return std::nullopt;
    return std::move(*client);
}

TEST(ShmPipe, StreamsMessagesOfAllSizesToAnotherProcess) {
    std::vector<std::size_t> sizes{1, 2, 16, 17, 255, 4096, 65535, 65536, 0x7ffff, 0x80000};
    std::uint32_t state = 12345;
    for (int i = 0; i < 40; ++i) {
        state = state * 1103515245u + 12345u;
        sizes.push_back(1 + (state >> 8) % 0x80000);
    }
    // The child checks every message and gives it back.
    const auto body = [&] {
        auto client = openStreamInChild();
        if (!client) return 12;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            auto m = client->receive(kLong, false);
            if (!m) return 13;
            if (m->bytes != pattern(sizes[i], static_cast<unsigned>(i))) return 14;
            // Once the service has written its last message it closes, and may do
            // so before the client has given everything back.
            (void)client->giveBack(m->offset, static_cast<std::uint32_t>(m->bytes.size()));
        }
        return client->receive(kLong).error() == Error::Disconnected ? 0 : 15;
    };
    EXPECT_EQ(streamToChild(body, 0x100000, sizes.size(),
                            [&](std::size_t i) { return pattern(sizes[i], static_cast<unsigned>(i)); }),
              0);
}

// Records of every size from 1 byte to the whole ring, then sizes at random,
// through a ring of an odd size, so that they start and wrap at every kind of
// offset. Each carries its number and a pattern seeded by it, so a lost,
// repeated, reordered or torn record shows. The client falls behind now and
// then and gives records back in batches, so the writer waits for space; the
// writer pauses now and then, so the client waits for records.
TEST(ShmPipe, NoRecordIsLostTornOrReorderedAcrossTheWrap) {
    constexpr std::uint32_t kRing = 4099;
    constexpr std::size_t kRecords = 3 * kRing;
    const auto sizeOf = [](std::size_t i) -> std::size_t {
        if (i < kRing) return i + 1;
        return 1 + (static_cast<std::uint32_t>(i) * 2654435761u >> 7) % kRing;
    };
    const auto record = [&](std::size_t i) {
        auto bytes = pattern(sizeOf(i), static_cast<unsigned>(i));
        const auto number = static_cast<std::uint32_t>(i);
        std::memcpy(bytes.data(), &number, std::min(bytes.size(), sizeof(number)));
        return bytes;
    };
    const auto body = [&] {
        auto client = openStreamInChild();
        if (!client) return 12;
        std::uint32_t state = 99;
        std::size_t batch = 0;
        std::size_t held = 0;
        for (std::size_t i = 0; i < kRecords; ++i) {
            auto m = client->receive(kLong, false);
            if (!m) return 13;
            if (m->bytes != record(i)) return 14;
            state = state * 1103515245u + 12345u;
            held += m->bytes.size();
            // Free space lies in at most two pieces, so the next record is sure
            // to fit only while twice its size fits beside what is held.
            const bool mustGiveBack = held + 2 * sizeOf(i + 1) > kRing;
            if (++batch > (state >> 16) % 40 || mustGiveBack) {
                // The service closes once its last record is written, maybe
                // before everything is given back.
                (void)client->giveBack(m->offset, static_cast<std::uint32_t>(m->bytes.size()));
                batch = 0;
                held = 0;
            }
            if (i % 53 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        return client->receive(kLong).error() == Error::Disconnected ? 0 : 15;
    };
    const auto pause = [](std::size_t i) {
        if (i % 101 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
    };
    EXPECT_EQ(streamToChild(body, kRing, kRecords, record, pause), 0);
}

}  // namespace
}  // namespace utils::pipe
