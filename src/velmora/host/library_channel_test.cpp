/*
 * Checks LibraryChannel against a fake client library: which threads the work runs on, in what
 * order, and what shape the replies take. The fake's functions capture nothing, so what they
 * record and the callbacks they keep are static and outlive a test; SetUp clears the state that
 * the next test depends on. The test's own thread plays the UI thread. An invoked method reaches
 * the fake on the channel's worker, and its reply is seen only while the test pumps Qt's events.
 */
#include "velmora/host/library_channel.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora::host {
namespace {

using channel::Map;
using channel::Reply;
using channel::Value;
using ::testing::ElementsAre;

// A client library that answers from fixed data and records where it was called.
struct FakeLibrary {
    // Guards calls and threads, which the channel's worker fills while the test reads them.
    static inline std::mutex mutex;
    static inline std::vector<std::string> calls;
    // Grows together with calls under one lock, so threads[i] is the thread that made calls[i].
    static inline std::vector<std::thread::id> threads;
    static inline std::atomic<bool> hold{false};  // blocks getConnectedDevices
    // init reports the connection itself, as the library's broadcast thread may
    // before init has returned.
    static inline std::atomic<bool> connectDuringInit{false};
    // Set on the channel's worker and read by other threads, hence atomic; null means that no
    // channel has registered one yet.
    static inline std::atomic<ServiceStateCallback> serviceState{nullptr};
    static inline std::atomic<ConnectedDevicesCallback> devices{nullptr};
    static inline std::atomic<IntegerSettingCallback> integerSetting{nullptr};
    static inline std::atomic<WandPairCallback> pairing{nullptr};

    static void record(std::string name) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(name));
        threads.push_back(std::this_thread::get_id());
    }
    // Returns a copy, so that the caller compares it without holding the lock.
    static std::vector<std::string> recorded() {
        std::lock_guard lock(mutex);
        return calls;
    }

    // Replaces only the functions these tests need. The rest keep the answers of
    // disconnectedExports(): bootBootloader, for one, leads to the NotConnected error that a test
    // below expects.
    static Exports exports() {
        Exports x = disconnectedExports();
        x.init = []() -> ShimResult {
            record("init");
            // Reports the connection only if the callback was registered before init was called,
            // so the test that sets connectDuringInit also proves that order. The pointer is
            // loaded once, so that the one checked is the one called.
            if (auto c = serviceState.load(); c && connectDuringInit) c(1);
            return ShimResult_Ok;
        };
        x.setServiceStateCallback = [](ServiceStateCallback c) -> ShimResult { serviceState = c; return ShimResult_Ok; };
        x.setConnectedDevicesCallback = [](ConnectedDevicesCallback c) -> ShimResult { devices = c; return ShimResult_Ok; };
        x.setIntegerSettingCallback = [](IntegerSettingCallback c) -> ShimResult { integerSetting = c; return ShimResult_Ok; };
        x.getConnectedDevices = [](GetConnectedDevices0Packet* out) -> ShimResult {
            while (hold) std::this_thread::yield();
            // Recorded after the wait, so a held call shows up in calls only once it is released.
            record("getConnectedDevices");
            *out = {};
            out->count = 1;
            out->devices[0].type = OstrivelDevice_Hmd;
            // Two bytes without a terminator: the packet was cleared above, so the zero after them
            // ends the text.
            std::memcpy(out->devices[0].id, "G1", 2);
            std::memcpy(out->devices[0].path, "/dev/bus/usb/001/002", 20);
            return ShimResult_Ok;
        };
        x.getIntegerSetting = [](const char* key, size_t length, int64_t* out) -> ShimResult {
            // The key comes as pointer and length, so it is rebuilt from both rather than read up
            // to a terminator.
            record("getIntegerSetting " + std::string(key, length));
            if (std::string(key, length) == "missing") return ShimResult_NotFound;
            *out = 42;
            return ShimResult_Ok;
        };
        x.getFloatingSetting = [](const char*, size_t, double* out) -> ShimResult {
            *out = 0.059;
            return ShimResult_Ok;
        };
        x.getWands = [](WandDescriptions1Packet* out, const char* serial, size_t length) -> ShimResult {
            record("getWands " + std::string(serial, length));
            *out = {};
            std::memcpy(out->serial, serial, length);
            out->count = 2;
            // The second wand has no fingerprint: its hash is all zeros.
            out->wands[1].mappedId = 4;
            auto& w = out->wands[0];
            // Above the largest signed 32-bit number (3405643777 against 2147483647), so a reply
            // that narrowed it would come out wrong.
            w.sessionId = 0xCAFE0001;
            w.mappedId = 3;
            w.majorVersion = 1;
            w.minorVersion = 2;
            // Does not fit one byte: cut to eight bits, 300 would come back as 44.
            w.patchVersion = 300;
            w.hash[0] = 0xAB;
            w.statusFlags = 5;
            std::memcpy(w.serial, "W-1", 3);
            out->fwMajor = 1;
            out->fwMinor = 2;
            out->fwPatch = 301;
            return ShimResult_Ok;
        };
        // Returns at once and leaves the reply packet unwritten; the error reply has to come from
        // the InProgress status alone.
        x.pairWand = [](const char* serial, size_t length, WandPairCallback callback, WandPairingReply0Packet*) -> ShimResult {
            record("pairWand " + std::string(serial, length));
            pairing = callback;
            return ShimResult_InProgress;
        };
        x.queryHmdLock = [](const char*, size_t, HmdLockRequest0Packet* out) -> ShimResult {
            record("queryHmdLock");
            *out = {};
            std::memcpy(out->name, "Sandbox", 7);
            return ShimResult_Ok;
        };
        return x;
    }
};

// Each test gets a new fixture and with it a new QCoreApplication, which is made before the test's
// channel and destroyed after it, since the channel is a local of the test body.
struct LibraryChannelTest : ::testing::Test {
    // Static because QCoreApplication keeps referring to argc and argv for as long as it lives.
    static inline int argc = 1;
    static inline char arg0[] = "library_channel_test";
    static inline char* argv[] = {arg0, nullptr};
    QCoreApplication app{argc, argv};

    void SetUp() override {
        std::lock_guard lock(FakeLibrary::mutex);
        FakeLibrary::calls.clear();
        FakeLibrary::threads.clear();
        FakeLibrary::hold = false;
        FakeLibrary::connectDuringInit = false;
        // Back to null, so that a test waiting for this callback sees its own channel's
        // registration and not an earlier test's.
        FakeLibrary::serviceState = nullptr;
    }

    // Runs the UI thread's queue until done() holds; the deadline only stops a
    // broken test from hanging.
    template <typename P>
    bool runUntil(P done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // done() is asked first, so a condition that already holds returns without handling any
        // event.
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // At most 10 ms of events at a time, so that a steady flow of them cannot put off the
            // next look at done() and the deadline.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
    }

    // Turns the asynchronous invoke into a blocking call by pumping this thread's events until the
    // reply is in. After the deadline it marks the test failed and returns an empty optional.
    std::optional<Reply> call(LibraryChannel& ch, std::string method, Value arg) {
        std::optional<Reply> reply;
        ch.invoke(std::move(method), std::move(arg)).then([&](Reply r) { reply = std::move(r); });
        EXPECT_TRUE(runUntil([&] { return reply.has_value(); }));
        return reply;
    }
};

TEST_F(LibraryChannelTest, OperationsRunInOrderOnOneWorkerAndRepliesArriveOnTheUiThread) {
    LibraryChannel ch(FakeLibrary::exports());
    ch.start();
    FakeLibrary::hold = true;  // the first call blocks: the others must queue behind it
    std::vector<std::string> replies;
    std::vector<bool> onUiThread;
    auto ui = std::this_thread::get_id();
    for (const char* m : {"getConnectedDevices", "getIntegerSetting", "getWands"}) {
        Value arg = std::string(m) == "getConnectedDevices" ? Value() : Value(std::string(m) == "getWands" ? "G1" : "k");
        // m is captured by value because the loop variable is gone when the reply arrives; it
        // points to a string literal, which stays.
        ch.invoke(m, arg).then([&, m](Reply) {
            replies.push_back(m);
            onUiThread.push_back(std::this_thread::get_id() == ui);
        });
    }
    // Nothing can have arrived yet: the first operation is held, and no event has been handled
    // since the calls.
    EXPECT_TRUE(replies.empty());
    FakeLibrary::hold = false;
    ASSERT_TRUE(runUntil([&] { return replies.size() == 3; }));
    EXPECT_THAT(replies, ElementsAre("getConnectedDevices", "getIntegerSetting", "getWands"));
    EXPECT_THAT(onUiThread, ElementsAre(true, true, true));
    // init leads the list because start() queued it before the three calls.
    EXPECT_THAT(FakeLibrary::recorded(), ElementsAre("init", "getConnectedDevices", "getIntegerSetting k", "getWands G1"));
    // The vector is read directly here, so the lock is needed; recorded() locks the same mutex and
    // must not be called in this scope.
    std::lock_guard lock(FakeLibrary::mutex);
    for (auto id : FakeLibrary::threads) {
        EXPECT_EQ(id, FakeLibrary::threads[0]);
        EXPECT_NE(id, ui);
    }
}

// Runs without start(), so the replies must not depend on it. Devices and wands arrive as lists of
// JSON texts, which is why each text is parsed before its fields are checked.
TEST_F(LibraryChannelTest, RepliesCarryTheApplicationsShapesAndErrorNames) {
    LibraryChannel ch(FakeLibrary::exports());
    auto devices = call(ch, "getConnectedDevices", Value());
    ASSERT_TRUE(devices && devices->value());
    auto device = QJsonDocument::fromJson(QByteArray::fromStdString(*(*devices->value()->get<channel::List>())[0].get<std::string>()));
    EXPECT_EQ(device.object().value("id").toString(), "G1");
    EXPECT_EQ(device.object().value("type").toInt(), 3);

    auto wands = call(ch, "getWands", "G1");
    ASSERT_TRUE(wands && wands->value());
    EXPECT_EQ(*wands->value()->find("deviceId"), Value("G1"));
    auto wand = QJsonDocument::fromJson(
        QByteArray::fromStdString(*(*wands->value()->find("statuses")->get<channel::List>())[0].get<std::string>())).object();
    EXPECT_EQ(wand.value("sessionId").toInteger(), 0xCAFE0001);
    EXPECT_EQ(wand.value("patchVersion").toInt(), 300);
    // Two lower-case hex digits for each byte: 0xAB gives "ab" and the 19 zero bytes after it give
    // 38 zeros, 40 digits in all.
    EXPECT_EQ(wand.value("hash").toString(), "ab" + QString(38, '0'));
    EXPECT_EQ(wand.value("serial").toString(), "W-1");
    auto unhashed = QJsonDocument::fromJson(
        QByteArray::fromStdString(*(*wands->value()->find("statuses")->get<channel::List>())[1].get<std::string>())).object();
    EXPECT_EQ(unhashed.value("hash").toString(), "") << "a wand without a fingerprint";
    // Compared as text, so the order of the keys and the absence of spaces count too.
    EXPECT_EQ(*wands->value()->find("currentVersion"), Value(R"({"major":1,"minor":2,"patch":301})"));

    // The values the library wrote, not what the reply's out-parameter held before.
    EXPECT_EQ(*call(ch, "getIntegerSetting", "k")->value(), Value(std::int64_t{42}));
    EXPECT_EQ(*call(ch, "getFloatingSetting", "k")->value(), Value(0.059));
    EXPECT_EQ(call(ch, "getIntegerSetting", "missing")->errorReply()->code, "KeyNotFound");
    EXPECT_EQ(call(ch, "pairWand", "G1")->errorReply()->code, "PairingInProgress");
    EXPECT_EQ(call(ch, "bootBootloader", "G1")->errorReply()->code, "NotConnected");
    EXPECT_EQ(*call(ch, "queryHmdLock", "G1")->value()->find("displayName"), Value("Sandbox"));
    EXPECT_EQ(call(ch, "getIntegerSetting", 5)->errorReply()->code, "InvalidArgument");
    // An unknown method is a failure of the call itself, with a std::errc value, and not an error
    // reply with a named code like those above.
    EXPECT_EQ(*call(ch, "noSuchMethod", Value())->failure(), std::errc::function_not_supported);
}

TEST_F(LibraryChannelTest, CallbacksFromLibraryThreadsReachTheHandlerOnTheUiThread) {
    LibraryChannel ch(FakeLibrary::exports());
    std::vector<std::string> seen;
    auto ui = std::this_thread::get_id();
    ch.setCallHandler([&](const std::string& m, const Value& v) -> std::optional<std::string> {
        EXPECT_EQ(std::this_thread::get_id(), ui);
        seen.push_back(m + " " + v.describe());
        return std::nullopt;
    });
    ch.start();
    ASSERT_TRUE(runUntil([] { return FakeLibrary::integerSetting != nullptr && FakeLibrary::devices != nullptr; }));
    // A thread that is neither the worker nor the UI thread. It is joined before events are pumped
    // again, so its calls must outlast it in the channel's queue.
    std::thread library([] {
        FakeLibrary::integerSetting.load()("ui.notifier.flags", 17, 1);
        GetConnectedDevices0Packet none{};
        FakeLibrary::devices.load()(none);
    });
    library.join();
    // Two callbacks make three calls: a change of ui.notifier.flags arrives both as onUiFlags and
    // as an ordinary setting change, and the empty device packet as an empty list.
    ASSERT_TRUE(runUntil([&] { return seen.size() == 3; }));
    EXPECT_THAT(seen, ElementsAre("onUiFlags 1", "onIntegerSettingChange {key: \"ui.notifier.flags\", value: 1}",
                                  "onDeviceConnect []"));
}

// The library may report its connection before the application has installed
// its handler; that state must still reach it.
TEST_F(LibraryChannelTest, AServiceStateBeforeTheHandlerIsDeliveredOnceItExists) {
    LibraryChannel ch(FakeLibrary::exports());
    ch.start();
    ASSERT_TRUE(runUntil([] { return FakeLibrary::serviceState != nullptr; }));
    FakeLibrary::serviceState.load()(1);
    // Lets the queued state come up while there is no handler, so the channel has to keep it.
    QCoreApplication::processEvents();
    std::vector<std::string> seen;
    ch.setCallHandler([&](const std::string& m, const Value& v) -> std::optional<std::string> {
        seen.push_back(m + " " + v.describe());
        return std::nullopt;
    });
    // Installing the handler may only queue the kept state: a call made from inside setCallHandler
    // would already be in seen.
    EXPECT_TRUE(seen.empty()) << "delivered before the application finished its set-up";
    ASSERT_TRUE(runUntil([&] { return !seen.empty(); }));
    EXPECT_THAT(seen, ElementsAre("onServiceState 1"));
}

TEST_F(LibraryChannelTest, AConnectionReportedWhileTheLibraryStartsReachesTheApplication) {
    // Set before start(), as the worker may run init right after it.
    FakeLibrary::connectDuringInit = true;
    LibraryChannel ch(FakeLibrary::exports());
    std::vector<std::string> seen;
    ch.setCallHandler([&](const std::string& m, const Value& v) -> std::optional<std::string> {
        seen.push_back(m + " " + v.describe());
        return std::nullopt;
    });
    ch.start();
    ASSERT_TRUE(runUntil([&] { return !seen.empty(); })) << "the connected state was lost";
    EXPECT_THAT(seen, ElementsAre("onServiceState 1"));
}

}  // namespace
}  // namespace velmora::host
