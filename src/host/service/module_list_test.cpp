/*
 * Exercises loading, termination and device events of ModuleList with fake modules that record
 * their calls in one shared journal. Most tests compare the whole journal, so a wrong order, an
 * extra call and a missing call all fail. The fixture routes each module's notifyDeviceEvent back
 * into the same list, which lets tests re-dispatch from inside a delivery or from a worker thread.
 */
#include "host/service/module_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "host/service/fake_module_test.h"

namespace host::service {
namespace {

using ::testing::ElementsAre;
using testing::FakeModule;

class ModuleListTest : public ::testing::Test {
protected:
    // Call before load(). The returned module lets a test set its init result or its hooks.
    std::shared_ptr<FakeModule> add(std::string name, std::vector<std::uint16_t> ids = {}) {
        auto m = std::make_shared<FakeModule>(std::move(name), std::move(ids), &journal, &lock);
        list.append(m);
        return m;
    }
    core::Result<> load() {
        return list.loadModules([this](std::size_t) {
            // Only notifyDeviceEvent is filled in; the other functions stay empty, and calling an
            // empty std::function throws.
            ModuleContext c;
            c.notifyDeviceEvent = [this](const usb::UsbDeviceId& d, const DeviceEvent& e) { list.notifyDeviceEvent(d, e); };
            return c;
        });
    }
    static usb::UsbDeviceId device(std::uint16_t vid, std::uint16_t pid, std::string serial) {
        usb::UsbDeviceId id;
        id.vid = vid;
        id.pid = pid;
        id.serial = std::move(serial);
        // Worked out last, from the ID with its vendor and product already set.
        id.kind = usb::deviceKind(id);
        return id;
    }

    ModuleList list;
    std::vector<std::string> journal;
    std::mutex lock;
};

TEST_F(ModuleListTest, LoadsInOrderAndTerminatesInReverse) {
    add("a", {0x10});
    add("b");  // a module without request IDs loads too
    add("c", {0x11, 0x12});
    ASSERT_TRUE(load());
    EXPECT_EQ(list.loadedCount(), 3u);
    list.terminateModules();
    list.terminateModules();  // each module is terminated once
    EXPECT_THAT(journal, ElementsAre("init a", "init b", "init c", "terminate c", "terminate b", "terminate a"));
}

TEST_F(ModuleListTest, DuplicateRequestIdStopsLoading) {
    add("first", {0x1201});
    // 0x1300 is accepted, then 0x1201 clashes with the first module. The check precedes init, so
    // "init second" never reaches the journal.
    add("second", {0x1300, 0x1201});
    const auto r = load();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::address_in_use);
    EXPECT_EQ(list.loadedCount(), 1u);
    list.terminateModules();
    EXPECT_THAT(journal, ElementsAre("init first", "terminate first"));
}

TEST_F(ModuleListTest, FailedInitTerminatesOnlyTheInitialisedModules) {
    add("a");
    add("b");
    add("c")->initResult = std::make_error_code(std::errc::io_error);
    add("d");
    const auto r = load();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::io_error);
    list.terminateModules();
    // The failed init of c is recorded because it was attempted, but c is not terminated, and d is
    // never reached.
    EXPECT_THAT(journal, ElementsAre("init a", "init b", "init c", "terminate b", "terminate a"));
}

TEST_F(ModuleListTest, TooManyModules) {
    // One more than kMaxModules, which is 64. The size is checked before the first init, so the
    // journal stays empty.
    for (int i = 0; i < 65; ++i) add("m" + std::to_string(i));
    EXPECT_EQ(load().error(), std::errc::invalid_argument);
    EXPECT_TRUE(journal.empty());
}

TEST_F(ModuleListTest, DeviceEventsReachLoadedModulesOfKnownKinds) {
    add("a");
    add("b");
    ASSERT_TRUE(load());
    // The only one of the three events that is dropped, as its IDs belong to no known device kind.
    list.dispatchDeviceEvent(device(0x1234, 0x5678, "other"), DeviceEvent::Arrival);
    list.dispatchDeviceEvent(device(0xD7A3, 0x9200, "G1"), DeviceEvent::Arrival);
    list.dispatchDeviceEvent(device(0x03E7, 0x2485, "M1"), DeviceEvent::Removal);
    EXPECT_THAT(journal, ElementsAre("init a", "init b", "arrival G1 a", "arrival G1 b", "removal M1 a", "removal M1 b"));
}

TEST_F(ModuleListTest, DeviceEventsBeforeLoadOrAfterTerminationReachNoModule) {
    add("a");
    // The lock is free here, but the loaded count is still 0, so the delivery loop has no module
    // to call.
    list.dispatchDeviceEvent(device(0xD7A3, 0x9200, "early"), DeviceEvent::Arrival);
    ASSERT_TRUE(load());
    list.beginStopping();
    list.terminateModules();
    list.dispatchDeviceEvent(device(0xD7A3, 0x9200, "late"), DeviceEvent::Arrival);
    // Covers the second entry point, which has no kind filter but gives up in the same way once
    // stopping has begun.
    list.notifyDeviceEvent(device(0xD7A3, 0x9200, "late"), DeviceEvent::Arrival);
    EXPECT_THAT(journal, ElementsAre("init a", "terminate a"));
}

TEST_F(ModuleListTest, ReDispatchFromInsideADeviceEventReachesEveryModuleWithoutKindFilter) {
    auto a = add("a");
    add("b");
    ASSERT_TRUE(load());
    a->onDevice = [&](const usb::UsbDeviceId& d, const DeviceEvent& e) {
        // The condition also ends the recursion: the placeholder arrival comes back to this hook
        // and must not trigger another one.
        if (d.serial == "G1" && e == DeviceEvent::Removal) {
            a->context().notifyDeviceEvent(device(0, 0, "placeholder"), DeviceEvent::Arrival);
        }
    };
    list.dispatchDeviceEvent(device(0xD7A3, 0x424C, "G1"), DeviceEvent::Removal);
    // The nested delivery runs to its end inside a's hook, so b sees the placeholder's arrival
    // before the removal of G1 that caused it.
    EXPECT_THAT(journal, ElementsAre("init a", "init b", "removal G1 a", "arrival placeholder a", "arrival placeholder b",
                                     "removal G1 b"));
}

TEST_F(ModuleListTest, WorkerReDispatchDuringTerminationDoesNotDeadlock) {
    auto a = add("a");
    ASSERT_TRUE(load());
    // The module's worker keeps re-dispatching; its terminate joins the worker
    // while the list is held exclusively.
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        while (!stop.load()) a->context().notifyDeviceEvent(device(0, 0, "w"), DeviceEvent::Arrival);
    });
    a->onTerminate = [&] {
        stop.store(true);
        // Returns only if the worker gives up on the lock, which is held exclusively at this
        // moment.
        worker.join();
    };
    // Gives the worker time to start dispatching; the expected result does not depend on how far
    // it gets.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Has to precede terminateModules(): without the stopping flag the worker could wait for the
    // shared lock forever, while the holder of that lock waits to join it.
    list.beginStopping();
    list.terminateModules();
    EXPECT_EQ(list.loadedCount(), 0u);
}

}  // namespace
}  // namespace host::service
