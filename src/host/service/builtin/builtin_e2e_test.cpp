// The built-in modules behind the real pipe servers: settings round trips and
// their broadcasts, persistence across a restart of the core, the device list
// following the device monitor, and show/hide relays.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>

#include "core/paths.h"
#include "host/proto/proto.h"
#include "host/proto/request_ids.h"
#include "host/service/builtin_modules.h"
#include "host/service/device_monitor.h"
#include "host/service/service_core.h"
#include "utils/pipe/listeners_test.h"
#include "utils/pipe/pipe.h"
#include "utils/usb/device_id/device_id.h"

namespace host::service {
namespace {

namespace fs = std::filesystem;
using utils::pipe::Pipe;
// Upper bound for one pipe read or write, so a message that never comes fails an expectation
// instead of hanging the test.
constexpr std::chrono::milliseconds kWait{3000};

// Gives each test its own directory tree, named after the test, with the core's paths pointed into
// it. SetUp leaves the core unstarted: a test calls startCore itself, and may do so again to
// restart over the same state directory.
class BuiltinEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() /
               ("qv-builtin-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Leftovers of a run that was cut short would otherwise be found by the new core as stored
        // settings.
        fs::remove_all(root);
        for (const char* d : {"run", "state", "logs"}) fs::create_directories(root / d);
        // Replaces the whole mode, so group and others have no access whatever the umask left on
        // the new directory.
        fs::permissions(root / "run", fs::perms::owner_all);
        // The path overrides must be in place before startCore, and they outlive this fixture
        // object, which is why TearDown sets them back to empty.
        core::paths::setRuntimeDir(root / "run");
        core::paths::setStateDir(root / "state");
        core::paths::setLogsDir(root / "logs");
    }
    void TearDown() override {
        // The core goes first, while its paths still hold and its directories still exist.
        core.reset();
        core::paths::setRuntimeDir({});
        core::paths::setStateDir({});
        core::paths::setLogsDir({});
        fs::remove_all(root);
    }
    void startCore() {
        core = std::make_unique<ServiceCore>();
        ASSERT_TRUE(core->runService({}));
    }
    // Tries up to 400 times with 5 ms pauses, so it gives up after two seconds at the earliest.
    // Giving up records a failure and returns null.
    std::unique_ptr<Pipe> connect(const char* name) {
        for (int i = 0; i < 400; ++i) {
            if (auto p = Pipe::connect(name)) return std::move(*p);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "no server on " << name;
        return nullptr;
    }
    // Lays out a request as the 16-byte header followed directly by the payload; without a payload
    // it is the bare header.
    static std::vector<std::uint8_t> message(std::uint16_t id, const std::vector<std::uint8_t>& payload = {}) {
        std::vector<std::uint8_t> m(16 + payload.size());
        proto::encodeHeader({proto::kProtocolVersion, 0, 0, id}, m.data());
        std::copy(payload.begin(), payload.end(), m.begin() + 16);
        return m;
    }
    // Returns one whole message, header included, cut to the length read. A failed or timed-out
    // read gives an empty vector, which the size checks of the callers then report.
    static std::vector<std::uint8_t> receive(Pipe& p) {
        std::vector<std::uint8_t> b(16384);
        auto n = p.read(b.data(), b.size(), kWait);
        if (!n) return {};
        b.resize(*n);
        return b;
    }
    // Sends one request and takes the next message on the same pipe as its reply. A reply of 16
    // bytes is a bare header: the request was accepted and has nothing to return.
    std::vector<std::uint8_t> transact(Pipe& p, std::uint16_t id, const std::vector<std::uint8_t>& payload = {}) {
        auto m = message(id, payload);
        EXPECT_TRUE(p.write(m.data(), m.size(), kWait));
        return receive(p);
    }
    // Show requests serve as broadcasts until every listener hears them.
    void awaitBroadcasts(Pipe& client, std::initializer_list<Pipe*> listeners) {
        EXPECT_TRUE(utils::pipe::testing::awaitServedListeners(
            [&] { EXPECT_EQ(transact(client, proto::kRequestShowUi).size(), 16u); }, listeners));
    }
    // Encodes a full 539-byte record whatever the type; fields the type does not use stay zero or
    // empty. A get sends the same record with just the key and type filled in.
    static std::vector<std::uint8_t> setting(const std::string& key, proto::SettingType type, std::uint64_t i = 0,
                                             double f = 0, const std::string& s = {}) {
        proto::Setting0Packet p;
        proto::setText(p.key, key);
        p.type = static_cast<std::uint8_t>(type);
        p.integerValue = i;
        p.floatValue = f;
        proto::setText(p.stringValue, s);
        std::vector<std::uint8_t> bytes(539);
        EXPECT_TRUE(proto::encodeSetting0Packet(bytes, p));
        return bytes;
    }
    // The record starts after the 16 header bytes, so the decoder gets the message without them.
    static proto::Setting0Packet decodeSetting(const std::vector<std::uint8_t>& m) {
        proto::Setting0Packet p;
        EXPECT_GE(m.size(), 16u);
        EXPECT_TRUE(proto::decodeSetting0Packet({m.data() + 16, m.size() - 16}, p));
        return p;
    }

    fs::path root;
    std::unique_ptr<ServiceCore> core;
};

TEST_F(BuiltinEndToEnd, SettingsRoundTripBroadcastAndPersist) {
    using proto::SettingType;
    startCore();
    auto client = connect("QuorvaneUnicast");
    auto listener = connect("QuorvaneBroadcast");
    awaitBroadcasts(*client, {listener.get()});

    EXPECT_EQ(transact(*client, proto::kSettingSet, setting("t.int", SettingType::Integer, 42)).size(), 16u);
    EXPECT_EQ(transact(*client, proto::kSettingSet, setting("t.double", SettingType::Floating, 0, 0.04)).size(), 16u);
    EXPECT_EQ(transact(*client, proto::kSettingSet, setting("t.text", SettingType::String, 0, 0, "hello")).size(), 16u);
    EXPECT_EQ(transact(*client, proto::kSettingSet, setting("t.gone", SettingType::Integer, 1)).size(), 16u);
    // An erase is a set request with its own type, so it is answered and broadcast like a stored
    // value.
    EXPECT_EQ(transact(*client, proto::kSettingSet, setting("t.gone", SettingType::Erase)).size(), 16u);
    // Five requests give five broadcasts in request order. The key t.gone comes twice, once for
    // its value and once for its erasure.
    for (const char* key : {"t.int", "t.double", "t.text", "t.gone", "t.gone"}) {
        auto b = receive(*listener);
        ASSERT_EQ(b.size(), 16u + 539u);
        EXPECT_EQ(proto::decodeHeader(b.data()).requestId, proto::kGetSetting);
        EXPECT_EQ(proto::getText(decodeSetting(b).key).str(), key);
    }

    // The core is stopped and destroyed before the next one starts, so the values read below can
    // only come from the state directory.
    core->stopService().hasValue();
    core.reset();
    startCore();
    // The old pipe ended at the first core, so the client has to connect again.
    client = connect("QuorvaneUnicast");
    EXPECT_EQ(decodeSetting(transact(*client, proto::kGetSetting, setting("t.int", SettingType::Integer))).integerValue, 42u);
    // Compared exactly: the double must keep every bit on the wire and in the store.
    EXPECT_EQ(decodeSetting(transact(*client, proto::kGetSetting, setting("t.double", SettingType::Floating))).floatValue, 0.04);
    EXPECT_EQ(proto::getText(decodeSetting(transact(*client, proto::kGetSetting, setting("t.text", SettingType::String))).stringValue).str(),
              "hello");
    // A failed get still answers with a record and puts a code in its type byte; 1 stands for a
    // key that is not stored.
    EXPECT_EQ(decodeSetting(transact(*client, proto::kGetSetting, setting("t.gone", SettingType::Integer))).type, 1);
    // The first start wrote the defaults.
    EXPECT_EQ(decodeSetting(transact(*client, proto::kGetSetting, setting("ui.notifier.flags", SettingType::Integer))).integerValue,
              1u);
}

TEST_F(BuiltinEndToEnd, DeviceListFollowsTheMonitor) {
    startCore();
    // Of the two devices present at the start only the first is listed, which makes the first
    // count 1.
    ScriptedDeviceMonitor monitor({makeDevicePath("1-1", 0xD7A3, 0x9200, "AAA"), makeDevicePath("1-2", 0x1111, 0x2222, "X")});
    // Turns the monitor's OS paths into device events for the core. A path that does not parse is
    // dropped, and the kind is filled in before the dispatch.
    ASSERT_TRUE(monitor.start([this](const std::string& path, DeviceEvent e) {
        auto id = usb::parseOsPath(path);
        if (!id) return;
        id->kind = usb::deviceKind(*id);
        e == DeviceEvent::Arrival ? core->dispatchDeviceArrival(*id) : core->dispatchDeviceRemoval(*id);
    }));
    auto client = connect("QuorvaneUnicast");
    auto listener = connect("QuorvaneBroadcast");
    // The list is only worth asking for once the scripted events have reached the core.
    monitor.drain();
    awaitBroadcasts(*client, {listener.get()});

    auto count = [&](const std::vector<std::uint8_t>& m) {
        proto::GetConnectedDevices0Packet p;
        EXPECT_TRUE(proto::decodeGetConnectedDevices0Packet({m.data() + 16, m.size() - 16}, p));
        return p.count;
    };
    EXPECT_EQ(count(transact(*client, proto::kGetConnectedDevices)), 1);
    // AAA and four new serials make five devices, but the list holds four. The last arrival, aaa,
    // is AAA in other case and adds nothing.
    for (const char* s : {"BBB", "CCC", "DDD", "EEE", "aaa"}) monitor.plug(makeDevicePath("2-1", 0xD7A3, 0x9200, s));
    monitor.drain();
    EXPECT_EQ(count(transact(*client, proto::kGetConnectedDevices)), 4);
    monitor.unplug(makeDevicePath("1-1", 0xD7A3, 0x9200, "AAA"));
    monitor.drain();
    // Changes are broadcast (requests of one pass collapse); the last one lists
    // the four that remain, without the one unplugged.
    std::vector<std::uint8_t> last;
    // Reading goes on until 300 ms pass in silence, so earlier broadcasts are overwritten and the
    // latest stays in last.
    std::vector<std::uint8_t> b(16384);
    while (auto n = listener->read(b.data(), b.size(), std::chrono::milliseconds(300))) last.assign(b.begin(), b.begin() + *n);
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(count(last), 4);
    proto::GetConnectedDevices0Packet p;
    ASSERT_TRUE(proto::decodeGetConnectedDevices0Packet({last.data() + 16, last.size() - 16}, p));
    // With AAA gone, BBB moves to the front and EEE, known but cut off before, fills the fourth
    // place.
    EXPECT_EQ(proto::getText(p.devices[0].id).str(), "BBB");
    monitor.stop();
}

TEST_F(BuiltinEndToEnd, ShowAndHideReachBroadcastClients) {
    startCore();
    auto client = connect("QuorvaneUnicast");
    auto a = connect("QuorvaneBroadcast");
    auto b = connect("QuorvaneBroadcast");
    // Both listeners must be served before the request under test, or one of them could miss its
    // broadcast.
    awaitBroadcasts(*client, {a.get(), b.get()});
    EXPECT_EQ(transact(*client, proto::kRequestShowUi).size(), 16u);
    for (Pipe* p : {a.get(), b.get()}) {
        auto m = receive(*p);
        ASSERT_EQ(m.size(), 16u);
        EXPECT_EQ(proto::decodeHeader(m.data()).requestId, proto::kShowUi);
    }
    EXPECT_EQ(transact(*client, proto::kRequestHideUi).size(), 16u);
    EXPECT_EQ(proto::decodeHeader(receive(*a).data()).requestId, proto::kHideUi);
}

}  // namespace
}  // namespace host::service
