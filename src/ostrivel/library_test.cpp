// The C interface's operations: against the real service executable on
// simulated glasses, and against a stand-in server in this process for the
// pairing and flashing sequences whose refusals and failures the simulated
// glasses do not give, and for the exact requests each sequence sends.
#include "ostrivel/library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/paths.h"
#include "core/temp_dir.h"
#include "host/proto/request_ids.h"
#include "logg/log_capture.h"
#include "ostrivel/records.h"
#include "ostrivel/service_test.h"
#include "utils/crc32c.h"
#include "utils/pipe/pipe.h"

namespace ostrivel {
namespace {

using namespace std::chrono_literals;
namespace proto = host::proto;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 10s;

// Polls until the condition holds, for up to kWait.
template <typename F>
bool eventually(F condition) {
    const auto deadline = Clock::now() + kWait;
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// What the host's C callbacks received; they have no user data, so one
// recorder per process.
struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> states;
    std::vector<int> shows;
    std::vector<std::pair<std::string, std::int64_t>> integers;
    std::vector<std::pair<std::string, double>> floatings;
    std::vector<std::pair<std::string, std::string>> strings;
    std::vector<std::size_t> keyLengths;
    std::vector<int> pairing;
    std::vector<std::string> pairingSerials;
    std::vector<GetConnectedDevices0Packet> devices;

    template <typename F>
    bool waitFor(F condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kWait, condition);
    }
    template <typename F>
    void note(F change) {
        std::lock_guard lock(mutex);
        change();
        changed.notify_all();
    }
    void clear() {
        std::lock_guard lock(mutex);
        states.clear(), shows.clear(), integers.clear(), floatings.clear(), strings.clear();
        keyLengths.clear(), pairing.clear(), pairingSerials.clear(), devices.clear();
    }
} heard;

void onState(std::int32_t s) {
    heard.note([&] { heard.states.push_back(s); });
}
void onShowHide(std::int32_t s) {
    heard.note([&] { heard.shows.push_back(s); });
}
// Each text must end in a NUL exactly at its length.
void onInteger(const char* key, std::size_t length, std::int64_t value) {
    heard.note([&] {
        heard.integers.emplace_back(std::string(key, length), value);
        heard.keyLengths.push_back(std::strlen(key) == length ? length : ~std::size_t{0});
    });
}
void onFloating(const char* key, std::size_t length, double value) {
    heard.note([&] { heard.floatings.emplace_back(std::string(key, length), value); });
}
void onString(const char* key, std::size_t length, const char* value, std::size_t valueLength) {
    heard.note([&] {
        heard.strings.emplace_back(std::string(key, length), std::string(value, valueLength));
        heard.keyLengths.push_back(std::strlen(key) == length && std::strlen(value) == valueLength
                                       ? length
                                       : ~std::size_t{0});
    });
}
void onPairing(const char* serial, std::size_t length, WandPairingReply0Packet reply) {
    heard.note([&] {
        heard.pairing.push_back(reply.status);
        heard.pairingSerials.emplace_back(serial, length);
    });
}
void onDevices(GetConnectedDevices0Packet d) {
    heard.note([&] { heard.devices.push_back(d); });
}

class Folders : public ::testing::Test {
protected:
    void SetUp() override {
        heard.clear();
        core::paths::setRuntimeDir(service.runtime);
    }
    void TearDown() override { core::paths::setRuntimeDir({}); }

    void registerCallbacks(Library& l) {
        l.serviceStateCallback = onState;
        l.showHideUiCallback = onShowHide;
        l.integerSettingCallback = onInteger;
        l.floatingSettingCallback = onFloating;
        l.stringSettingCallback = onString;
        l.connectedDevicesCallback = onDevices;
    }
    // init, and the broadcast connection made.
    void connect(Library& l) {
        registerCallbacks(l);
        ASSERT_EQ(l.init(), ShimResult::Ok);
        ASSERT_TRUE(heard.waitFor([] { return !heard.states.empty() && heard.states.back() == 1; }));
    }

    core::testing::TempDir dir;
    testing::SimulatedService service{dir.path()};
};

// Every operation before init, and after init until the broadcast pipe has
// connected (here: never, no service runs), is NotConnected and sends nothing.
TEST_F(Folders, EveryOperationNeedsInitAndTheConnection) {
    logg::testing::LogCapture log;
    const auto all = [](Library& l) {
        GetConnectedDevices0Packet devices;
        GetBootloaderStatus0Packet statuses;
        WandDescriptions1Packet wands;
        WandPairingReply0Packet reply;
        HmdLockRequest0Packet lock;
        std::int64_t integer;
        double floating;
        char text[8];
        return std::vector<ShimResult>{
            l.getConnectedDevices(&devices),
            l.getBootloaderStatus(&statuses),
            l.bootBootloader("QV0001", 6),
            l.setBootConfig(0, "", 0, 0, 0, 0),
            l.getWands(&wands, "QV0001", 6),
            l.pairWand("QV0001", 6, onPairing, &reply),
            l.cancelPairWand("QV0001", 6, &reply),
            l.flashWand("QV0001", 6, "", 0, 0),
            l.queryHmdLock("QV0001", 6, &lock),
            l.requestShowUi(),
            l.getIntegerSetting("k", 1, &integer),
            l.getFloatingSetting("k", 1, &floating),
            l.getStringSetting("k", 1, text, sizeof text),
            l.setIntegerSetting("k", 1, 1),
            l.setFloatingSetting("k", 1, 1),
            l.setStringSetting("k", 1, "v", 1),
        };
    };
    Library library;
    library.serviceStateCallback = onState;
    EXPECT_EQ(all(library), std::vector<ShimResult>(16, ShimResult::NotConnected));
    ASSERT_EQ(library.init(), ShimResult::Ok);
    EXPECT_EQ(heard.states, std::vector<int>{0}) << "told once, during init";
    EXPECT_EQ(all(library), std::vector<ShimResult>(16, ShimResult::NotConnected));
    EXPECT_EQ(library.pairingState(), Library::PairingState::Idle);
    EXPECT_TRUE(log.empty());
}

class RealService : public Folders {
protected:
    void SetUp() override {
        Folders::SetUp();
        service.start();
    }
};

TEST_F(RealService, DevicesSettingsAndTheirCallbacks) {
    Library library;
    connect(library);

    // The simulated glasses arrive just after the service is ready.
    GetConnectedDevices0Packet devices{};
    const auto deadline = Clock::now() + kWait;
    do {
        ASSERT_EQ(library.getConnectedDevices(&devices), ShimResult::Ok);
    } while (devices.count == 0 && Clock::now() < deadline && (std::this_thread::sleep_for(10ms), true));
    ASSERT_EQ(devices.count, 1);
    EXPECT_EQ(devices.devices[0].type, OstrivelDevice_Hmd);
    EXPECT_STREQ(devices.devices[0].id, "QV0001");

    ASSERT_EQ(library.setIntegerSetting("t.integer", 9, -5), ShimResult::Ok);
    ASSERT_EQ(library.setFloatingSetting("t.floating", 10, 0.25), ShimResult::Ok);
    ASSERT_EQ(library.setStringSetting("t.string", 8, "0123456789", 10), ShimResult::Ok);
    ASSERT_TRUE(heard.waitFor([] { return !heard.integers.empty() && !heard.floatings.empty() && !heard.strings.empty(); }));
    EXPECT_EQ(heard.integers.back(), std::make_pair(std::string("t.integer"), std::int64_t{-5}));
    EXPECT_EQ(heard.floatings.back(), std::make_pair(std::string("t.floating"), 0.25));
    EXPECT_EQ(heard.strings.back(), std::make_pair(std::string("t.string"), std::string("0123456789")));

    std::int64_t integer = 0;
    double floating = 0;
    EXPECT_EQ(library.getIntegerSetting("t.integer", 9, &integer), ShimResult::Ok);
    EXPECT_EQ(integer, -5);
    EXPECT_EQ(library.getFloatingSetting("t.floating", 10, &floating), ShimResult::Ok);
    EXPECT_EQ(floating, 0.25);
    // A key is cut at its first NUL within its length.
    EXPECT_EQ(library.getIntegerSetting("t.integer\0tail", 14, &integer), ShimResult::Ok);
    EXPECT_EQ(library.getIntegerSetting("t.absent", 8, &integer), ShimResult::NotFound);
    EXPECT_EQ(library.getStringSetting("t.integer", 9, nullptr, 0), ShimResult::InvalidArgument) << "type mismatch";

    struct Capacity {
        std::size_t capacity;
        ShimResult expected;
    };
    for (const auto c : {Capacity{11, ShimResult::Ok}, Capacity{10, ShimResult::Overflow}, Capacity{0, ShimResult::Overflow}}) {
        char buffer[16];
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(library.getStringSetting("t.string", 8, buffer, c.capacity), c.expected) << c.capacity;
        if (c.expected == ShimResult::Ok) {
            EXPECT_STREQ(buffer, "0123456789");
        } else {
            EXPECT_EQ(buffer[0], 'x') << "left untouched";
        }
    }

    // A value longer than its field goes as its first 261 bytes.
    const std::string longValue(300, 'v');
    ASSERT_EQ(library.setStringSetting("t.long", 6, longValue.data(), longValue.size()), ShimResult::Ok);
    char buffer[300];
    ASSERT_EQ(library.getStringSetting("t.long", 6, buffer, sizeof buffer), ShimResult::Ok);
    EXPECT_EQ(std::string(buffer), longValue.substr(0, 261));

    ASSERT_EQ(library.requestShowUi(), ShimResult::Ok);
    EXPECT_TRUE(heard.waitFor([] { return !heard.shows.empty(); }));
    EXPECT_EQ(heard.shows.front(), 1);
}

// Operations the service answers without a result, and those the library
// refuses before asking: neither is logged as a failure.
TEST_F(RealService, UnlockedGlassesAndBadSerials) {
    Library library;
    connect(library);
    logg::testing::LogCapture log;
    WandDescriptions1Packet wands;
    HmdLockRequest0Packet lock;
    WandPairingReply0Packet reply;
    const std::string serial32(32, 'S');

    // Nobody holds the glasses' HMD interface.
    EXPECT_EQ(library.queryHmdLock("QV0001", 6, &lock), ShimResult::DeviceNotFound);
    EXPECT_FALSE(log.contains("queryHmdLock"));

    // Refused before any request: nothing is logged.
    log.clear();
    EXPECT_EQ(library.getWands(&wands, serial32.data(), 32), ShimResult::InvalidArgument);
    EXPECT_EQ(library.bootBootloader(serial32.data(), 32), ShimResult::InvalidArgument);
    EXPECT_EQ(library.pairWand(serial32.data(), 32, onPairing, &reply), ShimResult::InvalidArgument);
    EXPECT_EQ(library.pairingState(), Library::PairingState::Idle);
    EXPECT_EQ(library.setBootConfig(proto::BootConfigFlags::UseUploadedBinary, "/nonexistent/fw", 15, 0, 0, 0),
              ShimResult::Error);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(library.cancelPairWand("QV0001", 6, &reply), ShimResult::InvalidState);
    EXPECT_TRUE(log.contains("Pairing not in progress : 0x0"));
}

// A NULL text with a length is refused before any request; an empty key is
// written as any other key: it stores nothing, and every client hears of it.
TEST_F(RealService, NullTextsAreRefusedAndAnEmptyKeyIsAnnounced) {
    Library library;
    connect(library);
    std::int64_t integer = 0;
    struct Case {
        const char* what;
        std::function<ShimResult()> call;
    };
    const Case refused[] = {
        {"string value", [&] { return library.setStringSetting("t.null", 6, nullptr, 5); }},
        {"string key", [&] { return library.setStringSetting(nullptr, 6, "value", 5); }},
        {"integer key", [&] { return library.setIntegerSetting(nullptr, 6, 1); }},
        {"floating key", [&] { return library.setFloatingSetting(nullptr, 6, 1.5); }},
        {"read key", [&] { return library.getIntegerSetting(nullptr, 6, &integer); }},
    };
    for (const auto& c : refused) EXPECT_EQ(c.call(), ShimResult::InvalidArgument) << c.what;
    char text[8];
    EXPECT_EQ(library.getStringSetting("t.null", 6, text, sizeof text), ShimResult::NotFound) << "nothing stored";

    // The next change heard is the empty key's: nothing of the refused ones came.
    ASSERT_EQ(library.setIntegerSetting("", 0, 4), ShimResult::Ok);
    ASSERT_TRUE(heard.waitFor([] { return !heard.integers.empty(); }));
    EXPECT_EQ(heard.integers.front(), std::make_pair(std::string(), std::int64_t{4}));
    EXPECT_TRUE(heard.strings.empty());
    EXPECT_TRUE(heard.floatings.empty());
    EXPECT_EQ(library.getIntegerSetting("", 0, &integer), ShimResult::InvalidArgument) << "an empty key holds nothing";
}

// A set the service has no room for, this user's share of the store's keys
// (896) being full, is NoRoom, never Ok: the key is not stored, the write is
// announced all the same, and a key this user holds still takes a new value.
TEST_F(RealService, ASetWithoutRoomIsNoRoom) {
    Library library;
    connect(library);
    int stored = 0;
    ShimResult refused = ShimResult::Ok;
    std::string key;
    for (int i = 0; i < 2000 && refused == ShimResult::Ok; ++i) {
        key = "t.fill." + std::to_string(i);
        refused = library.setIntegerSetting(key.data(), key.size(), i);
        if (refused == ShimResult::Ok) ++stored;
    }
    EXPECT_EQ(refused, ShimResult::NoRoom);
    EXPECT_EQ(stored, 896);
    std::int64_t value = 0;
    EXPECT_EQ(library.getIntegerSetting(key.data(), key.size(), &value), ShimResult::NotFound);
    EXPECT_TRUE(heard.waitFor([&] {
        return !heard.integers.empty() && heard.integers.back() == std::make_pair(key, std::int64_t{stored});
    })) << "announced as received";
    EXPECT_EQ(library.setIntegerSetting("t.fill.0", 8, 7), ShimResult::Ok);
    EXPECT_EQ(library.getIntegerSetting("t.fill.0", 8, &value), ShimResult::Ok);
    EXPECT_EQ(value, 7);
}

// An upload the service has no room for, since its user's share of upload
// memory (1 MiB here) cannot hold it, is a result of its own, not another
// client holding the glasses.
TEST_F(Folders, AnUploadWithoutRoomInTheServiceIsNoRoom) {
    service.start("glasses:QV0001:wands=1", {{"QUORVANE_UPLOAD_MIB_PER_USER", "1"}});
    Library library;
    connect(library);
    const auto path = (dir.path() / "firmware.bin").string();
    std::ofstream(path).close();
    std::filesystem::resize_file(path, 2 << 20);
    WandDescriptions1Packet wands{};
    ASSERT_TRUE(
        eventually([&] { return library.getWands(&wands, "QV0001", 6) == ShimResult::Ok && wands.count == 1; }));
    EXPECT_EQ(library.flashWand("QV0001", 6, path.data(), path.size(), wands.wands[0].mappedId), ShimResult::NoRoom);
    EXPECT_EQ(library.setBootConfig(proto::BootConfigFlags::UseUploadedBinary, path.data(), path.size(), 0, 0, 0),
              ShimResult::NoRoom);
    // The lock went back: another session can take it.
    WandPairingReply0Packet reply{};
    EXPECT_EQ(library.pairWand("QV0001", 6, onPairing, &reply), ShimResult::Ok);
    EXPECT_EQ(library.cancelPairWand("QV0001", 6, &reply), ShimResult::Ok);
}

// A pairing that the service's loss ends: the pairing callback's last call
// says it ended without an answer, so a host that waits for the end gets it.
TEST_F(Folders, APairingEndedByTheServicesLossHasALastCallback) {
    // No wand waits to be paired: the pairing runs until the service goes.
    service.start("glasses:QV0001:wands=1");
    Library library;
    connect(library);
    WandPairingReply0Packet reply{};
    ASSERT_TRUE(eventually([&] { return library.pairWand("QV0001", 6, onPairing, &reply) == ShimResult::Ok; }));
    ASSERT_TRUE(heard.waitFor([] { return !heard.pairing.empty(); }));
    EXPECT_EQ(heard.pairing.front(), OstrivelPairing_InProgress);
    ASSERT_TRUE(service.child.signal(SIGKILL));
    ASSERT_TRUE(heard.waitFor([] { return heard.pairing.back() == OstrivelPairing_Ended; }));
    const auto count = heard.pairing.size();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(heard.pairing.size(), count) << "the last call";
    EXPECT_EQ(library.pairingState(), Library::PairingState::Pairing) << "open until cancelled";
}

// Pairing and flashing against the service on glasses with two paired wands
// and one waiting to be paired: the pairing thread reports every poll until
// the new wand is paired; the wand is then flashed from a file and with the
// built-in image, and reports each image's version.
TEST_F(Folders, PairsTheWaitingWandAndFlashesIt) {
    service.start("glasses:QV0001:wands=2:pairable");
    Library library;
    connect(library);
    WandDescriptions1Packet wands{};
    const auto listed = [&](std::size_t count) {
        return eventually([&] { return library.getWands(&wands, "QV0001", 6) == ShimResult::Ok && wands.count == count; });
    };
    // The glasses arrive just after the service is ready.
    ASSERT_TRUE(listed(2));

    WandPairingReply0Packet reply{};
    ASSERT_EQ(library.pairWand("QV0001", 6, onPairing, &reply), ShimResult::Ok);
    EXPECT_EQ(reply.status, static_cast<int>(proto::WandPairingStatus::Started));
    EXPECT_THAT(std::string(reply.code), ::testing::MatchesRegex("[12][12][12][12]"));
    const auto paired = static_cast<int>(proto::WandPairingStatus::Paired);
    ASSERT_TRUE(heard.waitFor([&] { return !heard.pairing.empty() && heard.pairing.back() == paired; }));
    {
        std::lock_guard lock(heard.mutex);
        for (std::size_t i = 0; i + 1 < heard.pairing.size(); ++i)
            EXPECT_EQ(heard.pairing[i], static_cast<int>(proto::WandPairingStatus::InProgress));
        EXPECT_EQ(heard.pairingSerials.back(), "QV0001");
    }
    ASSERT_EQ(library.cancelPairWand("QV0001", 6, &reply), ShimResult::Ok);
    EXPECT_EQ(reply.status, static_cast<int>(proto::WandPairingStatus::Cancelled));
    EXPECT_EQ(library.pairingState(), Library::PairingState::Idle);
    ASSERT_TRUE(listed(3));
    const WandDescription1 added = wands.wands[2];
    EXPECT_EQ(added.mappedId, 2);

    // An image whose trailer says 5.6.7.
    std::vector<std::uint8_t> image(6000, 0x42);
    auto* trailer = image.data() + image.size() - 64;
    std::fill(trailer, trailer + 64, 0);
    const std::uint8_t version[] = {0x24, 0x25, 0x6C, 0x64, 5, 6, 7, 0};
    std::copy(std::begin(version), std::end(version), trailer);
    const auto file = dir.path() / "wand.bin";
    core::testing::writeFile(file, std::string(image.begin(), image.end()));
    const std::string path = file.string();
    ASSERT_EQ(library.flashWand("QV0001", 6, path.data(), path.size(), added.mappedId), ShimResult::Ok);
    ASSERT_TRUE(listed(3));
    EXPECT_EQ(wands.wands[2].mappedId, added.mappedId);
    EXPECT_EQ(std::tuple(wands.wands[2].majorVersion, wands.wands[2].minorVersion, wands.wands[2].patchVersion),
              std::tuple(5, 6, 7));

    ASSERT_EQ(library.flashWand("QV0001", 6, "", 0, added.mappedId), ShimResult::Ok);
    ASSERT_TRUE(listed(3));
    EXPECT_EQ(std::tuple(wands.wands[2].majorVersion, wands.wands[2].minorVersion, wands.wands[2].patchVersion),
              std::tuple(1, 0, 0))
        << "the built-in image";
    EXPECT_EQ(library.flashWand("QV0001", 6, "", 0, 9), ShimResult::InvalidState) << "no wand has mapped ID 9";
}

// The checks of a client that runs in a process of its own, so that a
// library that fails a call from inside a callback ends only that process:
// each says why on standard error and exits 1.
[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::_Exit(1);
}

// A library that waits for itself would hang the client's process: it gives
// up after 20 s.
class Watchdog {
public:
    Watchdog()
        : thread_([](std::stop_token stop) {
              for (int i = 0; i < 200 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
              if (!stop.stop_requested()) {
                  std::fprintf(stderr, "the library hung\n");
                  std::_Exit(2);
              }
          }) {}

private:
    std::jthread thread_;
};

// init from inside a callback, on each of the threads that run them: the
// caller's during init, the broadcast thread and the pairing thread.
Library* reentered = nullptr;
std::map<std::string, ShimResult> initInside;

// The glasses arrive just after the service is ready: a pairing asked for
// before then fails as the glasses are not found.
void waitForTheGlasses(Library& library) {
    WandDescriptions1Packet wands{};
    if (!eventually([&] { return library.getWands(&wands, "QV0001", 6) == ShimResult::Ok; })) fail("no glasses");
}

void noteInit(const std::string& where) {
    const ShimResult result = reentered->init();
    heard.note([&] { initInside.emplace(where, result); });
}
void initOnState(std::int32_t s) {
    noteInit("state " + std::to_string(s));
    onState(s);
}
void initOnInteger(const char* key, std::size_t length, std::int64_t value) {
    noteInit("integer setting");
    onInteger(key, length, value);
}
void initOnPairing(const char* serial, std::size_t length, WandPairingReply0Packet reply) {
    noteInit("pairing");
    onPairing(serial, length, reply);
}

// Exits 0 when every init inside a callback was refused with InvalidState and
// the library still works with the client it had.
void initInsideEachCallback() {
    Watchdog watchdog;
    Library library;
    reentered = &library;
    library.serviceStateCallback = initOnState;
    library.integerSettingCallback = initOnInteger;
    if (library.init() != ShimResult::Ok) fail("init from the host's thread failed");
    // The first state callback runs during init, on this thread.
    if (!heard.waitFor([] { return initInside.count("state 1") == 1; })) fail("never connected");
    if (library.setIntegerSetting("t.reentered", 11, 3) != ShimResult::Ok) fail("set failed");
    if (!heard.waitFor([] { return initInside.count("integer setting") == 1; })) fail("no setting broadcast");
    waitForTheGlasses(library);
    WandPairingReply0Packet reply{};
    if (library.pairWand("QV0001", 6, initOnPairing, &reply) != ShimResult::Ok) fail("pairWand failed");
    if (!heard.waitFor([] { return initInside.count("pairing") == 1; })) fail("no pairing poll");
    if (library.cancelPairWand("QV0001", 6, &reply) != ShimResult::Ok) fail("cancelPairWand failed");
    std::int64_t value = 0;
    if (library.getIntegerSetting("t.reentered", 11, &value) != ShimResult::Ok || value != 3) {
        fail("the library no longer works after the refusals");
    }
    std::lock_guard lock(heard.mutex);
    for (const auto& [where, result] : initInside) {
        if (result != ShimResult::InvalidState) fail(where + ": init gave " + std::to_string(static_cast<int>(result)));
    }
    std::_Exit(0);
}

TEST_F(Folders, InitInsideACallbackIsRefused) {
    service.start("glasses:QV0001:wands=2:pairable");
    EXPECT_EXIT(initInsideEachCallback(), ::testing::ExitedWithCode(0), "");
}

// cancelPairWand from inside the pairing callback, which runs on the pairing
// thread that a cancel waits for.
std::vector<ShimResult> cancelsInside;

void cancelOnPairing(const char* serial, std::size_t length, WandPairingReply0Packet reply) {
    WandPairingReply0Packet cancelled{};
    const ShimResult result = reentered->cancelPairWand(serial, length, &cancelled);
    heard.note([&] { cancelsInside.push_back(result); });
    onPairing(serial, length, reply);
}

// Exits 0 when the cancel inside the callback was refused with InvalidState
// and the session went on: the wand paired, the host's own cancel gave the
// glasses' lock back to another client, and a new session could begin.
void cancelInsideThePairingCallback() {
    Watchdog watchdog;
    Library library;
    reentered = &library;
    library.serviceStateCallback = onState;
    if (library.init() != ShimResult::Ok) fail("init failed");
    if (!heard.waitFor([] { return !heard.states.empty() && heard.states.back() == 1; })) fail("never connected");
    waitForTheGlasses(library);

    WandPairingReply0Packet reply{};
    if (library.pairWand("QV0001", 6, cancelOnPairing, &reply) != ShimResult::Ok) fail("pairWand failed");
    const auto paired = static_cast<int>(proto::WandPairingStatus::Paired);
    if (!heard.waitFor([&] { return !heard.pairing.empty() && heard.pairing.back() == paired; })) {
        fail("the session did not go on to pair the wand");
    }
    {
        std::lock_guard lock(heard.mutex);
        for (const auto result : cancelsInside) {
            if (result != ShimResult::InvalidState) {
                fail("cancelPairWand inside the callback gave " + std::to_string(static_cast<int>(result)));
            }
        }
    }
    if (library.pairingState() != Library::PairingState::Pairing) fail("the refusal changed the session");
    if (library.cancelPairWand("QV0001", 6, &reply) != ShimResult::Ok) fail("the host's cancelPairWand failed");
    if (reply.status != static_cast<int>(proto::WandPairingStatus::Cancelled)) fail("the cancel was not sent");

    // Another client of the service takes the glasses' lock.
    Library other;
    if (other.init() != ShimResult::Ok) fail("init of the other client failed");
    ShimResult locked = ShimResult::NotConnected;
    eventually([&] { return (locked = other.pairWand("QV0001", 6, nullptr, &reply)) != ShimResult::NotConnected; });
    if (locked != ShimResult::Ok) fail("the other client's pairWand gave " + std::to_string(static_cast<int>(locked)));
    if (other.cancelPairWand("QV0001", 6, &reply) != ShimResult::Ok) fail("the other client's cancel failed");

    if (library.pairWand("QV0001", 6, onPairing, &reply) != ShimResult::Ok) fail("a new session did not begin");
    if (library.cancelPairWand("QV0001", 6, &reply) != ShimResult::Ok) fail("the new session did not end");
    std::_Exit(0);
}

TEST_F(Folders, CancelInsideThePairingCallbackIsRefused) {
    service.start("glasses:QV0001:wands=2:pairable");
    EXPECT_EXIT(cancelInsideThePairingCallback(), ::testing::ExitedWithCode(0), "");
}

// ---- The stand-in service ----

// A test double of the service's pipes for the sequences of the control-
// interface module with scripted replies: a broadcast pipe that keeps its
// listeners, and a unicast pipe whose requests a script answers.
class StandIn {
public:
    struct Request {
        std::uint16_t id;
        std::vector<std::uint8_t> payload;
    };
    // The reply record to a request, or nothing for an error reply "request
    // ID unknown".
    using Script = std::function<std::optional<std::vector<std::uint8_t>>(const Request&)>;

    explicit StandIn(Script script) : script_(std::move(script)) {
        broadcastServer_ = std::move(*utils::pipe::Pipe::createServer("QuorvaneBroadcast"));
        unicastServer_ = std::move(*utils::pipe::Pipe::createServer("QuorvaneUnicast"));
        threads_.emplace_back([this] {
            while (auto connection = broadcastServer_->accept()) {
                std::lock_guard lock(mutex_);
                listeners_.push_back(std::move(*connection));
                changed_.notify_all();
            }
        });
        threads_.emplace_back([this] {
            while (auto connection = unicastServer_->accept()) {
                std::shared_ptr<utils::pipe::Pipe> pipe(std::move(*connection));
                std::lock_guard lock(mutex_);
                connections_.push_back(pipe);
                threads_.emplace_back([this, pipe] { serve(*pipe); });
            }
        });
    }
    ~StandIn() {
        (void)broadcastServer_->interrupt();
        (void)unicastServer_->interrupt();
        {
            std::lock_guard lock(mutex_);
            for (auto& c : connections_) (void)c->interrupt();
        }
        threads_[1].join();
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    }

    bool waitForListener() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWait, [&] { return !listeners_.empty(); });
    }
    void broadcast(std::uint16_t id, const std::vector<std::uint8_t>& payload) {
        const auto message = proto::requestMessage(id, payload);
        std::lock_guard lock(mutex_);
        for (auto& l : listeners_) EXPECT_TRUE(l->write(message.data(), message.size(), kWait));
    }
    std::vector<Request> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<std::uint16_t> ids() {
        std::vector<std::uint16_t> out;
        for (const auto& r : requests()) out.push_back(r.id);
        return out;
    }

private:
    void serve(utils::pipe::Pipe& pipe) {
        std::vector<std::uint8_t> buffer(utils::pipe::kOsPipeMaxMessageSize);
        for (;;) {
            auto n = pipe.read(buffer.data(), buffer.size(), std::nullopt);
            if (!n) return;
            const auto header = proto::decodeHeader(buffer.data());
            Request request{header.requestId, std::vector<std::uint8_t>(buffer.begin() + proto::PacketHeader::kSize,
                                                                        buffer.begin() + static_cast<long>(*n))};
            // The device list the client asks for as it connects, to know it
            // is served, belongs to no operation's sequence.
            if (header.requestId != proto::kGetConnectedDevices) {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            const auto record = script_(request);
            std::vector<std::uint8_t> reply(proto::kErrorReplySize);
            if (record) {
                reply.resize(proto::PacketHeader::kSize);
                proto::encodeHeader({proto::kProtocolVersion, 0, 0, header.requestId}, reply.data());
                reply.insert(reply.end(), record->begin(), record->end());
            } else {
                proto::encodeErrorReply(header.requestId, proto::ErrorReplyCode::RequestIdUnknown, reply.data());
            }
            if (!pipe.write(reply.data(), reply.size(), kWait)) return;
        }
    }

    Script script_;
    std::unique_ptr<utils::pipe::Pipe> broadcastServer_;
    std::unique_ptr<utils::pipe::Pipe> unicastServer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<utils::pipe::Pipe>> listeners_;
    std::vector<std::shared_ptr<utils::pipe::Pipe>> connections_;
    std::vector<Request> requests_;
    std::vector<std::thread> threads_;
};

template <typename R>
std::vector<std::uint8_t> wire(const R& record) {
    std::vector<std::uint8_t> bytes(proto::kWireSize<R>);
    EXPECT_TRUE(proto::encodeRecord(std::span<std::uint8_t>(bytes), record));
    return bytes;
}
std::vector<std::uint8_t> code(std::uint16_t c) { return {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8)}; }
std::vector<std::uint8_t> pairingReply(proto::WandPairingStatus status, const char* pairingCode = "") {
    proto::WandPairingReply0Packet r{};
    r.status = static_cast<std::uint8_t>(status);
    std::strncpy(r.code.data(), pairingCode, r.code.size());
    return wire(r);
}
std::string serialOf(const StandIn::Request& r) {
    return std::string(reinterpret_cast<const char*>(r.payload.data()),
                       strnlen(reinterpret_cast<const char*>(r.payload.data()), 32));
}

using Status = proto::WandPairingStatus;

class StandInService : public Folders {
protected:
    // The stand-in answers: lock and unlock with lockCode and unlockCode, begin
    // with beginStatus, each finish with the next of finishes (the last one
    // repeated), cancel with Cancelled, the flash with flashCode, and the
    // upload's header and chunks with 0.
    std::optional<std::vector<std::uint8_t>> answer(const StandIn::Request& r) {
        std::lock_guard lock(scriptMutex);
        switch (r.id) {
        case proto::kLockCtlInterface: return code(lockCode);
        case proto::kUnlockCtlInterface: return code(unlockCode);
        case proto::kBeginWandPairing: return pairingReply(beginStatus, "ABBA");
        case proto::kFinishWandPairing: {
            const Status s = finishes[std::min(finishIndex++, finishes.size() - 1)];
            return pairingReply(s, "ABBA");
        }
        case proto::kCancelWandPairing: return pairingReply(Status::Cancelled);
        case proto::kFlashWandFirmware: return code(flashCode);
        case proto::kWandBinaryHeader:
        case proto::kWandBinaryData:
        case proto::kBootBinaryHeader:
        case proto::kBootBinaryData:
        case proto::kSetBootConfig: return code(0);
        default: return std::nullopt;
        }
    }
    void start(Library& l) {
        standIn = std::make_unique<StandIn>([this](const StandIn::Request& r) { return answer(r); });
        connect(l);
    }
    void TearDown() override {
        standIn.reset();
        Folders::TearDown();
    }

    std::mutex scriptMutex;
    std::uint16_t lockCode = 0, unlockCode = 0, flashCode = 0;
    Status beginStatus = Status::Started;
    std::vector<Status> finishes{Status::InProgress, Status::InProgress, Status::Paired};
    std::size_t finishIndex = 0;
    std::unique_ptr<StandIn> standIn;
};

TEST_F(StandInService, PairingSessionFromLockToUnlock) {
    Library library;
    start(library);
    WandPairingReply0Packet reply{};
    ASSERT_EQ(library.pairWand("QV0001", 6, onPairing, &reply), ShimResult::Ok);
    EXPECT_EQ(reply.status, static_cast<std::uint8_t>(Status::Started));
    EXPECT_STREQ(reply.code, "ABBA");
    // Three polls, the callback after each; the thread ends on Paired.
    ASSERT_TRUE(heard.waitFor([] { return heard.pairing.size() == 3; }));
    EXPECT_EQ(heard.pairing, (std::vector<int>{3, 3, 5}));
    EXPECT_EQ(heard.pairingSerials.front(), "QV0001");

    logg::testing::LogCapture log;
    EXPECT_EQ(library.pairWand("QV0001", 6, onPairing, &reply), ShimResult::InProgress);
    EXPECT_TRUE(log.contains("Pairing already in progress : 0x2"));
    EXPECT_EQ(library.pairingState(), Library::PairingState::Pairing) << "the session outlives its thread";

    // The session's glasses are cancelled and unlocked, whatever serial comes.
    ASSERT_EQ(library.cancelPairWand("QV0002", 6, &reply), ShimResult::Ok);
    EXPECT_EQ(reply.status, static_cast<std::uint8_t>(Status::Cancelled));
    EXPECT_EQ(library.pairingState(), Library::PairingState::Idle);
    const auto requests = standIn->requests();
    EXPECT_EQ(standIn->ids(),
              (std::vector<std::uint16_t>{proto::kLockCtlInterface, proto::kBeginWandPairing, proto::kFinishWandPairing,
                                          proto::kFinishWandPairing, proto::kFinishWandPairing,
                                          proto::kCancelWandPairing, proto::kUnlockCtlInterface}));
    for (const auto& r : requests) EXPECT_EQ(serialOf(r), "QV0001") << r.id;
}

TEST_F(StandInService, RefusedPairingGivesTheLockBack) {
    struct Case {
        const char* what;
        std::uint16_t lockCode;
        Status begin;
        ShimResult expected;
        std::vector<std::uint16_t> ids;
    };
    const Case cases[] = {
        {"lock held by another client", 3, Status::Started, ShimResult::InvalidState, {proto::kLockCtlInterface}},
        {"begin refused", 0, Status::NotLocked, ShimResult::Error,
         {proto::kLockCtlInterface, proto::kBeginWandPairing, proto::kUnlockCtlInterface}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Library library;
        lockCode = c.lockCode;
        beginStatus = c.begin;
        start(library);
        WandPairingReply0Packet reply{};
        EXPECT_EQ(library.pairWand("QV0001", 6, onPairing, &reply), c.expected);
        EXPECT_EQ(library.pairingState(), Library::PairingState::Idle);
        EXPECT_EQ(standIn->ids(), c.ids);
        standIn.reset();
    }
}

// A session the host never closed: unloading stops its thread, which is
// still polling, instead of ending the process.
TEST_F(StandInService, UnloadStopsAPairingThreadLeftRunning) {
    finishes = {Status::InProgress};
    auto library = std::make_unique<Library>();
    start(*library);
    WandPairingReply0Packet reply{};
    ASSERT_EQ(library->pairWand("QV0001", 6, onPairing, &reply), ShimResult::Ok);
    ASSERT_TRUE(heard.waitFor([] { return !heard.pairing.empty(); }));
    const auto unloading = Clock::now();
    library.reset();
    EXPECT_LT(Clock::now() - unloading, 3s);
}

// A setting broadcast whose key fills its whole field still reaches the host
// as a terminated text of 261 bytes; device lists arrive as sent.
TEST_F(StandInService, BroadcastTextsAreTerminated) {
    Library library;
    start(library);
    ASSERT_TRUE(standIn->waitForListener());
    proto::Setting0Packet s{};
    s.key.fill('k');
    s.type = static_cast<std::uint8_t>(proto::SettingType::String);
    s.stringValue.fill('v');
    standIn->broadcast(proto::kGetSetting, wire(s));
    s.type = static_cast<std::uint8_t>(proto::SettingType::Integer);
    s.integerValue = 3;
    standIn->broadcast(proto::kGetSetting, wire(s));
    s.type = static_cast<std::uint8_t>(proto::SettingType::Erase);  // reaches no callback
    standIn->broadcast(proto::kGetSetting, wire(s));
    proto::GetConnectedDevices0Packet d{};
    d.count = 2;
    d.devices[1].type = 3;
    proto::setText(d.devices[1].id, "QV0009");
    standIn->broadcast(proto::kGetConnectedDevices, wire(d));
    ASSERT_TRUE(heard.waitFor([] { return !heard.devices.empty(); }));
    EXPECT_EQ(heard.keyLengths, (std::vector<std::size_t>{261, 261}));
    EXPECT_EQ(heard.strings.front().second, std::string(261, 'v'));
    EXPECT_EQ(heard.integers.size(), 1u);
    EXPECT_EQ(heard.devices.front().count, 2);
    EXPECT_STREQ(heard.devices.front().devices[1].id, "QV0009");
}

class Flashing : public StandInService {
protected:
    std::string file(const char* name, std::size_t size) {
        const auto path = (dir.path() / name).string();
        std::ofstream out(path, std::ios::binary);
        for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 7));
        return path;
    }
};

TEST_F(Flashing, FlashResultsAndTheLock) {
    struct Case {
        const char* what;
        std::uint16_t flashCode;
        std::uint16_t unlockCode;
        ShimResult expected;
    };
    const Case cases[] = {
        {"flashed and unlocked", 0, 0, ShimResult::Ok},
        {"flash failed", 5, 0, ShimResult::Failed},
        {"only the unlock failed", 0, 1, ShimResult::NotLocked},
        {"both failed", 5, 2, ShimResult::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Library library;
        flashCode = c.flashCode;
        unlockCode = c.unlockCode;
        start(library);
        logg::testing::LogCapture log;
        EXPECT_EQ(library.flashWand("QV0001", 6, "", 0, 4), c.expected);
        EXPECT_EQ(standIn->ids(), (std::vector<std::uint16_t>{proto::kLockCtlInterface, proto::kFlashWandFirmware,
                                                             proto::kUnlockCtlInterface}));
        const auto flash = standIn->requests()[1].payload;
        ASSERT_EQ(flash.size(), 34u);
        EXPECT_EQ(flash[32], 4) << "mapped ID";
        EXPECT_EQ(flash[33], 0) << "the built-in image";
        EXPECT_EQ(log.contains("Failed to unlock after failed flash: 0xa -> 0x7"), c.flashCode && c.unlockCode);
        standIn.reset();
    }
}

// A file goes as a header and chunks of at most 16363 bytes, first and last
// marked; a file the service could not take is refused before it is read.
TEST_F(Flashing, UploadsTheFileInChunks) {
    Library library;
    start(library);
    const auto path = file("wand.bin", 16364);
    ASSERT_EQ(library.flashWand("QV0001", 6, path.data(), path.size(), 2), ShimResult::Ok);
    const auto requests = standIn->requests();
    ASSERT_EQ(standIn->ids(), (std::vector<std::uint16_t>{proto::kLockCtlInterface, proto::kWandBinaryHeader,
                                                         proto::kWandBinaryData, proto::kWandBinaryData,
                                                         proto::kFlashWandFirmware, proto::kUnlockCtlInterface}));
    proto::BinaryDataHeader0Packet header{};
    ASSERT_TRUE(proto::decodeRecord(proto::Payload(requests[1].payload), header));
    EXPECT_EQ(header.totalSize, 16364u);
    std::vector<std::uint8_t> sent;
    for (int i : {2, 3}) {
        proto::BinaryData0Packet chunk;
        ASSERT_TRUE(proto::decodeBinaryData0Packet(proto::Payload(requests[i].payload), chunk));
        EXPECT_EQ(chunk.flags, i == 2 ? 1 : 2);
        sent.insert(sent.end(), chunk.data.begin(), chunk.data.end());
    }
    ASSERT_EQ(sent.size(), 16364u);
    std::uint32_t crc = 0;
    utils::crc32c(crc, sent.data(), sent.size());
    EXPECT_EQ(header.crc, crc);
    EXPECT_EQ(requests[4].payload[33], 1) << "the upload";

    // The boot configuration carries the uploaded size and CRC; an empty file
    // is a header of size 0 alone.
    const auto empty = file("empty.bin", 0);
    ASSERT_EQ(library.setBootConfig(proto::BootConfigFlags::UseUploadedBinary, empty.data(), empty.size(), 1, 2, 3),
              ShimResult::Ok);
    auto after = standIn->requests();
    ASSERT_EQ(after.size(), requests.size() + 2);
    EXPECT_EQ(after[requests.size()].id, proto::kBootBinaryHeader);
    proto::BootConfig0Packet config{};
    ASSERT_TRUE(proto::decodeRecord(proto::Payload(after.back().payload), config));
    EXPECT_EQ(config.flags, proto::BootConfigFlags::UseUploadedBinary);
    EXPECT_EQ(config.binarySize, 0u);
    EXPECT_EQ(config.binaryCrc, 0u);
    EXPECT_EQ(config.patch, 3u);

    // Larger than any upload the service accepts: Overflow, and only the
    // lock and its release are sent.
    const auto huge = (dir.path() / "huge.bin").string();
    std::ofstream(huge).close();
    std::filesystem::resize_file(huge, proto::kMaxTransferSize + 1);
    const auto before = standIn->requests().size();
    EXPECT_EQ(library.flashWand("QV0001", 6, huge.data(), huge.size(), 2), ShimResult::Overflow);
    const auto ids = standIn->ids();
    EXPECT_EQ(std::vector<std::uint16_t>(ids.begin() + static_cast<long>(before), ids.end()),
              (std::vector<std::uint16_t>{proto::kLockCtlInterface, proto::kUnlockCtlInterface}));
}

}  // namespace
}  // namespace ostrivel
