// The model over the real client library, talking to the real service executable
// on simulated glasses; this test process is the service's client.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

#include <QCoreApplication>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/paths.h"
#include "core/temp_dir.h"
#include "host/linux/service/service_child.h"
#include "velmora/host/library_channel.h"
#include "velmora/model/config.h"

namespace velmora::model {
namespace {

using namespace std::chrono_literals;

// Starts the service executable in a temporary directory with one simulated bootloader and one
// simulated pair of glasses. A fatal failure in SetUp skips the test body, so a test runs only
// against a service that has reported itself ready.
class ConfigServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& d : {runtime, state, logs}) std::filesystem::create_directories(d);
        // Replaces the mode with 0700, so that only the owner can enter the directory that holds
        // the sockets.
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        // The library finds the service's sockets where the service makes them.
        ::setenv("QUORVANE_RUNTIME_DIR", runtime.c_str(), 1);
        // The listener has to be bound before the service is spawned, or the ready message would
        // have nowhere to arrive.
        ASSERT_TRUE(notifications.bound());
        ASSERT_EQ(serviceProcess.spawn(QUORVANE_SERVICE_EXE, {},
                                {{"QUORVANE_RUNTIME_DIR", runtime.string()},
                                 {"QUORVANE_STATE_DIR", state.string()},
                                 {"QUORVANE_LOG_DIR", logs.string()},
                                 {"NOTIFY_SOCKET", notifications.path().string()},
                                 {"QUORVANE_USB", "sim"},
                                 {"QUORVANE_USB_SIM", "bootloader:QV0001,glasses:QV0002"}},
                                dir.path() / "stdout", dir.path() / "stderr"),
                  0);
        ASSERT_THAT(notifications.until("READY=1\nSTATUS=Running", 10s), ::testing::Contains("READY=1\nSTATUS=Running"));
    }
    void TearDown() override { ::unsetenv("QUORVANE_RUNTIME_DIR"); }

    // Runs the UI thread until done() holds; the bound only ends a broken test.
    template <typename P>
    bool runUntil(P done) {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // Without WaitForMoreEvents this returns as soon as the queue is empty, and after
            // about 20 ms at the latest, so done() is soon asked again.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }

    // QCoreApplication keeps referring to argc and argv for its whole life, so they are static and
    // outlive it.
    static inline int argc = 1;
    static inline char arg0[] = "velmora_model_service_test";
    static inline char* argv[] = {arg0, nullptr};
    // Members are built in this order and destroyed in reverse: the paths below derive from dir,
    // and the child process object goes before the directory its service writes to.
    core::testing::TempDir dir;
    std::filesystem::path runtime = dir.path() / "run";
    std::filesystem::path state = dir.path() / "state";
    std::filesystem::path logs = dir.path() / "logs";
    ::host::service::test::NotifyListener notifications{dir.path() / "notify"};
    ::host::service::test::ServiceChild serviceProcess;
    QCoreApplication app{argc, argv};
};

TEST_F(ConfigServiceTest, DevicesStatusesWandsAndLocksReachSubscribersAndPollsFollowTheirFollowers) {
    // Each object is built on the one before it, and destruction runs backwards: config goes
    // first, then the client, then the channel.
    host::LibraryChannel channel(host::libraryExports());
    channel.start();
    service::UiServiceClient client(channel);
    Config config(client, qtTimers());

    std::int64_t state = 0;
    config.addServiceStatusCallback([&](std::int64_t s, bool) { state = s; });
    ASSERT_TRUE(runUntil([&] { return state == 1; })) << "the library never reached the service";

    // Each call replaces the whole list, so the wait ends with whichever call first shows QV0002
    // as running glasses.
    std::vector<ConnectedDevice> devices;
    config.getAndFollowConnectedDevices([&](const std::vector<ConnectedDevice>& d, bool) { devices = d; });
    ASSERT_TRUE(runUntil([&] {
        return std::any_of(devices.begin(), devices.end(),
                           [](const ConnectedDevice& d) { return d.id == "QV0002" && d.type == service::kRunningGlasses; });
    }));

    bool statusArrived = false;
    // The default call carries no answer of the service, so only a later one counts; once set, the
    // flag stays set.
    config.getAndFollowBootloaderStatus([&](const BootloaderStatusMap&, bool isDefault) { statusArrived |= !isDefault; });
    ASSERT_TRUE(runUntil([&] { return statusArrived; }));

    // The glasses are listed when they arrive; their wands are known once their
    // control interface is open, a moment later on a busy machine.
    const auto wandsAnswered = [&] {
        // Shared with the callback, so that an answer arriving after the wait has timed out still
        // has a place to go.
        auto ok = std::make_shared<std::optional<bool>>();
        // An error the service answers with (DeviceNotFound) is a result too.
        client.getWands("QV0002").then(
            [ok](core::Result<service::WandList> r) { *ok = r && r->error.empty() && r->wands.has_value(); });
        // Runs the event loop inside the outer runUntil: each attempt waits for its own answer. An
        // error gives false and the outer loop asks again; a timeout also gives false, without
        // reading the empty optional.
        return runUntil([&] { return ok->has_value(); }) && **ok;
    };
    ASSERT_TRUE(runUntil(wandsAnswered)) << "the glasses never answered for their wands";

    std::vector<WandsUpdate> wandUpdates;
    auto wands = config.getAndFollowWands("QV0002", [&](const WandsUpdate& u, bool isDefault) {
        if (!isDefault) wandUpdates.push_back(u);
    });
    EXPECT_TRUE(config.isPollingWands("QV0002"));
    // The immediate poll and at least one tick of the timer.
    ASSERT_TRUE(runUntil([&] { return wandUpdates.size() >= 2; }));
    // The glasses have answered once already, so every poll must now bring a full result. The wand
    // list has to be present but may be empty.
    for (const auto& u : wandUpdates) {
        EXPECT_EQ(u.error, "");
        EXPECT_TRUE(u.wands.has_value());
        EXPECT_TRUE(u.currentVersion.has_value());
    }

    // The element is itself an optional: an empty vector means no answer yet, while a nullopt in
    // it is the answer that nobody holds the lock.
    std::vector<std::optional<HmdLockStatus>> locks;
    auto lock = config.getAndFollowHmdLocks("QV0002", [&](const std::string&, const std::optional<HmdLockStatus>& s,
                                                          bool isDefault) {
        if (!isDefault) locks.push_back(s);
    });
    ASSERT_TRUE(runUntil([&] { return !locks.empty(); }));
    EXPECT_EQ(locks.front(), std::nullopt) << "no application holds the glasses";

    // Each poll has a single follower here, so removing it must stop the polling at once, with no
    // turn of the event loop in between.
    config.unfollowWands("QV0002", wands);
    config.unfollowHmdLocks("QV0002", lock);
    EXPECT_FALSE(config.isPollingWands("QV0002"));
    EXPECT_FALSE(config.isPollingHmdLock("QV0002"));
}

}  // namespace
}  // namespace velmora::model
