/*
 * Drives the device list, settings and UI modules directly, without pipes or a running core.
 * Harness supplies the context a module is initialised with, counts its broadcast requests and
 * feeds the device events it raises back into it. A test sets the harness's target and any store
 * or lifecycle manager, calls init, then sends events or requests and checks the reply, the
 * pending broadcasts or the store. Reply stands in for the connection's output buffer, and its
 * length tells how much the module wrote. The harness must outlive the module, because the
 * context's callbacks point back into it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include <cstring>

#include <fmt/format.h>

#include "host/proto/proto.h"
#include "host/proto/request_ids.h"
#include "host/service/builtin/plugdetect.h"
#include "host/service/builtin/settings_module.h"
#include "host/service/builtin/ui_coordinator.h"
#include "host/service/error.h"
#include "logg/log_capture.h"
#include "utils/persistent_storage/memory_registry.h"
#include "utils/persistent_storage/persistent_storage.h"

namespace host::service {
namespace {

namespace storage = utils::persistent_storage;
using ::testing::ElementsAre;

// The path is built from the serial, so devices with different serials differ in path too. The
// kind is derived from the finished ID and therefore comes last.
usb::UsbDeviceId device(std::uint16_t vid, std::uint16_t pid, std::string serial) {
    usb::UsbDeviceId id;
    id.vid = vid;
    id.pid = pid;
    id.serial = std::move(serial);
    id.path = "USB-1-" + id.serial;
    id.kind = usb::deviceKind(id);
    return id;
}

// A context that records broadcasts and re-dispatches device events to one
// module, the way the core's delivery reaches every module.
struct Harness {
    // Counts the module's requests for a broadcast; the messages themselves are fetched separately
    // through getBroadcast.
    int broadcasts = 0;
    // Holds only the events the module raised itself; those a test passes straight to
    // onDeviceEvent do not appear here.
    std::vector<std::string> notified;
    // Null unless a test sets it, which is how the case of no lifecycle manager is tested.
    std::shared_ptr<LifecycleManager> lifecycle;
    std::shared_ptr<storage::PersistentStorage> store;
    // Not owned. It must be set before the module raises its first device event, which is
    // delivered through it.
    ServiceModule* target = nullptr;

    // The getters read the harness when they are called, so a store or manager replaced later is
    // what the next call returns.
    ModuleContext context() {
        ModuleContext c;
        c.requestBroadcast = [this] { ++broadcasts; };
        c.getLifecycleManager = [this] { return lifecycle; };
        c.getPersistentStorage = [this] { return store; };
        // Delivers the event before returning, so the module's onDeviceEvent is entered again from
        // within its own call.
        c.notifyDeviceEvent = [this](const usb::UsbDeviceId& d, const DeviceEvent& e) {
            notified.push_back((e == DeviceEvent::Arrival ? "arrival " : "removal ") + d.serial);
            target->onDeviceEvent(d, e);
        };
        return c;
    }
};

// Output room for one module call. The length goes in as the capacity and comes out as the bytes
// written, so each call needs a fresh Reply. The out member refers to the other two, which is why
// they are declared before it and why a Reply is passed by reference.
struct Reply {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(16368);
    std::uint32_t length = 16368;
    OutBuffer out{bytes.data(), length};
};

// The reply has the same 1177 bytes for an empty list and a full one; the count in the packet
// tells how many entries are valid.
proto::GetConnectedDevices0Packet listOf(PlugDetectModule& m) {
    Reply r;
    EXPECT_TRUE(m.handleRequest({}, {}, 0, proto::kGetConnectedDevices, {nullptr, 0}, r.out));
    EXPECT_EQ(r.length, 1177u);
    proto::GetConnectedDevices0Packet packet;
    EXPECT_TRUE(proto::decodeGetConnectedDevices0Packet({r.bytes.data(), r.length}, packet));
    return packet;
}

// Renders each listed entry as type and serial, such as 3:A, so one matcher checks type, serial
// and order together.
std::vector<std::string> serials(const proto::GetConnectedDevices0Packet& p) {
    std::vector<std::string> s;
    for (int i = 0; i < p.count; ++i) s.push_back(std::to_string(p.devices[i].type) + ":" + proto::getText(p.devices[i].id).str());
    return s;
}

// Reports a boot under way for exactly one serial, the one in booting. Success means that device
// is booting; any other serial gets DeviceNotFound.
class Booting final : public LifecycleManager {
public:
    core::Result<> ensureCompatible(const std::string&, const std::string&) override { return {}; }
    core::Result<> checkBootStatus(utils::string::FixedSizeString<32> serial) override {
        if (serial.str() == booting) return {};
        return Error::DeviceNotFound;
    }
    std::string booting;
};

TEST(PlugDetect, ListsAtMostFourInSetOrderAndIgnoresRepeats) {
    Harness h;
    PlugDetectModule m;
    h.target = &m;
    ASSERT_TRUE(m.init(h.context()));
    // All five are remembered and each asks for a broadcast, although E does not fit into the list
    // of four.
    for (const char* s : {"E", "B", "D", "A", "C"}) m.onDeviceEvent(device(0xD7A3, 0x9200, s), DeviceEvent::Arrival);
    m.onDeviceEvent(device(0x1234, 0x9200, "X"), DeviceEvent::Arrival);  // not ours
    EXPECT_EQ(h.broadcasts, 5);
    m.onDeviceEvent(device(0xD7A3, 0x9200, "a"), DeviceEvent::Arrival);  // the same serial in other case
    m.onDeviceEvent(device(0xD7A3, 0x9200, "Z"), DeviceEvent::Removal);  // never seen
    EXPECT_EQ(h.broadcasts, 5);
    EXPECT_THAT(serials(listOf(m)), ElementsAre("3:A", "3:B", "3:C", "3:D"));
    // Removing B makes room for E without a new arrival, which shows that the limit applies to the
    // listing and not to what is remembered.
    m.onDeviceEvent(device(0xD7A3, 0x9200, "B"), DeviceEvent::Removal);
    EXPECT_THAT(serials(listOf(m)), ElementsAre("3:A", "3:C", "3:D", "3:E"));
}

// Follows one device from its boot mode, through the gap in which it is off the bus, to its
// running firmware. In the gap the module raises an arrival for a placeholder, listed as type 4,
// and takes it back when the firmware appears.
TEST(PlugDetect, PlaceholderBridgesTheRebootIntoFirmware) {
    Harness h;
    auto manager = std::make_shared<Booting>();
    h.lifecycle = manager;
    PlugDetectModule m;
    h.target = &m;
    ASSERT_TRUE(m.init(h.context()));
    m.onDeviceEvent(device(0xD7A3, 0x424C, "G1"), DeviceEvent::Arrival);
    m.onDeviceEvent(device(0x03E7, 0x2485, "M"), DeviceEvent::Arrival);
    // Set before the removal, since the answer for G1 decides whether the removal leaves a
    // placeholder behind.
    manager->booting = "G1";
    m.onDeviceEvent(device(0xD7A3, 0x424C, "G1"), DeviceEvent::Removal);
    EXPECT_THAT(h.notified, ElementsAre("arrival G1"));
    EXPECT_THAT(serials(listOf(m)), ElementsAre("4:G1", "1:M"));  // placeholders sort first
    // Nothing is on the bus during the gap, so the placeholder carries no path.
    EXPECT_EQ(proto::getText(listOf(m).devices[0].path).str(), "");

    // The firmware reports the serial in lower case and must still be matched to the placeholder
    // G1. The removal raised for it keeps the placeholder's own spelling.
    m.onDeviceEvent(device(0xD7A3, 0x9200, "g1"), DeviceEvent::Arrival);
    EXPECT_THAT(h.notified, ElementsAre("arrival G1", "removal G1"));
    EXPECT_THAT(serials(listOf(m)), ElementsAre("1:M", "3:g1"));
}

// Covers both ways of having no boot: no manager at all, and a manager that answers DeviceNotFound
// because its booting serial was never set. In both the removal simply empties the list.
TEST(PlugDetect, NoPlaceholderWithoutABootUnderWay) {
    for (bool withManager : {false, true}) {
        Harness h;
        if (withManager) h.lifecycle = std::make_shared<Booting>();
        PlugDetectModule m;
        h.target = &m;
        ASSERT_TRUE(m.init(h.context()));
        m.onDeviceEvent(device(0xD7A3, 0x424C, "G1"), DeviceEvent::Arrival);
        m.onDeviceEvent(device(0xD7A3, 0x424C, "G1"), DeviceEvent::Removal);
        EXPECT_TRUE(h.notified.empty());
        EXPECT_EQ(listOf(m).count, 0);
    }
}

TEST(PlugDetect, LongSerialIsCut) {
    Harness h;
    PlugDetectModule m;
    h.target = &m;
    ASSERT_TRUE(m.init(h.context()));
    m.onDeviceEvent(device(0xD7A3, 0x9200, std::string(40, 'S')), DeviceEvent::Arrival);
    // The 40 characters sent come back as the first 32, the room of the ID field.
    EXPECT_EQ(proto::getText(listOf(m).devices[0].id).str(), std::string(32, 'S'));
}

// The harness is declared before the module and so is destroyed after it, as the context's
// callbacks require.
class SettingsModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        storage::PersistentStorage::Options o;
        o.registry = std::make_shared<storage::MemoryRegistry>();
        // No callback for default values is given, so the store starts empty.
        auto made = storage::PersistentStorage::create({}, o);
        ASSERT_TRUE(made);
        // The store must be in the harness before init, which fails without one.
        h.store = std::move(*made);
        h.target = &module;
        ASSERT_TRUE(module.init(h.context()));
    }
    // Takes the type as a raw byte so that tests can send values that are no valid type, such as
    // 0x50 or 0x77.
    static proto::Setting0Packet record(const std::string& key, std::uint8_t type) {
        proto::Setting0Packet p;
        proto::setText(p.key, key);
        p.type = type;
        return p;
    }
    // Passes the handler's result on unchecked, because for a set an error is the normal outcome
    // and for a get it is not.
    core::Result<> send(std::uint16_t id, const proto::Setting0Packet& p, Reply& reply) {
        std::uint8_t in[539];
        auto n = proto::encodeSetting0Packet({in, sizeof in}, p);
        EXPECT_TRUE(n);
        return module.handleRequest({}, {}, 0, id, {in, static_cast<std::uint32_t>(*n)}, reply.out);
    }
    // Expects the request to succeed even for a missing key: a failed lookup is reported in the
    // type byte of the returned record.
    proto::Setting0Packet get(const std::string& key, std::uint8_t type) {
        Reply reply;
        EXPECT_TRUE(send(proto::kGetSetting, record(key, type), reply));
        proto::Setting0Packet p;
        EXPECT_TRUE(proto::decodeSetting0Packet({reply.bytes.data(), reply.length}, p));
        return p;
    }
    void set(proto::Setting0Packet p) { EXPECT_EQ(setReply(p), std::nullopt) << "stored: the bare header"; }
    // The code of a set's reply; none for the bare header of a stored set.
    std::optional<std::uint16_t> setReply(const proto::Setting0Packet& p) {
        Reply reply;
        const auto handled = send(proto::kSettingSet, p, reply);
        // The sense is reversed here: a stored set ends in ModuleDeclinedToOutput, as it has no
        // payload to send, while a refused set succeeds with a code as its payload.
        if (!handled) {
            EXPECT_TRUE(is(handled.error(), Error::ModuleDeclinedToOutput));
            return std::nullopt;
        }
        proto::SimpleData0Packet code;
        EXPECT_TRUE(proto::decodeSimpleData0Packet({reply.bytes.data(), reply.length}, code));
        return code.code;
    }
    // Takes queued changes, oldest first, until the module declines. This empties the queue, so a
    // second call returns only what was set in between.
    std::vector<proto::Setting0Packet> drainBroadcasts() {
        std::vector<proto::Setting0Packet> out;
        while (true) {
            Reply r;
            auto id = module.getBroadcast(r.out);
            if (!id) {
                EXPECT_TRUE(is(id.error(), Error::ModuleDeclinedToOutput));
                return out;
            }
            EXPECT_EQ(*id, proto::kGetSetting);
            proto::Setting0Packet p;
            EXPECT_TRUE(proto::decodeSetting0Packet({r.bytes.data(), r.length}, p));
            out.push_back(p);
        }
    }

    Harness h;
    SettingsModule module;
};

TEST_F(SettingsModuleTest, SetGetEraseEachType) {
    auto s = record("a.string", 0x20);
    // Longer than the field: of the 300 characters 261 are kept.
    proto::setText(s.stringValue, std::string(300, 'x'));
    set(s);
    auto i = record("a.int", 0x30);
    // All 64 bits set, so a detour through a signed or floating type would show.
    i.integerValue = 0xFFFFFFFFFFFFFFFFull;
    set(i);
    auto f = record("a.double", 0x40);
    f.floatValue = 0.059;
    set(f);

    EXPECT_EQ(proto::getText(get("a.string", 0x20).stringValue).str(), std::string(261, 'x'));
    EXPECT_EQ(get("a.int", 0x30).integerValue, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(get("a.double", 0x40).floatValue, 0.059);

    set(record("a.int", 0x10));
    EXPECT_EQ(get("a.int", 0x30).type, 1);
}

// The four codes are 1 for a missing key, 2 for a value stored under another type, 3 for an empty
// key, and 4 for a type that cannot be read, be it the erase type or an unknown one. The key is
// echoed in each case.
TEST_F(SettingsModuleTest, FailedGetsAnswerInTheTypeByte) {
    auto d = record("a.double", 0x40);
    d.floatValue = 1.5;
    set(d);
    struct Case {
        const char* key;
        std::uint8_t type;
        std::uint8_t expected;
    };
    for (const Case& c : {Case{"missing", 0x30, 1}, Case{"a.double", 0x30, 2}, Case{"", 0x20, 3},
                          Case{"a.double", 0x10, 4}, Case{"a.double", 0x77, 4}}) {
        SCOPED_TRACE(c.key);
        auto reply = get(c.key, c.type);
        EXPECT_EQ(reply.type, c.expected);
        EXPECT_EQ(proto::getText(reply.key).str(), c.key);
    }
}

TEST_F(SettingsModuleTest, EverySetIsBroadcastAsReceivedInOrder) {
    auto bad = record("k", 0x50);
    set(record("first", 0x30));
    // The sender is told that the type is invalid, yet the record still goes out to the listeners.
    EXPECT_EQ(setReply(bad), static_cast<std::uint16_t>(proto::ServiceErrorCodes::InvalidRequest));
    set(record("", 0x30));
    set(record("first", 0x10));
    EXPECT_EQ(get("k", 0x30).type, 1);  // the invalid type stored nothing
    auto sent = drainBroadcasts();
    // The stored value, the refused type, the empty key and the erasure make four; the get in
    // between queues nothing.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(proto::getText(sent[0].key).str(), "first");
    EXPECT_EQ(sent[1].type, 0x50);
    EXPECT_EQ(proto::getText(sent[2].key).str(), "");
    EXPECT_EQ(sent[3].type, 0x10);
}

// Goes ten past the limit, so k0 to k9 are dropped and k10 becomes the oldest change left. Every
// set is still stored and answered as usual.
TEST_F(SettingsModuleTest, QueueIsBoundedWhileNobodyListens) {
    logg::testing::LogCapture log;
    for (std::size_t n = 0; n < SettingsModule::kMaxQueuedChanges + 10; ++n) {
        auto r = record("k" + std::to_string(n), 0x30);
        set(r);
    }
    // The drops are logged when they begin, and counted when broadcasts flow again.
    EXPECT_EQ(log.count("Setting change queue full: dropped the oldest change"), 1u);
    EXPECT_FALSE(log.contains("changes in all"));
    auto sent = drainBroadcasts();
    ASSERT_EQ(sent.size(), SettingsModule::kMaxQueuedChanges);
    EXPECT_EQ(proto::getText(sent.front().key).str(), "k10");
    EXPECT_EQ(proto::getText(sent.back().key).str(), "k" + std::to_string(SettingsModule::kMaxQueuedChanges + 9));
    EXPECT_EQ(log.count("Setting change queue full: dropped 10 changes in all"), 1u);
    // Two lines in all, one at the first drop and one with the total, however many changes were
    // lost.
    EXPECT_EQ(log.count("Setting change queue full"), 2u);
}

// One byte short of the 539-byte record. The request must fail before anything is queued for
// broadcast.
TEST_F(SettingsModuleTest, ShortPayloadFailsTheRequest) {
    Reply reply;
    std::uint8_t in[538] = {};
    EXPECT_FALSE(module.handleRequest({}, {}, 0, proto::kSettingSet, {in, sizeof in}, reply.out));
    EXPECT_TRUE(drainBroadcasts().empty());
}

// The keys the service reads take the store's whole room: its options, and
// the accessibility keys of glasses that came in the form the service reads,
// a bounded number per pair of glasses. Any other key takes its writer's
// share; a set that stored nothing says why.
TEST_F(SettingsModuleTest, OnlyTheServicesOwnKeysTakeItsRoomAndEachUserHasAShare) {
    storage::PersistentStorage::Options o;
    o.registry = std::make_shared<storage::MemoryRegistry>();
    o.maxKeys = 40;
    // With 40 keys and 17 of them reserved, ordinary keys are accepted while fewer than 23 are
    // stored; beyond that only the service's own keys fit. One user may hold three.
    o.serviceKeys = 17;
    o.userKeys = 3;
    auto made = storage::PersistentStorage::create({}, o);
    ASSERT_TRUE(made);
    h.store = std::move(*made);
    SettingsModule small;
    ASSERT_TRUE(small.init(h.context()));
    // The arrival makes QV01 known to the module. QV02 never arrives, so keys naming it count as
    // ordinary ones.
    small.onDeviceEvent(device(0xD7A3, 0x9200, "QV01"), DeviceEvent::Arrival);
    constexpr std::uint16_t kFull = static_cast<std::uint16_t>(proto::ServiceErrorCodes::Overflow);
    // Sets a key on behalf of the given user, whose share it may use up. Returns none when the
    // value was stored, otherwise the code of the refusal.
    const auto reply = [&](const std::string& key, std::int64_t user) -> std::optional<std::uint16_t> {
        auto p = record(key, 0x30);
        p.integerValue = 1;
        std::uint8_t in[539];
        EXPECT_TRUE(proto::encodeSetting0Packet({in, sizeof in}, p));
        Reply r;
        ClientInfo client;
        client.userId = user;
        const auto handled = small.handleRequest(client, {}, 0, proto::kSettingSet, {in, sizeof in}, r.out);
        if (!handled) return std::nullopt;
        proto::SimpleData0Packet code;
        EXPECT_TRUE(proto::decodeSimpleData0Packet({r.bytes.data(), r.length}, code));
        return code.code;
    };
    // The glasses' service keys, up to their bound: session IDs as the service writes them.
    for (std::size_t i = 0; i < SettingsModule::kServiceKeysPerGlasses; ++i) {
        // User 1000 writes these without spending any of its three keys, as the table below relies
        // on.
        ASSERT_EQ(reply(fmt::format("hmd.wand.accessibility.QV01.{:x}", 0x100 + i), 1000), std::nullopt) << i;
    }
    struct Case {
        std::string key;
        std::int64_t user;
        std::optional<std::uint16_t> reply;
    };
    // The rows run in order against one store, so each depends on those before it. For user 1000,
    // client.1, client.2 and the accessibility key 1f fill the share of three; client.3 and the
    // malformed or foreign accessibility keys are then refused, while a service key and a
    // replacement still pass.
    const Case cases[] = {
        {"client.1", 1000, std::nullopt},
        {"hmd.wand.accessibility.QV01.100", 1001, std::nullopt},  // one of the glasses' keys again
        {"client.2", 1000, std::nullopt},
        {"hmd.wand.accessibility.QV01.1f", 1000, std::nullopt},  // past the glasses' bound: user 1000's third
        {"client.3", 1000, kFull},
        {"hmd.wand.accessibility.QV01.x1", 1000, kFull},  // not a session ID
        {"hmd.wand.accessibility.QV01.01f", 1000, kFull},
        {"hmd.wand.accessibility.qv01.2f", 1000, kFull},  // another spelling of the glasses
        {"hmd.wand.accessibility.QV02.1f", 1000, kFull},  // glasses that never came
        {"ctl.enhanced_logging", 1000, std::nullopt},
        {"client.1", 1000, std::nullopt},  // a replacement
        {"client.3", 1001, std::nullopt},  // another user has its own share
        {"client.4", -1, std::nullopt},    // and so do writers of no known user
        {"client.5", 1002, std::nullopt},
        {"client.6", 1002, kFull},  // the 23 keys the reserve leaves all users are taken
        {"ui.notifier.flags", 1002, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(reply(c.key, c.user), c.reply) << c.key << " by " << c.user;
    std::uint64_t flags = 0;
    EXPECT_TRUE(h.store->get("hmd.wand.accessibility.QV01.1f", flags));
    EXPECT_FALSE(h.store->get("client.6", flags));
    // Two users wrote this key, but it belongs to the service: the owner follows from the kind of
    // key and not from the writer.
    EXPECT_EQ(h.store->ownerOf("hmd.wand.accessibility.QV01.100"), storage::Owner::service());
    // Well formed but past the bound for these glasses, so it was charged to its writer.
    EXPECT_EQ(h.store->ownerOf("hmd.wand.accessibility.QV01.1f"), storage::Owner::user(1000));
    EXPECT_EQ(h.store->ownerOf("client.4"), storage::Owner::unknownUser());
}

TEST(SettingsModule, InitFailsWithoutAStore) {
    Harness h;
    SettingsModule m;
    h.target = &m;
    // The harness's store is null here, and init reports that as bad_address.
    EXPECT_EQ(m.init(h.context()).error(), std::errc::bad_address);
}

// Hide and show are both accepted before a broadcast is fetched, and the later one replaces the
// earlier, so a listener gets a single show.
TEST(UiCoordinator, OnlyTheLatestRequestIsBroadcast) {
    Harness h;
    UiCoordinatorModule m;
    h.target = &m;
    ASSERT_TRUE(m.init(h.context()));
    Reply r;
    EXPECT_TRUE(is(m.handleRequest({}, {}, 0, proto::kRequestHideUi, {nullptr, 0}, r.out).error(),
                   Error::ModuleDeclinedToOutput));
    EXPECT_TRUE(is(m.handleRequest({}, {}, 0, proto::kRequestShowUi, {nullptr, 0}, r.out).error(),
                   Error::ModuleDeclinedToOutput));
    // This is the ID of the broadcast and not of a request. It gets the same answer but asks for
    // no broadcast, so the count below stays at two.
    EXPECT_TRUE(is(m.handleRequest({}, {}, 0, proto::kHideUi, {nullptr, 0}, r.out).error(),
                   Error::ModuleDeclinedToOutput));
    EXPECT_EQ(h.broadcasts, 2);
    Reply b;
    auto id = m.getBroadcast(b.out);
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, proto::kShowUi);
    EXPECT_EQ(b.length, 0u);
    // Fetching the broadcast used it up; nothing is pending until the next request.
    EXPECT_TRUE(is(m.getBroadcast(b.out).error(), Error::ModuleDeclinedToOutput));
}

TEST(UiCoordinator, WritesTheNotifierDefaultOnFirstStart) {
    storage::PersistentStorage::Options o;
    o.registry = std::make_shared<storage::MemoryRegistry>();
    UiCoordinatorModule m;
    // The module writes its default from the callback, so the value is already there when create
    // returns.
    auto store = storage::PersistentStorage::create([&](storage::PersistentStorage& s) { (void)m.initialSettings(s); }, o);
    ASSERT_TRUE(store);
    std::uint64_t flags = 0;
    ASSERT_TRUE((*store)->get("ui.notifier.flags", flags));
    EXPECT_EQ(flags, 1u);
}

}  // namespace
}  // namespace host::service
