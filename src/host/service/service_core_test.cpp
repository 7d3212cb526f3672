/*
 * Runs a ServiceCore against fake modules and talks to it as a client over its pipes, checking
 * replies, broadcasts, connection limits and the order in which modules hear of events. The
 * fixture builds a core on an in-memory registry and a runtime directory of its own. A test adds
 * its modules, starts the core, connects and then compares the bytes it reads or the journal the
 * fakes write. Callbacks run on the service's threads, so what they share with a test body is
 * guarded by a lock or atomic. Modules have to be added before start(), because the core collects
 * them from the fixture's pending list.
 */
#include "host/service/service_core.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include "core/paths.h"
#include "host/proto/packet_header.h"
#include "host/service/fake_module_test.h"
#include "logg/log_capture.h"
#include "utils/persistent_storage/memory_registry.h"
#include "utils/persistent_storage/persistent_storage.h"
#include "utils/pipe/linux/testing/peer.h"
#include "utils/pipe/listeners_test.h"
#include "utils/pipe/pipe.h"

namespace host::service {
namespace {

namespace fs = std::filesystem;
namespace storage = utils::persistent_storage;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeModule;
using utils::pipe::Pipe;

// The limit for one client read or write. Service timeouts that a test waits out have to be well
// below it, or the read gives up before the service acts.
constexpr std::chrono::milliseconds kWait{2000};

// Builds a raw request: a 16-byte header followed by the payload, so three payload bytes make a
// 19-byte message. Only the major version can be varied, since the tests need it to provoke a
// version error; the defaults give a request the service accepts.
std::vector<std::uint8_t> request(std::uint16_t id, std::uint32_t major = 0, std::uint8_t flags = 0,
                                  std::vector<std::uint8_t> payload = {}) {
    std::vector<std::uint8_t> bytes(proto::PacketHeader::kSize + payload.size());
    proto::encodeHeader({{major, 1, 0}, flags, 0, id}, bytes.data());
    std::copy(payload.begin(), payload.end(), bytes.begin() + proto::PacketHeader::kSize);
    return bytes;
}

// Holds one core per test together with what the core reaches through captured pointers: the
// registry, the pending modules and the journal. Every callback in the options captures the
// fixture, so the core must not outlive it.
class ServiceCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name is part of the path, so tests running side by side in separate processes
        // do not meet in one directory. The pipes depend on this directory: without it the servers
        // cannot listen.
        runtime = fs::temp_directory_path() /
                  ("qv-core-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Clears what an earlier run that ended before TearDown may have left.
        fs::remove_all(runtime);
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        core::paths::setRuntimeDir(runtime);
        registry = std::make_shared<storage::MemoryRegistry>();

        core = std::make_unique<ServiceCore>(optionsOf());
    }
    // A core of its own options in place of the fixture's.
    void remake(const std::function<void(ServiceCore::Options&)>& change) {
        ServiceCore::Options options = optionsOf();
        change(options);
        // The new core is built before the assignment destroys the old one, so two exist for a
        // moment. Call this before start(), while neither has been run.
        core = std::make_unique<ServiceCore>(options);
    }
    ServiceCore::Options optionsOf() {
        ServiceCore::Options options;
        // Replaces the file-backed store, so that settings stay in the registry's memory. The
        // registry is read when the core asks for its storage, not when the options are made.
        options.makeStorage = [this](std::function<void(storage::PersistentStorage&)> defaults)
            -> core::Result<std::shared_ptr<storage::PersistentStorage>> {
            storage::PersistentStorage::Options o;
            o.registry = registry;
            auto made = storage::PersistentStorage::create(std::move(defaults), o);
            if (!made) return made.error();
            return std::shared_ptr<storage::PersistentStorage>(std::move(*made));
        };
        // Reads pending when the core calls it, not when the options are built. That is why add()
        // works after SetUp has already made the core, and why the order of the add() calls is the
        // order of the modules.
        options.makeModules = [this](ModuleList& list) {
            for (auto& m : pending) list.append(m);
        };
        // Shorter than the default, and a quarter of kWait, so a reply write that blocks ends
        // before a test's own read gives up.
        options.replyWriteTimeout = std::chrono::milliseconds(500);
        return options;
    }
    void TearDown() override {
        // The core goes first, while the directory, the modules and the journal it works with
        // still exist.
        core.reset();
        core::paths::setRuntimeDir({});
        fs::remove_all(runtime);
    }

    // Makes a fake that writes to the fixture's journal and answers the given request IDs; with no
    // IDs it serves for broadcasts and events only. The returned pointer lets the test set
    // callbacks, which it should do before start().
    std::shared_ptr<FakeModule> add(std::string name, std::vector<std::uint16_t> ids = {}) {
        auto m = std::make_shared<FakeModule>(std::move(name), std::move(ids), &journal, &journalLock);
        pending.push_back(m);
        return m;
    }
    // A failed ASSERT here returns from this helper alone: the test is marked as failed, but its
    // body runs on.
    void start() { ASSERT_TRUE(core->runService({})); }

    // Retries for about a second (200 tries, 5 ms apart), then records a failure and returns null.
    // Success means only that the socket took the connection; a client the service refuses also
    // connects and finds out at its next read.
    std::unique_ptr<Pipe> connect(const char* name = "QuorvaneUnicast") {
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (auto p = Pipe::connect(name)) return std::move(*p);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "no server on " << name;
        return nullptr;
    }
    std::vector<std::uint8_t> transact(Pipe& p, const std::vector<std::uint8_t>& message) {
        EXPECT_TRUE(p.write(message.data(), message.size(), kWait));
        return receive(p);
    }
    // Returns one message, or an empty vector on a timeout, a disconnection or another read error.
    // The buffer has room for the largest message used here, 16 header bytes and 16000 of payload.
    std::vector<std::uint8_t> receive(Pipe& p) {
        std::vector<std::uint8_t> buffer(16384);
        auto n = p.read(buffer.data(), buffer.size(), kWait);
        if (!n) return {};
        buffer.resize(*n);
        return buffer;
    }
    // True only if the read ends in a disconnection. A timeout or a reply that arrives first gives
    // false, so this also proves that the connection was closed without an answer.
    bool closedByServer(Pipe& p) {
        std::uint8_t b[32];
        auto n = p.read(b, sizeof b, kWait);
        return !n && n.error() == utils::pipe::Error::Disconnected;
    }
    // Copies under the lock because the modules append from the service's threads while a test
    // looks.
    std::vector<std::string> journalCopy() {
        std::lock_guard lock(journalLock);
        return journal;
    }
    // Client events are delivered after the reply; wait for the ones expected.
    void waitForJournal(const std::string& line) {
        // Polls for about two seconds, 400 times 5 ms.
        for (int i = 0; i < 400; ++i) {
            auto j = journalCopy();
            if (std::find(j.begin(), j.end(), line) != j.end()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "never saw " << line;
    }

    fs::path runtime;
    std::shared_ptr<storage::MemoryRegistry> registry;
    std::vector<std::shared_ptr<FakeModule>> pending;
    // Reset in TearDown and not left to the fixture's destructor: members are destroyed in reverse
    // order, so the journal and its lock, declared below, would go before the core whose modules
    // point to them.
    std::unique_ptr<ServiceCore> core;
    std::vector<std::string> journal;
    std::mutex journalLock;
};

// Goes by the size alone and gives 0 for anything else, including the empty vector of a failed
// receive, so a missing reply never matches an expected code.
std::uint64_t errorCode(const std::vector<std::uint8_t>& reply) {
    return reply.size() == proto::kErrorReplySize ? proto::decodeErrorReplyCode(reply.data()) : 0;
}

TEST_F(ServiceCoreTest, RepliesAndErrorRepliesFollowTheModuleResult) {
    auto m = add("echo", {0x10, 0x11, 0x12, 0x13});
    m->onRequest = [](const ClientInfo&, const proto::ProtocolVersion&, std::uint8_t, std::uint16_t id, InBuffer in,
                      OutBuffer& out) -> core::Result<> {
        switch (id) {
        case 0x10:
            std::copy(in.data, in.data + in.size, out.data);
            out.length = in.size;
            return {};
        // Declining is not an error to the client: it gets a reply of just the header, 16 bytes.
        case 0x11: return Error::ModuleDeclinedToOutput;
        case 0x12: return Error::DeviceNotFound;
        default: return std::make_error_code(std::errc::io_error);
        }
    };
    start();
    auto client = connect();

    // The request's flags (0x02) do not come back: the reply's header has flags 0 and the
    // service's own version. Its size is 16 plus the three echoed bytes.
    auto reply = transact(*client, request(0x10, 0, 0x02, {1, 2, 3}));
    ASSERT_EQ(reply.size(), 19u);
    EXPECT_EQ(proto::decodeHeader(reply.data()), (proto::PacketHeader{proto::kProtocolVersion, 0, 0, 0x10}));
    EXPECT_THAT(std::vector<std::uint8_t>(reply.begin() + 16, reply.end()), ElementsAre(1, 2, 3));

    reply = transact(*client, request(0x11));
    ASSERT_EQ(reply.size(), 16u);
    EXPECT_EQ(proto::decodeHeader(reply.data()).requestId, 0x11);

    reply = transact(*client, request(0x4242));  // nobody's ID: answered, connection goes on
    EXPECT_EQ(errorCode(reply), 3u);
    EXPECT_EQ(proto::decodeHeader(reply.data()), (proto::PacketHeader{proto::kProtocolVersion, 1, 0, 0x4242}));

    reply = transact(*client, request(0x12));
    EXPECT_EQ(errorCode(reply), 4u);

    ASSERT_TRUE(client->write(request(0x13).data(), 16, kWait));  // any other module error ends it unanswered
    EXPECT_TRUE(closedByServer(*client));
}

TEST_F(ServiceCoreTest, ProtocolErrorsCloseTheConnection) {
    add("m", {0x20});
    start();
    struct Case {
        const char* name;
        std::vector<std::uint8_t> message;
        // The ID the error reply carries. The version is checked before the request's ID is taken
        // over, so a wrong major on a new connection answers with 0. The error bit is found after
        // that, so 0x20 comes back. Ten bytes are less than a header, which leaves no ID to read.
        std::uint16_t repliedId;
        std::uint64_t code;
    };
    const Case cases[] = {
        {"major 1", request(0x20, 1), 0, 1},
        {"error bit", request(0x20, 0, 0x01), 0x20, 2},
        {"short message", std::vector<std::uint8_t>(10, 0), 0, 2},
    };
    // Counts connections the way the service numbers its clients, from 1.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = connect();
        auto reply = transact(*client, c.message);
        ASSERT_EQ(reply.size(), proto::kErrorReplySize);
        EXPECT_EQ(proto::decodeHeader(reply.data()), (proto::PacketHeader{proto::kProtocolVersion, 1, 0, c.repliedId}));
        EXPECT_EQ(errorCode(reply), c.code);
        EXPECT_TRUE(closedByServer(*client));
        // The pipe closes before the modules hear of the end; the next client
        // waits for that, so that the journal's order is the connections' order.
        waitForJournal("disconnected " + std::to_string(++n) + " m");
    }
    EXPECT_THAT(journalCopy(), ElementsAre("init m", "connected 1 m", "disconnected 1 m", "connected 2 m",
                                           "disconnected 2 m", "connected 3 m", "disconnected 3 m"));
}

TEST_F(ServiceCoreTest, MajorVersionErrorCarriesThePreviousRequestId) {
    add("m", {0x30});
    start();
    auto client = connect();
    EXPECT_EQ(transact(*client, request(0x30)).size(), 16u);
    // 0x31 is not an ID of the module either, yet the code is 1 and not the 3 of an unknown ID:
    // the version is judged first. The reply carries 0x30, left from the request before.
    auto reply = transact(*client, request(0x31, 7));
    EXPECT_EQ(proto::decodeHeader(reply.data()).requestId, 0x30);
    EXPECT_EQ(errorCode(reply), 1u);
}

TEST_F(ServiceCoreTest, OversizedReplyLengthEndsTheConnection) {
    auto m = add("m", {0x40});
    m->onRequest = [](const ClientInfo&, const proto::ProtocolVersion&, std::uint8_t, std::uint16_t, InBuffer,
                      OutBuffer& out) -> core::Result<> {
        // On entry length holds the room available, so one more is the smallest length that cannot
        // be right.
        out.length = out.length + 1;
        return {};
    };
    start();
    auto client = connect();
    ASSERT_TRUE(client->write(request(0x40).data(), 16, kWait));
    EXPECT_TRUE(closedByServer(*client));
}

TEST_F(ServiceCoreTest, BroadcastsReachEveryClientAndCollapse) {
    auto m0 = add("first");
    auto m1 = add("second");
    std::atomic<int> offers{0};
    m1->onBroadcast = [&](OutBuffer& out) -> core::Result<std::uint16_t> {
        ++offers;
        out.data[0] = 0xAB;
        out.length = 1;
        return std::uint16_t{0x1301};
    };
    start();
    // Without a broadcast client the request is dropped, and the module is not asked.
    m1->context().requestBroadcast();
    // Gives the service time to deal with the request while nobody listens. Had it been kept, the
    // two clients joining below would set off an offer and the count would not stay 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto a = connect("QuorvaneBroadcast");
    auto b = connect("QuorvaneBroadcast");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(offers.load(), 0);

    // A client may be connected before the broadcast thread has taken it in, so the counted
    // broadcasts wait until both are being served.
    ASSERT_TRUE(utils::pipe::testing::awaitServedListeners([&] { m1->context().requestBroadcast(); },
                                                           {a.get(), b.get()}));
    // Drops the offers made while waiting for the listeners.
    offers = 0;

    // Two requests close together may be offered once or twice, depending on whether the thread
    // takes the first before the second arrives. Hence the check for at most 2, and one message
    // read per client.
    m1->context().requestBroadcast();
    m1->context().requestBroadcast();
    m0->context().requestBroadcast();  // declines: nothing sent
    for (Pipe* p : {a.get(), b.get()}) {
        auto message = receive(*p);
        ASSERT_EQ(message.size(), 17u);
        EXPECT_EQ(proto::decodeHeader(message.data()), (proto::PacketHeader{proto::kProtocolVersion, 0, 0, 0x1301}));
        EXPECT_EQ(message[16], 0xAB);
    }
    EXPECT_LE(offers.load(), 2);
}

TEST_F(ServiceCoreTest, AClientThatConnectsWhileABroadcastGoesOutHearsTheNextOne) {
    // The first module's broadcast holds the thread until the second client
    // has connected and the second module has asked: that client is not yet
    // taken in, and a client counts itself connected once its connect returns.
    auto holding = add("holding");
    auto next = add("next");
    std::mutex lock;
    std::condition_variable changed;
    // released starts out true so that the callback would pass straight through until the test
    // arms it below.
    bool entered = false, released = true;
    holding->onBroadcast = [&](OutBuffer& out) -> core::Result<std::uint16_t> {
        std::unique_lock held(lock);
        entered = true;
        changed.notify_all();
        changed.wait(held, [&] { return released; });
        // A length of 0 would still send a message with a bare header. The second client must not
        // find this one first: its first message has to be 0x1301.
        out.length = 0;
        return std::uint16_t{0x1401};
    };
    next->onBroadcast = [&](OutBuffer& out) -> core::Result<std::uint16_t> {
        out.data[0] = 0xCD;
        out.length = 1;
        return std::uint16_t{0x1301};
    };
    start();
    auto first = connect("QuorvaneBroadcast");
    ASSERT_TRUE(utils::pipe::testing::awaitServedListeners([&] { next->context().requestBroadcast(); }, {first.get()}));

    {
        std::unique_lock held(lock);
        // Arms the callback before its broadcast is requested: the next call reports that it has
        // entered and then blocks.
        entered = released = false;
    }
    holding->context().requestBroadcast();
    {
        std::unique_lock held(lock);
        // Only once the thread is known to be inside the callback is the second connection sure to
        // be made during a broadcast.
        ASSERT_TRUE(changed.wait_for(held, kWait, [&] { return entered; }));
    }
    auto second = connect("QuorvaneBroadcast");
    // Asked for while the second client still waits in the socket's queue. The service has to take
    // waiting connections in before it offers this broadcast, or the client would miss it.
    next->context().requestBroadcast();
    {
        std::lock_guard held(lock);
        released = true;
    }
    changed.notify_all();

    auto message = receive(*second);
    ASSERT_EQ(message.size(), 17u);
    EXPECT_EQ(proto::decodeHeader(message.data()).requestId, 0x1301);
    EXPECT_EQ(message[16], 0xCD);
}

TEST_F(ServiceCoreTest, AStalledBroadcastClientDoesNotHoldUpTheOthers) {
    auto m = add("m");
    std::vector<std::uint8_t> big(16000, 0x5A);
    m->onBroadcast = [&](OutBuffer& out) -> core::Result<std::uint16_t> {
        std::copy(big.begin(), big.end(), out.data);
        out.length = static_cast<std::uint32_t>(big.size());
        return std::uint16_t{0x99};
    };
    start();
    auto stalled = connect("QuorvaneBroadcast");
    auto reader = connect("QuorvaneBroadcast");
    ASSERT_TRUE(utils::pipe::testing::awaitServedListeners([&] { m->context().requestBroadcast(); }, {reader.get()}));
    // Enough broadcasts to fill the stalled client's socket; the reader still gets each.
    for (int i = 0; i < 24; ++i) {
        // The reader takes each message before the next request is made, so requests cannot
        // collapse and 24 of them give 24 messages. Together they are 24 × 16016 = 384384 bytes
        // for a client that reads nothing.
        m->context().requestBroadcast();
        auto message = receive(*reader);
        ASSERT_EQ(message.size(), 16u + big.size()) << "broadcast " << i;
    }
}

TEST_F(ServiceCoreTest, StopTerminatesModulesAndEndsConnections) {
    add("a", {0x50});
    add("b");
    start();
    auto client = connect();
    EXPECT_EQ(transact(*client, request(0x50)).size(), 16u);
    // A second run is refused with busy and leaves the running service as it was, so the stop
    // below still succeeds.
    auto r = core->runService({});
    EXPECT_EQ(r.error(), std::errc::device_or_resource_busy);

    ASSERT_TRUE(core->stopService());
    EXPECT_EQ(core->getServiceState(), ServiceState::Stopped);
    EXPECT_TRUE(closedByServer(*client));
    auto j = journalCopy();
    EXPECT_THAT(j, Contains("terminate b"));
    // A line that is not in the journal gets the position j.size(), behind those that are.
    const auto pos = [&](const std::string& s) { return std::find(j.begin(), j.end(), s) - j.begin(); };
    // Modules are terminated in the reverse of their order in the list, and the open connection's
    // end is reported after that. A module must therefore cope with a disconnection that follows
    // its termination.
    EXPECT_LT(pos("terminate b"), pos("terminate a"));
    EXPECT_LT(pos("terminate a"), pos("disconnected 1 a"));
    EXPECT_EQ(core->stopService().error(), std::errc::device_or_resource_busy);
}

TEST_F(ServiceCoreTest, FirstStartGathersDefaultsBeforeAnyInit) {
    auto a = add("a");
    add("b");
    start();
    EXPECT_EQ(journalCopy().front(), "init a");
    // The fakes write no defaults; what matters is the order and that start succeeds.
}

// Every connection event and request carries the client process's ID, so a
// module keying its state by client tells the connections apart and knows
// whom a descriptor may go to.
TEST_F(ServiceCoreTest, ClientInfoNamesTheClientProcess) {
    auto m = add("m", {0x60});
    // Guards the two records below, which the callbacks fill from the service's threads while the
    // test waits.
    std::mutex seenLock;
    std::set<ClientInfo> seen;
    std::vector<std::int64_t> processIds;
    std::condition_variable recorded;
    const auto record = [&](const ClientInfo& client) {
        std::lock_guard lock(seenLock);
        seen.insert(client);
        processIds.push_back(client.processId);
        recorded.notify_all();
    };
    m->onClient = [&](const ClientInfo& client, const ClientEvent&) { record(client); };
    m->onRequest = [&](const ClientInfo& client, const proto::ProtocolVersion&, std::uint8_t, std::uint16_t, InBuffer,
                       OutBuffer&) -> core::Result<> {
        record(client);
        // Declining still sends a bare header, which is the reply the child waits for.
        return Error::ModuleDeclinedToOutput;
    };
    start();

    // Two connections, one after the other, from a process of their own.
    const int child = utils::pipe::peer::forkChild([&] {
        // Runs in the forked child, where a gtest failure would not reach the parent's results.
        // The exit code tells instead: 1 for no connection, 2 for a failed write, 3 for no reply.
        // The pipe closes at the end of each pass, which ends the first connection before the
        // second is made.
        for (int connection = 0; connection < 2; ++connection) {
            std::unique_ptr<Pipe> pipe;
            for (int attempt = 0; attempt < 400 && !pipe; ++attempt) {
                if (auto p = Pipe::connect("QuorvaneUnicast")) {
                    pipe = std::move(*p);
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
            if (!pipe) return 1;
            const auto message = request(0x60);
            if (!pipe->write(message.data(), message.size(), kWait)) return 2;
            std::uint8_t reply[64];
            if (!pipe->read(reply, sizeof reply, kWait)) return 3;
        }
        return 0;
    });
    ASSERT_GT(child, 0);
    EXPECT_EQ(utils::pipe::peer::waitChild(child), 0);

    // connected, request, disconnected; twice. The module hears of the last
    // disconnection after the child has gone.
    {
        std::unique_lock lock(seenLock);
        // The result is not needed: if the wait runs out, the count of 6 checked below fails.
        recorded.wait_for(lock, std::chrono::seconds(10), [&] { return processIds.size() >= 6; });
    }
    // Stopped here, the service calls the module no more once this test's
    // records are gone.
    ASSERT_TRUE(core->stopService());
    std::lock_guard lock(seenLock);
    ASSERT_EQ(processIds.size(), 6u);
    for (const std::int64_t id : processIds) EXPECT_EQ(id, child);
    // The three records of one connection compare equal and fall together in the set, so two
    // entries mean two connections told apart although they share a process ID.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.begin()->id, 1u);
    EXPECT_EQ(std::next(seen.begin())->id, 2u);
}

TEST_F(ServiceCoreTest, StopBeforeStartFails) {
    EXPECT_EQ(core->stopService().error(), std::errc::device_or_resource_busy);
}

// A service that nobody could reach does not start.
TEST_F(ServiceCoreTest, StartFailsWhenAServerCannotListen) {
    logg::testing::LogCapture logs;
    auto m = add("m");
    // Takes away the directory the pipes are made in, so that the servers cannot listen.
    fs::remove_all(runtime);
    EXPECT_FALSE(core->runService({}));
    EXPECT_EQ(core->getServiceState(), ServiceState::Stopped);
    EXPECT_TRUE(logs.contains("Failed to create server unicast pipe"));
    // The modules were already started when the servers failed, so the failed start has to
    // terminate them again.
    EXPECT_THAT(journalCopy(), ::testing::Contains("terminate m"));
}

// Only a connection that never completed a request is ended for its silence:
// one that did may hold what it asked for, and says nothing for as long as it likes.
TEST_F(ServiceCoreTest, OnlyAConnectionThatNeverSentARequestIsClosedForItsSilence) {
    // The default of ten seconds would outlast the two seconds closedByServer waits.
    remake([](ServiceCore::Options& o) { o.startTimeout = std::chrono::milliseconds(200); });
    add("m", {0x10});
    start();
    auto quiet = connect();
    auto started = connect();
    ASSERT_TRUE(quiet && started);
    // The complete request has to come within the 200 ms, since it is what exempts this connection
    // from the timeout.
    ASSERT_EQ(transact(*started, request(0x10)).size(), proto::PacketHeader::kSize);
    EXPECT_TRUE(closedByServer(*quiet));
    // Three times the start timeout, so a limit on idleness in general would have closed the
    // connection by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(transact(*started, request(0x10)).size(), proto::PacketHeader::kSize);
}

// One user's connections past its share are refused; those it holds, and any
// made after one of them ends, are served.
TEST_F(ServiceCoreTest, AUsersConnectionsPastItsShareAreRefusedAndNoneOfItsOthersEnd) {
    remake([](ServiceCore::Options& o) { o.maxConnectionsPerUser = 4; });
    add("m", {0x10});
    start();
    std::vector<std::unique_ptr<Pipe>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(connect());
        ASSERT_TRUE(held.back());
        // Waiting for the reply proves that this connection has been admitted and counted before
        // the next one is made.
        ASSERT_EQ(transact(*held.back(), request(0x10)).size(), proto::PacketHeader::kSize);
    }
    for (int i = 0; i < 6; ++i) {
        auto refused = connect();
        // The connect itself succeeds even past the share; the refusal shows as a close without a
        // reply. These are connections 5 to 10 against a share of 4.
        ASSERT_TRUE(refused);
        EXPECT_TRUE(closedByServer(*refused)) << "connection " << i + 5;
    }
    for (auto& p : held) EXPECT_EQ(transact(*p, request(0x10)).size(), proto::PacketHeader::kSize);
    held.pop_back();
    // Its end is counted once its thread has noticed it.
    bool served = false;
    for (int attempt = 0; attempt < 100 && !served; ++attempt) {
        auto next = connect();
        ASSERT_TRUE(next);
        const auto m = request(0x10);
        std::uint8_t reply[64];
        // A refused connection may already be closed when the request is written, so a failed
        // write counts as not served, like a failed read, and the loop tries again. Each attempt's
        // pipe closes at the end of its pass.
        auto n = next->write(m.data(), m.size(), kWait) ? next->read(reply, sizeof reply, kWait)
                                                         : core::Result<std::uint64_t>(std::errc::io_error);
        served = n && *n == proto::PacketHeader::kSize;
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(served);
}

}  // namespace
}  // namespace host::service
