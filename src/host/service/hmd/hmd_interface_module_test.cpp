/*
 * Drives the HMD interface module on a simulated USB bus by calling its request handler directly,
 * with encoded requests and decoded replies. A granted lock does not come back as a reply: the
 * handler returns an error asking the core to send a handle, and the callback set in SetUp keeps
 * that handle for the test to inspect. Opening and dropping interfaces happens apart from the
 * requests, so the tests wait for the matching log line before they rely on the new state. The
 * cases cover locks, reservations, unlocks, departing clients, plugging and unplugging, failed
 * opens, bad requests and the stored defaults.
 */
#include "host/service/hmd/hmd_interface_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <optional>
#include <vector>

#include "core/eventually.h"
#include "host/proto/request_ids.h"
#include "host/service/error.h"
#include "logg/log_capture.h"
#include "host/service/sim_bus_test.h"
#include "sim/usb/devices.h"
#include "utils/persistent_storage/memory_registry.h"
#include "utils/persistent_storage/persistent_storage.h"

namespace host::service {
namespace {

using namespace std::chrono_literals;
using Code = proto::ServiceErrorCodes;

// The handle a lock staged with the core, as the core would send it.
struct Staged {
    // Moved in from the callback, so the handle stays with the fixture until the next send()
    // resets it.
    core::UniqueFd handle;
    std::int64_t processId = -1;
    // Writes the final reply once the handle's number in the receiving process is known: it takes
    // a buffer, its size and that number, and returns the reply's length or an error.
    HandleWriter writer;
};

// What one request came back with: a lock status, an unlock code, a staged
// handle (status 0 once the core sends it) or an error.
struct Outcome {
    // Empty exactly when the request failed with an error; a granted lock sets Success here
    // although the handler reported an error.
    std::optional<Code> code;
    std::error_code error;
};

// The module on a simulated bus whose plug events reach it as the service's
// device delivery brings them, with a context that records what the core
// would be asked to do.
class HmdInterfaceModuleTest : public ::testing::Test {
protected:
    // The callbacks have to be in the context before init() receives it. Broadcasts are counted
    // rather than sent, so tests can compare the count before and after a step.
    void SetUp() override {
        ModuleContext context = testing::deliverBusEvents(bus, *module);
        context.requestBroadcast = [this] { ++broadcasts; };
        // staged is a plain optional, so this relies on the callback running inside
        // handleRequest(): send() looks at it as soon as the handler returns, without waiting or
        // locking.
        context.requestSendHandle = [this](core::UniqueFd handle, std::int64_t pid, HandleWriter writer) {
            staged = Staged{std::move(handle), pid, std::move(writer)};
        };
        ASSERT_TRUE(module->init(context));
    }
    // Terminating here makes each test also check that the module ends with success whatever locks
    // and reservations are left. The module ends before the bus loses its observer.
    void TearDown() override {
        EXPECT_TRUE(module->terminate());
        bus->setObserver(nullptr);
        bus->drain();
    }

    // Makes a new device object even for a serial that was plugged before, so a replug shares
    // nothing but the serial with the earlier device. The map keeps the object so that unplug()
    // can name it.
    void plug(const std::string& serial) {
        auto glasses = std::make_shared<sim::usb::SimGlasses>(serial);
        plugged[serial] = glasses;
        bus->plug(glasses);
    }
    // The serial must have gone through plug() and still be in the map; at() throws otherwise. The
    // entry is erased last because the bus call still uses the object it holds.
    void unplug(const std::string& serial) {
        bus->unplug(*plugged.at(serial));
        plugged.erase(serial);
    }

    // Apart from the serial and the name the fields are fixed, so two calls with the same
    // arguments give equal requests; the byte comparison of a queried holder depends on this. The
    // application ID follows the name: "app1" gives "com.example.app1".
    static proto::HmdLockRequest0Packet lockRequest(const std::string& serial, const std::string& name = "app") {
        proto::HmdLockRequest0Packet r;
        proto::setText(r.serial, serial);
        r.processId = static_cast<std::uint64_t>(::getpid());
        r.sdkType = 2;
        proto::setText(r.sdkVersion, "4.1.0");
        proto::setText(r.name, name);
        proto::setText(r.appId, "com.example." + name);
        proto::setText(r.appVersion, "1.2");
        r.flags = 0x10;
        return r;
    }
    // All test clients carry the process ID of the test itself, so the connection ID is what tells
    // them apart.
    static ClientInfo client(std::uint64_t id) { return {id, true, ::getpid()}; }

    // Encodes the request, hands it to the module and turns the three ways it can answer into one
    // Outcome: a staged handle, a decoded reply or an error. It serves lock and unlock, which take
    // the same request record.
    Outcome send(const ClientInfo& c, std::uint16_t id, const proto::HmdLockRequest0Packet& request) {
        std::uint8_t in[proto::kWireSize<proto::HmdLockRequest0Packet>];
        EXPECT_TRUE(proto::encodeHmdLockRequest0Packet(std::span(in), request));
        std::uint8_t out[2048];
        // Goes in as the capacity of the buffer and is read after the call as the size of the
        // reply.
        std::uint32_t length = sizeof out;
        OutBuffer reply{out, length};
        // A handle left from an earlier grant must not make this request look granted.
        staged.reset();
        auto handled = module->handleRequest(c, proto::kProtocolVersion, 0, id, {in, sizeof in}, reply);
        if (!handled) {
            // Both signs are needed for a grant: the special error and a handle that was really
            // staged. The error without a handle is returned as an error, so a test expecting
            // Success fails.
            if (is(handled.error(), Error::ModuleRequestedToSendHandle) && staged) return {Code::Success, {}};
            return {std::nullopt, handled.error()};
        }
        // An unlock answers with a bare code, a lock with a result record, so the request ID
        // decides how the reply is decoded.
        if (id == proto::kUnlockHmdInterface) {
            proto::SimpleData0Packet code;
            EXPECT_TRUE(proto::decodeSimpleData0Packet({out, length}, code));
            return {static_cast<Code>(code.code), {}};
        }
        proto::HmdLockResult0Packet result;
        EXPECT_TRUE(proto::decodeRecord<proto::HmdLockResult0Packet>({out, length}, result));
        // A lock that gets an ordinary reply was not granted: it was reserved, turned away or over
        // the limit. Its serial and handle must therefore be blank, or a client could take the
        // reply for a grant.
        EXPECT_EQ(proto::getText(result.serial).str(), "") << "only a granted lock names its glasses";
        EXPECT_EQ(result.deviceHandle, 0u);
        return {static_cast<Code>(result.status), {}};
    }
    // The name is built from the connection ID, so client 1 locks as "app1" and a later query
    // shows which client holds the glasses.
    Outcome lock(std::uint64_t c, const std::string& serial) {
        return send(client(c), proto::kLockHmdInterface, lockRequest(serial, "app" + std::to_string(c)));
    }
    // Sends the default name "app", not the "app1" used by lock(). The unlock still has to
    // succeed, so the holder is not recognised by the name in its request.
    Outcome unlock(std::uint64_t c, const std::string& serial) {
        return send(client(c), proto::kUnlockHmdInterface, lockRequest(serial));
    }
    // The holder's request as the query returns it; nothing when not locked.
    std::optional<proto::HmdLockRequest0Packet> query(const std::string& serial) {
        proto::GenericSerial0Packet packet;
        proto::setText(packet.serial, serial);
        std::uint8_t in[proto::kWireSize<proto::GenericSerial0Packet>];
        EXPECT_TRUE(proto::encodeGenericSerial0Packet(std::span(in), packet));
        std::uint8_t out[2048];
        std::uint32_t length = sizeof out;
        OutBuffer reply{out, length};
        // Connection 99 takes no lock in these tests: the query must answer a client that has no
        // part in the lock.
        auto handled = module->handleRequest(client(99), proto::kProtocolVersion, 0, proto::kQueryHmdLock,
                                             {in, sizeof in}, reply);
        if (!handled) {
            // Glasses without a holder are reported as this error, whether they are reserved,
            // unlocked or unknown; a different error fails the test.
            EXPECT_TRUE(is(handled.error(), Error::DeviceNotFound)) << handled.error().message();
            return std::nullopt;
        }
        proto::HmdLockRequest0Packet holder;
        EXPECT_TRUE(proto::decodeHmdLockRequest0Packet({out, length}, holder));
        return holder;
    }
    // The service holds the glasses' interface open again (or for the first time).
    bool opened(const std::string& serial, std::size_t times) {
        // The count runs from the start of the capture or its last clear(), so times is a running
        // total: 1 for the first opening, 2 after one unlock or replug. Asking for 1 again after
        // an unlock would return at once on the old line.
        const std::string line = "Connected HMD interface : " + serial;
        return core::testing::eventually([&] { return log.count(line) >= times; });
    }

    // Declared first, so it exists before the module and outlives it.
    logg::testing::LogCapture log;
    std::shared_ptr<sim::usb::SimBus> bus = sim::usb::SimBus::create();
    std::map<std::string, std::shared_ptr<sim::usb::SimGlasses>> plugged;
    // The short delay replaces the default of 200 ms, so tests that wait for another attempt to
    // open stay quick.
    std::shared_ptr<HmdInterfaceModule> module =
        std::make_shared<HmdInterfaceModule>(HmdInterfaceModule::Options{.reopenDelay = 5ms});
    std::atomic<int> broadcasts{0};
    std::optional<Staged> staged;
};

// Compares the encoded bytes, so padding in the structs plays no part and all encoded fields
// count. A record that fails to encode equals nothing, not even itself.
bool sameRecord(const proto::HmdLockRequest0Packet& a, const proto::HmdLockRequest0Packet& b) {
    std::uint8_t x[proto::kWireSize<proto::HmdLockRequest0Packet>], y[sizeof x];
    return proto::encodeHmdLockRequest0Packet(std::span(x), a) && proto::encodeHmdLockRequest0Packet(std::span(y), b) &&
           std::equal(std::begin(x), std::end(x), std::begin(y));
}

TEST_F(HmdInterfaceModuleTest, AGrantedLockLendsTheInterfaceAndTheReplyCarriesSerialAndHandle) {
    plug("QV000001");
    ASSERT_TRUE(opened("QV000001", 1));
    const int before = broadcasts.load();
    ASSERT_EQ(lock(1, "QV000001").code, Code::Success);
    ASSERT_TRUE(staged && staged->handle);
    EXPECT_EQ(staged->processId, ::getpid()) << "the request's process";
    EXPECT_EQ(broadcasts.load(), before + 1);
    EXPECT_TRUE(log.contains("Locking HMD interface for client:\n    State    : Locked\n    Serial   : 'QV000001'\n"
                             "    Name     : 'app1'\n    App ID   : 'com.example.app1'\n    App Ver  : '1.2'\n"
                             "    SDK Ver  : '4.1.0'\n    SDK Type : 0x2\n    Flags    : 0x10\n"));

    std::uint8_t out[64];
    // The test plays the core's part here and passes 7 as the handle's number in the client's
    // process; the same 7 has to appear in the decoded reply.
    auto length = staged->writer(out, sizeof out, 7);
    ASSERT_TRUE(length);
    proto::HmdLockResult0Packet result;
    ASSERT_TRUE(proto::decodeRecord<proto::HmdLockResult0Packet>({out, *length}, result));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(proto::getText(result.serial).str(), "QV000001");
    EXPECT_EQ(result.deviceHandle, 7u);

    const auto holder = query("QV000001");
    ASSERT_TRUE(holder);
    EXPECT_TRUE(sameRecord(*holder, lockRequest("QV000001", "app1"))) << "the holder's request byte for byte";
}

// The turns of three clients at one pair of glasses, step by step.
TEST_F(HmdInterfaceModuleTest, LocksReservationsAndUnlocksTakeTurns) {
    plug("QV000001");
    ASSERT_TRUE(opened("QV000001", 1));
    // Reopened sends no request. It waits until the service holds the interface again after the
    // unlock; without it client 1's next lock could still find the interface closed and get
    // ReserveSuccess instead of Success.
    enum Op { Lock, Unlock, Reopened };
    struct Step {
        const char* what;
        Op op;
        std::uint64_t client;
        Code expected;
    };
    // The steps build on each other, so their order matters. Client 1 reserves while it holds the
    // lock, unlocks, and later locks by that reservation, which uses it up: that is why client 2
    // can reserve right after. Client 2's reservation then blocks client 1, although client 1 is
    // the holder.
    const Step steps[] = {
        {"a lends the interface", Lock, 1, Code::Success},
        {"the first to ask while it is lent reserves, the holder too", Lock, 1, Code::ReserveSuccess},
        {"the owner of the reservation asks again", Lock, 1, Code::ReserveSuccess},
        {"another client while the reservation stands", Lock, 2, Code::Unavailable},
        {"unlock by a client that does not hold it", Unlock, 2, Code::InterfaceNotOwned},
        {"unlock by the holder", Unlock, 1, Code::Success},
        {"unlock of glasses nobody locked", Unlock, 1, Code::InterfaceNotLocked},
        {"", Reopened, 0, Code::Success},
        {"the unlock kept the reservation: others are turned away", Lock, 3, Code::Unavailable},
        {"the reservation's owner locks", Lock, 1, Code::Success},
        {"the first to ask now reserves", Lock, 2, Code::ReserveSuccess},
        {"so the holder is turned away", Lock, 1, Code::Unavailable},
    };
    // The first opening was already awaited above, so the Reopened step waits for the second.
    std::size_t opens = 1;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.op == Reopened) {
            ASSERT_TRUE(opened("QV000001", ++opens));
            continue;
        }
        const int before = broadcasts.load();
        const auto outcome = s.op == Lock ? lock(s.client, "QV000001") : unlock(s.client, "QV000001");
        EXPECT_FALSE(outcome.error) << outcome.error.message();
        EXPECT_EQ(outcome.code, s.expected);
        // An unlock is announced even when it is refused, as for client 2, while a lock is
        // announced just when it is granted. Reservations and refusals leave the count unchanged.
        const bool announced = s.op == Unlock || s.expected == Code::Success;
        EXPECT_EQ(broadcasts.load(), before + (announced ? 1 : 0));
    }
    // The refused lock in the last step must not have cost client 1 the lock it holds.
    ASSERT_TRUE(query("QV000001"));
    EXPECT_EQ(proto::getText(query("QV000001")->name).str(), "app1");
}

TEST_F(HmdInterfaceModuleTest, GlassesNotPluggedInAreReservedAndAReservationIsNoHolder) {
    EXPECT_EQ(lock(1, "QV000009").code, Code::ReserveSuccess);
    EXPECT_EQ(lock(2, "QV000009").code, Code::Unavailable);
    // The reserved serial and one nobody has asked for give the same answer: a reservation does
    // not show up in the lock query.
    EXPECT_FALSE(query("QV000009"));
    EXPECT_FALSE(query("QV000001"));
    EXPECT_EQ(broadcasts.load(), 0);

    // When they come, only the reservation's owner gets them.
    plug("QV000009");
    ASSERT_TRUE(opened("QV000009", 1));
    // The interface is open and unlocked by now, so it is client 1's reservation alone that turns
    // client 2 away.
    EXPECT_EQ(lock(2, "QV000009").code, Code::Unavailable);
    EXPECT_EQ(lock(1, "QV000009").code, Code::Success);
}

// Each reservation keeps its whole request: a connection gets four for glasses
// that never came, as many as it likes for glasses that did, and its
// departure gives its share back.
TEST_F(HmdInterfaceModuleTest, ReservationsOfGlassesThatNeverCameAreBoundedPerConnection) {
    // Taken from the default limits so the test follows a change there. With four, client 1
    // reserves MADEUP0 to MADEUP3 and its fifth serial, MADEUP9, overflows; the bound has to stay
    // below nine for the later serials to be new ones.
    const std::size_t bound = ClientLimits{}.unknownSerialsPerConnection;
    for (std::size_t i = 0; i < bound; ++i) EXPECT_EQ(lock(1, "MADEUP" + std::to_string(i)).code, Code::ReserveSuccess);
    EXPECT_EQ(lock(1, "MADEUP9").code, Code::Overflow);
    EXPECT_EQ(lock(2, "MADEUP9").code, Code::ReserveSuccess) << "another connection's share";
    // Client 1 is at its limit, but asking again for a serial it already reserved adds nothing, so
    // it is not an overflow.
    EXPECT_EQ(lock(1, "MADEUP0").code, Code::ReserveSuccess) << "its own again";

    // Glasses that came and went are not counted.
    plug("QV000007");
    ASSERT_TRUE(opened("QV000007", 1));
    EXPECT_EQ(lock(3, "QV000007").code, Code::Success);
    unplug("QV000007");
    // The wait matters: until the unplugging is handled, client 3 still counts as holder, and
    // client 1 would be given the reservation that the next line expects client 3 to have.
    ASSERT_TRUE(core::testing::eventually([&] { return log.count("Dropped HMD interface : QV000007") >= 1; }));
    EXPECT_EQ(lock(1, "QV000007").code, Code::Unavailable) << "the holder of unplugged glasses keeps its reservation";
    module->onClientEvent(client(3), ClientEvent::Disconnected);
    // Client 1 still has its full share of made-up serials, yet gets this one because the glasses
    // have arrived once since the start.
    EXPECT_EQ(lock(1, "QV000007").code, Code::ReserveSuccess);
    module->onClientEvent(client(1), ClientEvent::Disconnected);
    // Needs a serial nobody has reserved: client 2 still holds MADEUP9, so asking for that would
    // give Unavailable and prove nothing about the returned share.
    EXPECT_EQ(lock(1, "MADEUP8").code, Code::ReserveSuccess);
}

TEST_F(HmdInterfaceModuleTest, ADepartingClientsLocksAndReservationsGoAndTheInterfaceIsReopened) {
    plug("QV000001");
    plug("QV000002");
    ASSERT_TRUE(opened("QV000001", 1) && opened("QV000002", 1));
    ASSERT_EQ(lock(1, "QV000001").code, Code::Success);
    // Client 1 now has a lock and a reservation on the same glasses, plus a reservation of glasses
    // that are not there; its departure has to clear all three.
    ASSERT_EQ(lock(1, "QV000001").code, Code::ReserveSuccess);
    ASSERT_EQ(lock(1, "QV000003").code, Code::ReserveSuccess);
    ASSERT_EQ(lock(2, "QV000002").code, Code::Success);

    int before = broadcasts.load();
    module->onClientEvent(client(1), ClientEvent::Disconnected);
    // One broadcast covers the whole departure, not one for each lock or reservation that goes.
    EXPECT_EQ(broadcasts.load(), before + 1);
    EXPECT_EQ(log.count("Unlocking HMD for disconnected client [QV000001]"), 1u);
    EXPECT_EQ(log.count("Cancelling HMD reservation for disconnected client [QV000001]"), 1u);
    EXPECT_EQ(log.count("Cancelling HMD reservation for disconnected client [QV000003]"), 1u);
    EXPECT_EQ(log.levelOf("Unlocking HMD for disconnected client"), static_cast<int>(logg::LogLevel::Warning));
    ASSERT_TRUE(opened("QV000001", 2));
    EXPECT_FALSE(query("QV000001"));
    // Would be Unavailable if client 1's reservation of these glasses had outlived it.
    EXPECT_EQ(lock(3, "QV000001").code, Code::Success) << "free for anyone";
    EXPECT_EQ(lock(3, "QV000003").code, Code::ReserveSuccess);
    EXPECT_TRUE(query("QV000002")) << "another client's lock stays";

    // A client that held nothing is still announced.
    before = broadcasts.load();
    module->onClientEvent(client(7), ClientEvent::Disconnected);
    EXPECT_EQ(broadcasts.load(), before + 1);
}

TEST_F(HmdInterfaceModuleTest, UnpluggedLockedGlassesLeaveTheirHolderAReservation) {
    struct Case {
        const char* name;
        bool otherReservedFirst;
    };
    for (const auto& c : {Case{"the lock becomes the holder's reservation", false},
                          Case{"a reservation that stands wins over the lock", true}}) {
        SCOPED_TRACE(c.name);
        // Each case uses its own glasses, since the first ends with client 1 still holding
        // QV000001.
        const std::string serial = c.otherReservedFirst ? "QV000002" : "QV000001";
        // Restarts the counts that opened() relies on and keeps the level check below from
        // matching a line of the previous case.
        log.clear();
        plug(serial);
        ASSERT_TRUE(opened(serial, 1));
        ASSERT_EQ(lock(1, serial).code, Code::Success);
        if (c.otherReservedFirst) {
            ASSERT_EQ(lock(2, serial).code, Code::ReserveSuccess);
        }
        const int before = broadcasts.load();
        unplug(serial);
        // Unplugging is handled apart from this thread; checking the broadcasts or the query
        // earlier could see the state before it.
        ASSERT_TRUE(core::testing::eventually([&] { return log.contains("Dropped HMD interface : " + serial); }));
        EXPECT_EQ(log.levelOf("Dropped HMD interface"), static_cast<int>(logg::LogLevel::Debug));
        EXPECT_EQ(broadcasts.load(), before) << "no broadcast";
        EXPECT_FALSE(query(serial));

        plug(serial);
        ASSERT_TRUE(opened(serial, 2));
        // In the first case client 1's lock turned into a reservation, so client 2 is refused. In
        // the second, client 2's reservation stood already and client 1 keeps nothing. The other
        // client asks first, because with no reservation in place it would be granted the lock and
        // show the error.
        const std::uint64_t owner = c.otherReservedFirst ? 2 : 1, other = c.otherReservedFirst ? 1 : 2;
        EXPECT_EQ(lock(other, serial).code, Code::Unavailable);
        EXPECT_EQ(lock(owner, serial).code, Code::Success);
    }
}

// Glasses whose interface cannot be opened yet (here: announced before they
// are on the bus) are tried again until it opens; meanwhile locks reserve.
TEST_F(HmdInterfaceModuleTest, AnInterfaceThatFailsToOpenIsTriedAgain) {
    auto glasses = std::make_shared<sim::usb::SimGlasses>("QV000001");
    module->onDeviceEvent(glasses->id(), DeviceEvent::Arrival);
    // A single arrival was announced, so a second failure shows that the module tries again by
    // itself without a further event.
    ASSERT_TRUE(core::testing::eventually([&] { return log.count("error discovering devices with") >= 2; }));
    EXPECT_EQ(lock(1, "QV000001").code, Code::ReserveSuccess);
    bus->plug(glasses);
    ASSERT_TRUE(opened("QV000001", 1));
    EXPECT_EQ(lock(1, "QV000001").code, Code::Success);
}

// A serial that fills its field has no room for the reply's terminator: the
// reply cannot be written, the core ends the connection, and its release
// returns the lock.
TEST_F(HmdInterfaceModuleTest, ALockOfASerialFillingItsFieldFailsToEncodeItsReply) {
    const std::string serial(32, 'S');
    plug(serial);
    ASSERT_TRUE(opened(serial, 1));
    // The grant itself succeeds; the serial becomes a problem only when the writer builds the
    // reply.
    ASSERT_EQ(lock(1, serial).code, Code::Success);
    std::uint8_t out[64];
    // The buffer has the same 64 bytes that suffice for the short serial in the first test, so the
    // error comes from the serial and not from the space.
    EXPECT_EQ(staged->writer(out, sizeof out, 7).error(), std::errc::value_too_large);
    EXPECT_TRUE(log.contains("Failed to encode serial"));
    module->onClientEvent(client(1), ClientEvent::Disconnected);
    // The second opening shows that the lock was returned although its reply never reached the
    // client.
    EXPECT_TRUE(opened(serial, 2));
}

TEST_F(HmdInterfaceModuleTest, UndecodableRequestsAndUnknownIdsAreErrors) {
    std::uint8_t out[64];
    std::uint32_t length = sizeof out;
    OutBuffer reply{out, length};
    // Ten bytes cannot hold a lock request, whose serial field alone takes 32.
    const std::uint8_t shortRequest[10] = {};
    for (const std::uint16_t id : {proto::kLockHmdInterface, proto::kUnlockHmdInterface, proto::kQueryHmdLock}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(module->handleRequest(client(1), proto::kProtocolVersion, 0, id, {shortRequest, 10}, reply));
    }
    // An ID the module does not serve gets its own error, whatever the request contains.
    EXPECT_EQ(module->handleRequest(client(1), proto::kProtocolVersion, 0, 0x3002, {shortRequest, 10}, reply).error(),
              std::errc::invalid_argument);
}

TEST_F(HmdInterfaceModuleTest, FirstStartWritesTheIpdDefaults) {
    namespace storage = utils::persistent_storage;
    // The module fills the storage from the callback that create() is given, over a registry kept
    // in memory. The callback drops the result of initialSettings(), so a failed write shows up in
    // the reads below.
    auto made = storage::PersistentStorage::create([this](storage::PersistentStorage& s) { (void)module->initialSettings(s); },
                                                   {std::make_shared<storage::MemoryRegistry>()});
    ASSERT_TRUE(made);
    for (const auto& [key, value] : {std::pair{"hmd.params.ipd.min", 0.04}, std::pair{"hmd.params.ipd.max", 0.08},
                                     std::pair{"hmd.params.ipd.default", 0.059}}) {
        // Starts at zero, which none of the expected values is, so a read that leaves it untouched
        // cannot pass. The comparison is exact: the doubles must come back without rounding.
        double stored = 0;
        ASSERT_TRUE((*made)->get(key, stored)) << key;
        EXPECT_EQ(stored, value) << key;
    }
}

}  // namespace
}  // namespace host::service
