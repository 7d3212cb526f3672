#include "utils/persistent_storage/persistent_storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <future>
#include <cstring>
#include <limits>
#include <span>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "logg/log_capture.h"
#include "utils/persistent_storage/memory_registry.h"
#include "utils/persistent_storage/test_support.h"

namespace utils::persistent_storage {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using ::testing::ElementsAre;
using test::eventually;

std::vector<std::uint8_t> valueBytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> le64(std::uint64_t v) {
    std::vector<std::uint8_t> out(8);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return out;
}

class StoreTest : public ::testing::Test {
protected:
    // No timed pass unless a test asks for one: writes reach the registry only
    // when the test says so, by mode, commit or destruction.
    std::unique_ptr<PersistentStorage> make(PersistentStorage::Defaults defaults = {},
                                            std::chrono::milliseconds interval = std::chrono::hours(1),
                                            std::chrono::milliseconds retry = 1ms) {
        auto store = PersistentStorage::create(std::move(defaults), {registry, interval, retry});
        EXPECT_TRUE(store) << store.error().message();
        return store ? std::move(*store) : nullptr;
    }

    logg::testing::LogCapture logs;
    std::shared_ptr<MemoryRegistry> registry = std::make_shared<MemoryRegistry>();
};

TEST(PersistentStorageError, CategoryTexts) {
    const std::error_code notFound = Error::KeyNotFound;
    EXPECT_STREQ(notFound.category().name(), "Persistent Service");
    EXPECT_EQ(notFound.message(), "Key not found");
    EXPECT_EQ(std::error_code(Error::ValueTypeMismatch).message(), "Value type mismatch");
    EXPECT_EQ(std::error_code(3, notFound.category()).message(), "unrecognized persistent storage error");
}

TEST_F(StoreTest, TypedGetChecksTheStoredAlternative) {
    auto store = make();
    ASSERT_TRUE(store->set("s", "text", WriteMode::Deferred));
    ASSERT_TRUE(store->set("u", std::uint64_t{7}, WriteMode::Deferred));
    ASSERT_TRUE(store->set("d", 2.5, WriteMode::Deferred));

    struct Case {
        const char* key;
        std::error_code asString, asInteger, asDouble;
    };
    const std::error_code ok{};
    const std::error_code mismatch = Error::ValueTypeMismatch;
    const std::error_code missing = Error::KeyNotFound;
    for (const Case& c : {Case{"s", ok, mismatch, mismatch}, Case{"u", mismatch, ok, mismatch},
                          Case{"d", mismatch, mismatch, ok}, Case{"absent", missing, missing, missing}}) {
        std::string s;
        std::uint64_t u = 0;
        double d = 0;
        auto e = [](const core::Result<>& r) { return r ? std::error_code{} : r.error(); };
        EXPECT_EQ(e(store->get(c.key, s)), c.asString) << c.key;
        EXPECT_EQ(e(store->get(c.key, u)), c.asInteger) << c.key;
        EXPECT_EQ(e(store->get(c.key, d)), c.asDouble) << c.key;
    }
    std::string s;
    std::uint64_t u = 0;
    double d = 0;
    ASSERT_TRUE(store->get("s", s));
    ASSERT_TRUE(store->get("u", u));
    ASSERT_TRUE(store->get("d", d));
    EXPECT_EQ(s, "text");
    EXPECT_EQ(u, 7u);
    EXPECT_EQ(d, 2.5);
    // A mismatch or a missing key is an answer, not a failure worth a log line.
    EXPECT_EQ(logs.size(), 0u);
}

TEST_F(StoreTest, SetReplacesAnotherAlternativeAndEraseRemoves) {
    auto store = make();
    ASSERT_TRUE(store->set("k", 1.5, WriteMode::Deferred));
    ASSERT_TRUE(store->set("k", std::string("now text"), WriteMode::Deferred));
    double d = 0;
    std::string s;
    EXPECT_EQ(store->get("k", d).error(), Error::ValueTypeMismatch);
    ASSERT_TRUE(store->get("k", s));
    EXPECT_EQ(s, "now text");

    ASSERT_TRUE(store->erase("k", WriteMode::Deferred));
    EXPECT_EQ(store->get("k", s).error(), Error::KeyNotFound);
    EXPECT_TRUE(store->erase("never there", WriteMode::Deferred));
    EXPECT_EQ(store->set("k", static_cast<const char*>(nullptr), WriteMode::Deferred).error(),
              std::errc::invalid_argument);
}

TEST_F(StoreTest, WriteModesDecideWhenTheRegistrySeesTheValue) {
    enum class Written { InTheCall, SoonAfter, NotBeforeAPass };
    struct Case {
        WriteMode mode;
        Written written;
        bool observed;
    };
    for (const Case& c : {Case{WriteMode::Immediate, Written::InTheCall, false},
                          Case{WriteMode::Signal, Written::SoonAfter, true},
                          Case{WriteMode::Deferred, Written::NotBeforeAPass, true},
                          Case{static_cast<WriteMode>(9), Written::NotBeforeAPass, true}}) {
        SCOPED_TRACE(static_cast<std::uint32_t>(c.mode));
        registry->clear();
        auto store = make();
        // Once a first pass is over, the thread sleeps until woken.
        ASSERT_TRUE(store->set("started", "yes", WriteMode::Signal));
        ASSERT_TRUE(eventually([&] { return registry->find("started").has_value(); }));
        std::atomic<int> calls{0};
        store->observe("k", std::make_shared<std::function<void(const std::string&)>>(
                                [&](const std::string&) { ++calls; }));

        ASSERT_TRUE(store->set("k", std::uint64_t{5}, c.mode));
        EXPECT_EQ(calls.load(), c.observed ? 1 : 0);
        switch (c.written) {
            case Written::InTheCall:
                EXPECT_TRUE(registry->find("k").has_value());
                break;
            case Written::SoonAfter:
                EXPECT_TRUE(eventually([&] { return registry->find("k").has_value(); }));
                break;
            case Written::NotBeforeAPass:
                std::this_thread::sleep_for(20ms);
                EXPECT_FALSE(registry->find("k").has_value());
                break;
        }
        // Whatever the mode, destruction writes what is left.
        store.reset();
        auto value = registry->find("k");
        ASSERT_TRUE(value);
        EXPECT_EQ(*value, (RegistryValue{"k", RegistryType::Qword, le64(5)}));
    }
}

TEST_F(StoreTest, DeferredWritesReachTheRegistryOnTheNextPass) {
    auto store = make({}, 5ms);
    ASSERT_TRUE(store->set("k", "v", WriteMode::Deferred));
    EXPECT_TRUE(eventually([&] { return registry->find("k").has_value(); }));
}

TEST_F(StoreTest, SignalObserversRunOutsideTheLock) {
    auto store = make();
    std::string seen;
    // Reading the store from an observer would deadlock were the lock held.
    store->observe("k", std::make_shared<std::function<void(const std::string&)>>([&](const std::string& key) {
        ASSERT_TRUE(store->get(key, seen));
    }));
    ASSERT_TRUE(store->set("k", "fresh", WriteMode::Signal));
    EXPECT_EQ(seen, "fresh");
}

TEST_F(StoreTest, ObserversRunByKeyThenByPrefixInAscendingOrder) {
    auto store = make();
    std::vector<std::string> calls;
    auto recorder = [&](std::string tag) {
        return std::make_shared<std::function<void(const std::string&)>>(
            [&calls, tag](const std::string& key) { calls.push_back(tag + ":" + key); });
    };
    const std::string wand = "hmd.wand.accessibility.SER1.0";
    // Registered in an order unlike the calling order.
    store->observePrefix("hmd.wand.", recorder("wand."));
    store->observePrefix("hmd.wand.accessibility.", recorder("access."));
    store->observePrefix("", recorder("all"));
    store->observe(wand, recorder("exact"));
    store->observePrefix("ctl.", recorder("ctl."));
    auto removed = recorder("removed");
    store->observe(wand, removed);
    store->removeObserver(wand, removed);
    store->removePrefixObserver("ctl.", removed);  // not registered there: no effect

    for (WriteMode mode : {WriteMode::Signal, WriteMode::Deferred}) {
        calls.clear();
        ASSERT_TRUE(store->set(wand, std::uint64_t{1}, mode));
        EXPECT_THAT(calls, ElementsAre("exact:" + wand, "all:" + wand, "wand.:" + wand, "access.:" + wand));
    }

    // A key that is only the start of a prefix does not match it; erasing
    // tells observers like a write.
    calls.clear();
    ASSERT_TRUE(store->erase("hmd.wand.accessibility", WriteMode::Signal));
    EXPECT_THAT(calls, ElementsAre("all:hmd.wand.accessibility", "wand.:hmd.wand.accessibility"));
}

// Observers come and go on other threads while Signal writes call them outside
// the lock; the thread sanitizer build shows a race should the calls walk the
// live sets.
TEST_F(StoreTest, ObserversMayChangeWhileSignalWritesCallThem) {
    auto store = make();
    std::atomic<int> calls{0};
    auto counting = [&] {
        return std::make_shared<std::function<void(const std::string&)>>([&](const std::string&) { ++calls; });
    };
    auto steady = counting();
    store->observePrefix("a", steady);
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop) {
            auto o = counting();
            store->observe("a.key", o);
            store->observePrefix("a.", o);
            store->removeObserver("a.key", o);
            store->removePrefixObserver("a.", o);
        }
    });
    for (std::uint64_t i = 0; i < 2000; ++i) ASSERT_TRUE(store->set("a.key", i, WriteMode::Signal));
    stop = true;
    churn.join();
    EXPECT_GE(calls.load(), 2000);
}

TEST_F(StoreTest, FirstStartWritesTheDefaultsWithTheirTypes) {
    int defaultsRuns = 0;
    auto defaults = [&](PersistentStorage& s) {
        ++defaultsRuns;
        ASSERT_TRUE(s.set("ui.notifier.flags", std::uint64_t{1}, WriteMode::Deferred));
        ASSERT_TRUE(s.set("name", "", WriteMode::Deferred));
        ASSERT_TRUE(s.set("scale", -0.0, WriteMode::Deferred));
        ASSERT_TRUE(s.commit());
    };
    auto store = make(defaults);
    EXPECT_EQ(defaultsRuns, 1);
    EXPECT_THAT(registry->values(),
                ::testing::UnorderedElementsAre(
                    ::testing::Pair("name", RegistryValue{"name", RegistryType::String, {}}),
                    ::testing::Pair("scale", RegistryValue{"scale", RegistryType::Binary,
                                                         le64(std::bit_cast<std::uint64_t>(-0.0))}),
                    ::testing::Pair("ui.notifier.flags", RegistryValue{"ui.notifier.flags", RegistryType::Qword, le64(1)})));

    // With values present, the defaults are not asked again.
    store.reset();
    store = make(defaults);
    EXPECT_EQ(defaultsRuns, 1);
    std::string name = "x";
    ASSERT_TRUE(store->get("name", name));
    EXPECT_EQ(name, "");
}

TEST_F(StoreTest, ValuesComeBackExactlyAfterARestart) {
    const double nanWithPayload = std::bit_cast<double>(std::uint64_t{0x7ff8'0000'dead'beefULL});
    const std::string oddText = "bad \xff\xfe utf-8, four bytes \xf0\x9f\x98\x80, nul \0 inside"s;
    {
        auto store = make();
        ASSERT_TRUE(store->set("nan", nanWithPayload, WriteMode::Signal));
        ASSERT_TRUE(store->set("tiny", std::numeric_limits<double>::denorm_min(), WriteMode::Signal));
        ASSERT_TRUE(store->set("max", std::numeric_limits<std::uint64_t>::max(), WriteMode::Signal));
        ASSERT_TRUE(store->set("odd", oddText, WriteMode::Signal));
        ASSERT_TRUE(store->set(oddText, "as a key too", WriteMode::Signal));
    }
    EXPECT_EQ(registry->find("odd")->data, valueBytes(oddText));
    auto store = make();
    double d = 0;
    ASSERT_TRUE(store->get("nan", d));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(d), std::bit_cast<std::uint64_t>(nanWithPayload));
    ASSERT_TRUE(store->get("tiny", d));
    EXPECT_EQ(d, std::numeric_limits<double>::denorm_min());
    std::uint64_t u = 0;
    ASSERT_TRUE(store->get("max", u));
    EXPECT_EQ(u, std::numeric_limits<std::uint64_t>::max());
    std::string s;
    ASSERT_TRUE(store->get("odd", s));
    EXPECT_EQ(s, oddText);
    ASSERT_TRUE(store->get(oddText, s));
    EXPECT_EQ(s, "as a key too");
}

TEST_F(StoreTest, AnEraseReachesTheRegistryAndIsNotRetried) {
    registry->put({"old", RegistryType::String, valueBytes("kept until erased")});
    registry->put({"other", RegistryType::Qword, le64(3)});
    {
        auto store = make();
        ASSERT_TRUE(store->erase("old", WriteMode::Signal));
        // Set and erased before any writeback: the registry never held it.
        ASSERT_TRUE(store->set("brief", "gone soon", WriteMode::Deferred));
        ASSERT_TRUE(store->erase("brief", WriteMode::Signal));
        EXPECT_TRUE(eventually([&] { return !registry->find("old"); }));
    }
    EXPECT_FALSE(registry->find("brief"));
    EXPECT_TRUE(registry->find("other"));
    EXPECT_FALSE(logs.contains("Failed"));

    auto store = make();
    std::string s;
    EXPECT_EQ(store->get("old", s).error(), Error::KeyNotFound);
}

TEST_F(StoreTest, ReadAllSkipsValuesOfTheWrongSizeOrType) {
    registry->put({"short.int", RegistryType::Qword, {1, 2, 3, 4}});
    registry->put({"short.double", RegistryType::Binary, {1, 2, 3}});
    registry->put({"dword", static_cast<RegistryType>(4), {1, 0, 0, 0}});
    registry->put({"good", RegistryType::Qword, le64(42)});
    auto store = make();
    std::uint64_t u = 0;
    double d = 0;
    EXPECT_EQ(store->get("short.int", u).error(), Error::KeyNotFound);
    EXPECT_EQ(store->get("short.double", d).error(), Error::KeyNotFound);
    EXPECT_EQ(store->get("dword", u).error(), Error::KeyNotFound);
    ASSERT_TRUE(store->get("good", u));
    EXPECT_EQ(u, 42u);
    EXPECT_EQ(logs.count("Incorrect value size for uint64_t stored in REG_QWORD (4 != 8)"), 1u);
    EXPECT_EQ(logs.count("Incorrect value size for double stored in REG_BINARY (3 != 8)"), 1u);
    EXPECT_EQ(logs.size(), 2u);  // the unknown type is skipped silently
}

TEST_F(StoreTest, CreateFailsWithTheRegistrysError) {
    const std::error_code refused(EACCES, std::system_category());
    struct Case {
        MemoryRegistry::Failures failures;
        const char* logged;
    };
    for (const Case& c : {Case{{.open = refused}, "Failed to open registry for settings readAll"},
                          Case{{.query = refused}, "Failed to get key count for settings readAll"},
                          Case{{.close = refused}, "Failed to close registry for settings readAll"}}) {
        registry->put({"k", RegistryType::Qword, le64(1)});
        registry->setFailures(c.failures);
        auto store = PersistentStorage::create({}, {registry, 1h, 1ms});
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error(), refused);
        EXPECT_TRUE(logs.contains(c.logged)) << c.logged;
        EXPECT_TRUE(logs.contains("Failed to read all settings"));
    }
    // A first start whose defaults cannot be stored fails too.
    registry->clear();
    registry->setFailures({.setNames = {"k"}, .setError = refused});
    auto store = PersistentStorage::create(
        [](PersistentStorage& s) { ASSERT_TRUE(s.set("k", "v", WriteMode::Deferred)); }, {registry, 1h, 1ms});
    ASSERT_FALSE(store);
    EXPECT_TRUE(logs.contains("Failed to write initial values"));
}

TEST_F(StoreTest, AFailedKeyFailsTheWritebackButTheOthersAreWritten) {
    const std::error_code refused(EIO, std::system_category());
    auto store = make();
    registry->setFailures({.setNames = {"b"}, .setError = refused});
    ASSERT_TRUE(store->set("a", "1", WriteMode::Deferred));
    ASSERT_TRUE(store->set("c", "3", WriteMode::Deferred));
    auto r = store->set("b", "2", WriteMode::Immediate);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), refused);
    EXPECT_TRUE(registry->find("a"));
    EXPECT_TRUE(registry->find("c"));
    EXPECT_FALSE(registry->find("b"));
    for (const char* line : {"Failed to set registry for settings writeback", "Failed to commit", "Failed to set 'b'"}) {
        EXPECT_EQ(logs.count(line), 1u) << line;
    }
    std::string s;
    ASSERT_TRUE(store->get("b", s));  // still in the store
    EXPECT_EQ(s, "2");
    registry->setFailures({});
}

TEST_F(StoreTest, TheThreadRetriesARefusedWritebackUntilItIsAccepted) {
    auto store = make({}, 1h, 1ms);
    registry->setFailures({.close = std::error_code(EROFS, std::system_category())});
    ASSERT_TRUE(store->set("k", 2.0, WriteMode::Signal));
    EXPECT_TRUE(eventually([&] { return logs.count("Failed to writeback") >= 3; }));
    // The writeback's own line comes before the thread's.
    const auto lines = logs.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_THAT(lines[0].text, ::testing::HasSubstr("Failed to close registry for settings writeback"));
    EXPECT_THAT(lines[1].text, ::testing::HasSubstr("Failed to writeback"));
    double d = 0;
    ASSERT_TRUE(store->get("k", d));
    EXPECT_EQ(d, 2.0);

    registry->setFailures({});
    const std::size_t before = registry->closeCount();
    EXPECT_TRUE(eventually([&] { return registry->closeCount() > before; }));
    // Accepted once, the key is no longer dirty: nothing more is written.
    store.reset();
    EXPECT_EQ(registry->closeCount(), before + 1);
    EXPECT_EQ(registry->find("k")->type, RegistryType::Binary);
}

// A client setting ever new keys: the store refuses them past its limits, so
// neither it nor the file grows further, while the keys it holds stay
// writable and an erase makes room again.
TEST_F(StoreTest, KeysPastTheLimitsAreRefused) {
    auto store = make();
    const PersistentStorage::Options defaults;
    std::size_t accepted = 0;
    for (std::uint64_t i = 0; i < 100000; ++i) {
        auto set = store->set(fmt::format("client.key.{}", i), i, WriteMode::Deferred);
        if (set) {
            ++accepted;
        } else {
            ASSERT_EQ(set.error(), std::errc::value_too_large);
        }
    }
    EXPECT_EQ(accepted, defaults.maxKeys);
    ASSERT_TRUE(store->set("client.key.0", "replaced", WriteMode::Deferred));
    ASSERT_TRUE(store->erase("client.key.1", WriteMode::Deferred));
    EXPECT_TRUE(store->set("client.key.new", std::uint64_t{1}, WriteMode::Deferred));
    EXPECT_EQ(store->set("client.key.newer", std::uint64_t{1}, WriteMode::Deferred).error(), std::errc::value_too_large);
    ASSERT_TRUE(store->commit());
    EXPECT_EQ(registry->values().size(), defaults.maxKeys);
    EXPECT_TRUE(logs.lines().empty());
}

// Clients' keys stop short of the limits by the service's reserve, keys and
// bytes alike; the service's own still fit, and a client replaces what it holds.
TEST_F(StoreTest, ClientsKeysLeaveTheServicesReserveFree) {
    auto store = PersistentStorage::create(
        {}, {.registry = registry, .writebackInterval = 1h, .maxKeys = 10, .maxTotalBytes = 1000, .serviceKeys = 3,
             .serviceBytes = 400, .userKeys = 10, .userBytes = 1000});
    ASSERT_TRUE(store);
    const Owner user = Owner::user(1000);
    std::size_t accepted = 0;
    for (int i = 0; i < 20; ++i) {
        if ((*store)->set(fmt::format("c.{:02}", i), std::uint64_t{1}, WriteMode::Deferred, user)) ++accepted;
    }
    EXPECT_EQ(accepted, 7u);
    EXPECT_EQ((*store)->set("c.new", std::uint64_t{1}, WriteMode::Deferred, user).error(), std::errc::value_too_large);
    EXPECT_TRUE((*store)->set("c.00", std::uint64_t{2}, WriteMode::Deferred, user)) << "a replacement";
    // Bytes: 7 keys of 12 bytes hold 84; clients may grow to 600.
    EXPECT_EQ((*store)->set("c.01", std::string(600 - 84 + 8 + 1, 'x'), WriteMode::Deferred, user).error(),
              std::errc::value_too_large);
    EXPECT_TRUE((*store)->set("c.01", std::string(600 - 84 + 8, 'x'), WriteMode::Deferred, user));
    for (const char* key : {"s.1", "s.2", "s.3"}) EXPECT_TRUE((*store)->set(key, std::uint64_t{1}, WriteMode::Deferred));
    EXPECT_EQ((*store)->set("s.4", std::uint64_t{1}, WriteMode::Deferred).error(), std::errc::value_too_large);
    EXPECT_TRUE((*store)->set("s.1", std::string(300, 'y'), WriteMode::Deferred)) << "the service's reserve";
}

// Each user's keys stay within its share, keys and bytes alike, whoever else
// fills theirs; a key is its last writer's, and who holds what is kept with
// the values, so that the shares hold after a restart.
TEST_F(StoreTest, EachUsersKeysStayWithinItsShareAcrossARestart) {
    const PersistentStorage::Options options{.registry = registry, .writebackInterval = 1h, .maxKeys = 100,
                                             .maxTotalBytes = 10000, .serviceKeys = 10, .serviceBytes = 1000,
                                             .userKeys = 4, .userBytes = 100};
    const Owner a = Owner::user(1000), b = Owner::user(1001), c = Owner::user(1002);
    const auto set = [](PersistentStorage& store, std::string_view key, std::string_view value, Owner owner) {
        return store.set(key, std::string(value), WriteMode::Deferred, owner).error();
    };
    const std::error_code ok{}, full = std::make_error_code(std::errc::value_too_large);
    {
        auto store = PersistentStorage::create({}, options);
        ASSERT_TRUE(store);
        for (const char* key : {"a.1", "a.2", "a.3", "a.4"}) ASSERT_EQ(set(**store, key, "v", a), ok) << key;
        EXPECT_EQ(set(**store, "a.5", "v", a), full) << "a's keys";
        EXPECT_EQ(set(**store, "b.1", std::string(96, 'v'), b), ok) << "b's own share";
        EXPECT_EQ(set(**store, "b.2", "", b), full) << "b's bytes: 100 with the key";
        EXPECT_EQ(set(**store, "a.1", "w", a), ok) << "a replaces its own";
        // A key is its last writer's: b's write takes a.4 into b's share, which has no room.
        EXPECT_EQ(set(**store, "a.4", "v", b), full);
        EXPECT_EQ(set(**store, "b.1", "v", b), ok);
        EXPECT_EQ(set(**store, "a.4", "v", b), ok);
        EXPECT_EQ((*store)->ownerOf("a.4"), b);
        EXPECT_EQ((*store)->countHeld("a.", a), 3u);
        EXPECT_TRUE((*store)->set("service.1", std::uint64_t{1}, WriteMode::Deferred)) << "the service's";
        ASSERT_TRUE((*store)->commit());
    }
    const auto record = registry->find(std::string("\0owners", 7));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->type, RegistryType::Owners);

    auto store = PersistentStorage::create({}, options);
    ASSERT_TRUE(store);
    for (const auto& [key, owner] : {std::pair{"a.1", a}, {"a.4", b}, {"b.1", b}, {"service.1", Owner::service()}}) {
        EXPECT_EQ((*store)->ownerOf(key), owner) << key;
    }
    std::string value;
    ASSERT_TRUE((*store)->get("a.1", value));
    EXPECT_EQ(value, "w");
    struct Case {
        const char* key;
        Owner owner;
        std::error_code result;
    };
    const Case cases[] = {
        {"a.5", a, ok},     // a holds three keys since b took one
        {"a.6", a, full},
        {"b.2", b, ok},     // b holds two
        {"b.3", b, ok},
        {"b.4", b, full},   // with a.4: 4 keys
        {"c.1", c, ok},     // another user is not refused for a's or b's keys
    };
    for (const auto& k : cases) EXPECT_EQ(set(**store, k.key, "v", k.owner), k.result) << k.key;
    // Erasing gives the room back; with no user's key left the record goes.
    for (const char* key : {"a.1", "a.2", "a.3", "a.4", "a.5", "b.1", "b.2", "b.3", "c.1"}) {
        ASSERT_TRUE((*store)->erase(key, WriteMode::Deferred)) << key;
    }
    ASSERT_TRUE((*store)->commit());
    EXPECT_FALSE(registry->find(std::string("\0owners", 7)));
    EXPECT_EQ(logs.lines().size(), 0u);
}

// A backing store written before owners were kept holds the service's keys;
// a damaged record of owners gives the keys it no longer names back to the
// service, and the values all load.
TEST_F(StoreTest, KeysWithoutAKnownUserAreTheServices) {
    registry->put({"old.key", RegistryType::Qword, le64(5)});
    registry->put({"old.other", RegistryType::Qword, le64(6)});
    // User 1000 holds two keys: old.key, and one whose name is cut after a byte.
    std::vector<std::uint8_t> cut = {0xe8, 0x03, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0};
    const std::string named = "old.key";
    cut.insert(cut.end(), named.begin(), named.end());
    cut.insert(cut.end(), {9, 0, 0, 0, 'o'});
    for (const bool withRecord : {false, true}) {
        SCOPED_TRACE(withRecord ? "a record cut short" : "no record");
        if (withRecord) registry->put({std::string("\0owners", 7), RegistryType::Owners, cut});
        auto store = make();
        EXPECT_EQ(store->ownerOf("old.key"), withRecord ? Owner::user(1000) : Owner::service());
        EXPECT_EQ(store->ownerOf("old.other"), Owner::service());
        std::uint64_t value = 0;
        EXPECT_TRUE(store->get("old.other", value));
        EXPECT_EQ(value, 6u);
        EXPECT_EQ(logs.count("The record of the settings' owners is cut short"), withRecord ? 1u : 0u);
    }
}

TEST_F(StoreTest, ValuesPastTheTotalSizeAreRefused) {
    auto store = PersistentStorage::create({}, {.registry = registry, .writebackInterval = 1h, .maxTotalBytes = 100});
    ASSERT_TRUE(store);
    const std::string fifty(46, 'x');  // with its 4-byte key
    ASSERT_TRUE((*store)->set("k.01", fifty, WriteMode::Deferred));
    ASSERT_TRUE((*store)->set("k.02", fifty, WriteMode::Deferred));
    EXPECT_EQ((*store)->set("k.03", "", WriteMode::Deferred).error(), std::errc::value_too_large);
    // Growing a value past the total is refused; shrinking one makes room.
    EXPECT_EQ((*store)->set("k.01", fifty + "x", WriteMode::Deferred).error(), std::errc::value_too_large);
    ASSERT_TRUE((*store)->set("k.01", "", WriteMode::Deferred));
    EXPECT_TRUE((*store)->set("k.03", std::string(42, 'y'), WriteMode::Deferred));
    std::string s;
    ASSERT_TRUE((*store)->get("k.01", s));
    EXPECT_EQ(s, "");
}

// Holds the writebacks at their open until released.
class GatedRegistry final : public Registry {
public:
    core::Result<std::unique_ptr<RegistryKey>> open() override {
        std::unique_lock lock(mutex_);
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        held_ = false;
        return inner.open();
    }
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void release() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool waitUntilHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return held_; });
    }
    MemoryRegistry inner;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    bool held_ = false;
};

TEST_F(StoreTest, GetsAndSetsDoNotWaitForAWritebackInProgress) {
    auto gated = std::make_shared<GatedRegistry>();
    auto store = PersistentStorage::create({}, {.registry = gated, .writebackInterval = 1h});
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->set("a", "1", WriteMode::Deferred));
    gated->close();
    ASSERT_TRUE((*store)->set("b", "2", WriteMode::Signal));
    ASSERT_TRUE(gated->waitUntilHeld());

    auto others = std::async(std::launch::async, [&] {
        std::string s;
        EXPECT_TRUE((*store)->get("a", s));
        EXPECT_TRUE((*store)->set("c", "3", WriteMode::Deferred));
    });
    const bool finished = others.wait_for(10s) == std::future_status::ready;
    gated->release();
    EXPECT_TRUE(finished);
    others.wait();
    store->reset();
    // What was set during the held writeback is written by a later one.
    for (const char* name : {"a", "b", "c"}) EXPECT_TRUE(gated->inner.find(name)) << name;
}

// A Signal write made while a pass is writing is not in that pass's copy; it
// wakes a pass of its own rather than waiting for the timed one (an hour).
TEST_F(StoreTest, ASignalWriteDuringAPassGetsAPassOfItsOwn) {
    auto gated = std::make_shared<GatedRegistry>();
    auto store = PersistentStorage::create({}, {.registry = gated, .writebackInterval = 1h});
    ASSERT_TRUE(store);
    gated->close();
    ASSERT_TRUE((*store)->set("a", "1", WriteMode::Signal));
    ASSERT_TRUE(gated->waitUntilHeld());
    ASSERT_TRUE((*store)->set("b", "2", WriteMode::Signal));
    gated->release();
    EXPECT_TRUE(eventually([&] { return gated->inner.find("b").has_value(); }));
}

// Keeps what each writeback wrote as it closes, as the file would hold it, and
// counts the writebacks whose values the store never held at one time: one
// thread sets the keys in order, so no key may be newer than one before it.
class OrderCheckingRegistry final : public Registry {
public:
    static constexpr int kKeys = 16;

    core::Result<std::unique_ptr<RegistryKey>> open() override {
        return std::unique_ptr<RegistryKey>(std::make_unique<Key>(*this));
    }
    int torn() {
        std::lock_guard lock(mutex_);
        return torn_;
    }
    std::uint64_t last() {
        std::lock_guard lock(mutex_);
        return values_[kKeys - 1];
    }

private:
    class Key final : public RegistryKey {
    public:
        explicit Key(OrderCheckingRegistry& registry) : registry_(registry) {}
        core::Result<std::uint32_t> queryValueCount() override { return 0; }
        core::Result<RegistryValue> enumerateValue(std::uint32_t) override { return std::errc::no_such_file_or_directory; }
        core::Result<> setValue(std::string_view name, RegistryType, std::span<const std::uint8_t> data) override {
            std::uint64_t v = 0;
            std::memcpy(&v, data.data(), std::min(data.size(), sizeof v));
            written_.emplace_back(std::stoi(std::string(name.substr(name.find('.') + 1))), v);
            return {};
        }
        core::Result<> deleteValue(std::string_view) override { return {}; }
        core::Result<> close() override {
            std::lock_guard lock(registry_.mutex_);
            auto& values = registry_.values_;
            for (const auto& [index, value] : written_) values[index] = value;
            for (int k = 1; k < kKeys; ++k) {
                if (values[k] > values[k - 1] || values[0] > values[k] + 1) ++registry_.torn_;
            }
            return {};
        }

    private:
        OrderCheckingRegistry& registry_;
        std::vector<std::pair<int, std::uint64_t>> written_;
    };

    std::mutex mutex_;
    std::array<std::uint64_t, kKeys> values_{};
    int torn_ = 0;
};

// The keys are spread over locks of their own; a writeback still copies them
// all at one moment, so the file never holds a later write without an earlier one.
TEST(PersistentStorageShards, AWritebackCopiesTheStoreAtOneMoment) {
    auto registry = std::make_shared<OrderCheckingRegistry>();
    auto store = PersistentStorage::create({}, {.registry = registry, .writebackInterval = 1h});
    ASSERT_TRUE(store);
    constexpr std::uint64_t kRounds = 2000;
    for (std::uint64_t round = 1; round <= kRounds; ++round) {
        for (int k = 0; k < OrderCheckingRegistry::kKeys; ++k) {
            ASSERT_TRUE((*store)->set(fmt::format("order.{}", k), round, WriteMode::Signal));
        }
    }
    store->reset();
    EXPECT_EQ(registry->last(), kRounds);
    EXPECT_EQ(registry->torn(), 0);
}

// New keys set on several threads at once land under different locks; the
// limit is still one count of the keys held.
TEST_F(StoreTest, NewKeysFromManyThreadsStopAtTheKeyLimit) {
    auto store = PersistentStorage::create({}, {.registry = registry, .writebackInterval = 1h, .maxKeys = 100});
    ASSERT_TRUE(store);
    std::atomic<std::size_t> accepted{0};
    std::vector<std::jthread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                if ((*store)->set(fmt::format("client.{}.{}", t, i), std::uint64_t{1}, WriteMode::Deferred)) ++accepted;
            }
        });
    }
    clients.clear();
    EXPECT_EQ(accepted.load(), 100u);
    ASSERT_TRUE((*store)->commit());
    EXPECT_EQ(registry->values().size(), 100u);
}

}  // namespace
}  // namespace utils::persistent_storage
