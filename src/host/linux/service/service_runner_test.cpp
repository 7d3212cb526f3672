/*
 * Runs serviceMain on its own thread over a real ServiceCore, with the settings store, modules and
 * device monitor replaced through option callbacks, and checks what comes out. Status reports, the
 * module journal and log lines are written by other threads, so the tests poll lock-guarded copies
 * of them. A test prepares the fixture's options first, then calls run, waits for a report,
 * journal entry or log line, and ends the service by a stop control, an abort or a failed start
 * before TearDown joins the thread. Two plain tests at the end cover the choice of USB backend and
 * the systemd notification text.
 */
#include "host/linux/service/service_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "core/paths.h"
#include "core/temp_dir.h"
#include "hmd/client/discover.h"
#include "host/linux/service/devices.h"
#include "host/linux/service/stream_subscribers.h"
#include "host/service/ctl/ctl_module.h"
#include "host/service/fake_module_test.h"
#include "logg/log.h"
#include "sim/usb/bus.h"
#include "sim/usb/devices.h"
#include "utils/persistent_storage/memory_registry.h"
#include "utils/persistent_storage/persistent_storage.h"

namespace host::service {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;
namespace storage = utils::persistent_storage;

// Only the first two lead to module arrivals. The third field is what the journal shows: kGlasses
// arrives as "arrival G1 m", while kForeign, with another vendor ID, leaves no entry.
const std::string kGlasses = "USB-1-2#VID_D7A3&PID_9200#G1#";
const std::string kBootloader = "USB-1-3#VID_D7A3&PID_424C#B1#";
const std::string kForeign = "USB-1-4#VID_1234&PID_5678#X1#";

constexpr int kNoDevice = static_cast<int>(std::errc::no_such_device);
// Fields are state, acceptsStop, exitCode, checkPoint and waitHint. The check point is 1 because
// reportStart adds one to the 0 of a fresh record.
const ServiceStatus kStart{CurrentState::StartPending, false, 0, 1, 3000ms};
const ServiceStatus kRunning{CurrentState::Running, true, 0, 0, 0ms};
const ServiceStatus kStopped{CurrentState::Stopped, true, 0, 0, 0ms};

class RecordingLog : public logg::LogHandler {
public:
    void log(std::uint32_t, const char* message, std::size_t) override {
        std::lock_guard guard(lock);
        lines.emplace_back(message);
    }
    std::mutex lock;
    std::vector<std::string> lines;
};

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Its error is the one behind kNoDevice, so the start failure test can follow the code from the
// monitor to the stopped report and the outcome.
class MonitorThatFails final : public DeviceMonitor {
public:
    core::Result<> start(Callback) override { return std::make_error_code(std::errc::no_such_device); }
    void stop() override {}
};

// A monitor whose enumeration of the devices present is slow: it reports
// nothing until the test lets it go.
class HeldMonitor final : public DeviceMonitor {
public:
    // Once open it stays open, and the flag remembers that: a start that comes after open does not
    // wait at all.
    struct Gate {
        void open() {
            {
                // Set under the lock, or a waiter that had just found the flag false could miss
                // the wake-up and sleep on.
                std::lock_guard guard(lock);
                opened = true;
            }
            wake.notify_all();
        }
        std::mutex lock;
        std::condition_variable wake;
        bool opened = false;
    };

    HeldMonitor(std::unique_ptr<DeviceMonitor> inner, std::shared_ptr<Gate> gate)
        : inner_(std::move(inner)), gate_(std::move(gate)) {}
    core::Result<> start(Callback callback) override {
        {
            std::unique_lock guard(gate_->lock);
            // Blocks the thread that starts the monitor, with no time-out, so whoever creates the
            // gate must open it on every way out of the test.
            gate_->wake.wait(guard, [&] { return gate_->opened; });
        }
        return inner_->start(std::move(callback));
    }
    void stop() override { inner_->stop(); }

private:
    std::unique_ptr<DeviceMonitor> inner_;
    std::shared_ptr<Gate> gate_;
};

// The service main over a core with one fake module, an in-memory settings
// store, a scripted monitor and a short stop-wait poll.
class ServiceRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        core::paths::setRuntimeDir(dir.path());
        logg::setLogger(log);
        // The callbacks capture the fixture and read its members when called, so a test may still
        // set storageError, present or monitorToGive after SetUp, as long as it does so before
        // run.
        coreOptions.makeStorage = [this](std::function<void(storage::PersistentStorage&)> defaults)
            -> core::Result<std::shared_ptr<storage::PersistentStorage>> {
            if (storageError) return storageError;
            storage::PersistentStorage::Options o;
            o.registry = std::make_shared<storage::MemoryRegistry>();
            auto made = storage::PersistentStorage::create(std::move(defaults), o);
            if (!made) return made.error();
            return std::shared_ptr<storage::PersistentStorage>(std::move(*made));
        };
        coreOptions.makeModules = [this](ModuleList& list) {
            list.append(std::make_shared<testing::FakeModule>("m", std::vector<std::uint16_t>{}, &journal, &journalLock));
        };
        coreOptions.unicastPipe = "QuorvaneRunnerUnicast";
        coreOptions.broadcastPipe = "QuorvaneRunnerBroadcast";
        options.pollInterval = 20ms;
        options.makeMonitor = [this]() -> core::Result<std::unique_ptr<DeviceMonitor>> {
            // Moving it out leaves the member empty: a prepared monitor serves one start, and a
            // later run gets a scripted one again.
            if (monitorToGive) return std::move(monitorToGive);
            auto made = std::make_unique<ScriptedDeviceMonitor>(present);
            // Kept as a plain pointer, since ownership goes to the caller. It is written on the
            // runner's thread, so a test uses it only after it has seen the running report, which
            // comes after the monitor's start.
            monitor = made.get();
            return std::unique_ptr<DeviceMonitor>(std::move(made));
        };
    }
    void TearDown() override {
        // Assigning an empty jthread joins the old one, and the join waits for serviceMain to
        // return. It comes first because the runner works on the core through a raw pointer. The
        // thread function takes no stop token, so only a stop control, an abort or a failed start
        // ends it.
        runner = {};
        core.reset();
        logg::setLogger(nullptr);
        core::paths::setRuntimeDir({});
    }

    // An earlier runner must have been joined before this is called again, because the first
    // assignment destroys the core it would be using.
    void run() {
        core = std::make_unique<ServiceCore>(coreOptions);
        options.core = core.get();
        runner = std::jthread([this] {
            outcome = serviceMain(control, options);
            // Stored after the outcome, so that a test which has loaded true here may read the
            // outcome without a lock.
            finished.store(true);
        });
    }
    // Polls up to 1000 times with 2 ms between, so for at least 2 s before it gives up. The
    // condition is evaluated once more at the end, even after it held, so it must be repeatable.
    bool waitFor(const std::function<bool()>& done) {
        for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(2ms);
        return done();
    }
    std::vector<ServiceStatus> reportsCopy() {
        std::lock_guard guard(reportsLock);
        return reports;
    }
    std::vector<std::string> journalCopy() {
        std::lock_guard guard(journalLock);
        return journal;
    }
    bool logged(const std::string& text) {
        std::lock_guard guard(log->lock);
        return std::any_of(log->lines.begin(), log->lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    core::testing::TempDir dir;
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    std::mutex reportsLock;
    std::vector<ServiceStatus> reports;
    // Called while StatusReporter holds its own lock: it may only record, as a call back into the
    // reporter would deadlock.
    ServiceControl control{[this](const ServiceStatus& s) {
        std::lock_guard guard(reportsLock);
        reports.push_back(s);
    }};
    ServiceCore::Options coreOptions;
    ServiceMainOptions options;
    std::error_code storageError;
    std::vector<std::string> present;
    std::unique_ptr<DeviceMonitor> monitorToGive;
    ScriptedDeviceMonitor* monitor = nullptr;
    std::unique_ptr<ServiceCore> core;
    std::mutex journalLock;
    std::vector<std::string> journal;
    core::Result<> outcome;  // written by the runner before finished
    std::atomic<bool> finished{false};
    // Declared last and so destroyed first: its join comes before the members the thread uses go
    // away.
    std::jthread runner;
};

// The journal shows which devices got through: the two present paths that are foreign or malformed
// bring no arrival, and unplugging the foreign one brings no removal.
TEST_F(ServiceRunnerTest, DevicesOfTheSystemReachTheModulesThenAStopEndsInOrder) {
    present = {kGlasses, kForeign, "not a device path"};
    // Long enough for a second stop control to come between the core's stop
    // and the poll that ends the service.
    options.pollInterval = 200ms;
    run();
    ASSERT_TRUE(waitFor([&] { return reportsCopy().size() >= 2; }));
    EXPECT_THAT(reportsCopy(), ElementsAre(kStart, kRunning));
    monitor->plug(kBootloader);
    monitor->unplug(kForeign);
    monitor->unplug(kGlasses);
    monitor->drain();
    EXPECT_THAT(journalCopy(), ElementsAre("init m", "arrival G1 m", "arrival B1 m", "removal G1 m"));

    onStopControl(control);
    ASSERT_TRUE(waitFor([&] { return logged("Service stop requested"); }));
    onStopControl(control);  // a second SIGTERM while the service stops
    ASSERT_TRUE(waitFor([&] { return finished.load(); }));
    const auto seen = reportsCopy();
    // Six at the least: start, running, stop requested, the two that race, and stopped. More
    // StopPending reports may lie between, which the superset match below allows.
    ASSERT_GE(seen.size(), 6u);
    // The check point is 1 again because reportRunning had put it back to 0. Of the hints matched
    // next, 0 ms comes from reportCurrentStateAgain and 1500 ms from reportStopping.
    EXPECT_EQ(seen[2], (ServiceStatus{CurrentState::StopPending, true, 0, 1, 3000ms}));
    // The stop control's second report and the service main's first one race.
    EXPECT_THAT(std::vector<ServiceStatus>(seen.begin() + 3, seen.end() - 1),
                IsSupersetOf({::testing::Field(&ServiceStatus::waitHint, 0ms),
                              ::testing::Field(&ServiceStatus::waitHint, 1500ms)}));
    EXPECT_EQ(seen.back(), kStopped);
    EXPECT_EQ(core->getServiceState(), ServiceState::Stopped);
    EXPECT_TRUE(logged("Service stop requested"));
    EXPECT_TRUE(logged("Service stopped"));
    EXPECT_FALSE(logged("Failed to request service stop"));
    EXPECT_THAT(journalCopy(), Contains("terminate m"));
}

// Ended as failed, the service is restarted by systemd.
TEST_F(ServiceRunnerTest, AnAbortedCoreEndsTheServiceAsFailed) {
    run();
    ASSERT_TRUE(waitFor([&] { return reportsCopy().size() >= 2; }));
    // No stop control is given here: serviceMain has to notice the abort by itself, through its
    // poll of the core's state.
    core->abort();
    ASSERT_TRUE(waitFor([&] { return finished.load(); }));
    const int failed = static_cast<int>(std::errc::state_not_recoverable);
    EXPECT_EQ(reportsCopy().back(), (ServiceStatus{CurrentState::Stopped, true, failed, 0, 0ms}));
    EXPECT_EQ(outcome.error(), std::errc::state_not_recoverable);
    EXPECT_TRUE(logged("Service failed"));
}

// The state lists tell how far the start came. With no settings store the core never runs, so
// Stopped follows StartPending directly; when the monitor fails the core is already up and has to
// be stopped, which adds StopPending.
TEST_F(ServiceRunnerTest, StartFailuresStopWithTheErrorCode) {
    struct Case {
        const char* name;
        std::error_code storage;
        bool monitorFails;
        std::vector<CurrentState> states;
        int exitCode;
        const char* message;
    };
    const Case cases[] = {
        {"core start", std::make_error_code(std::errc::io_error), false,
         {CurrentState::StartPending, CurrentState::Stopped}, static_cast<int>(std::errc::io_error), "Failed to runService()"},
        {"present devices", {}, true,
         {CurrentState::StartPending, CurrentState::StopPending, CurrentState::Stopped}, kNoDevice,
         "Failed to enumerate current devices"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard guard(reportsLock);
            reports.clear();
        }
        // Left true from the case before, it would end the wait below at once.
        finished.store(false);
        storageError = c.storage;
        if (c.monitorFails) monitorToGive = std::make_unique<MonitorThatFails>();
        run();
        ASSERT_TRUE(waitFor([&] { return finished.load(); }));
        runner = {};
        std::vector<CurrentState> states;
        for (const auto& r : reportsCopy()) states.push_back(r.state);
        EXPECT_EQ(states, c.states);
        EXPECT_EQ(reportsCopy().back().exitCode, c.exitCode);
        EXPECT_EQ(outcome.error().value(), c.exitCode);
        EXPECT_EQ(core->getServiceState(), ServiceState::Stopped);
        // The log is not cleared between the cases, so each needs a message of its own.
        EXPECT_TRUE(logged(c.message));
        // Otherwise run would construct the next core while this one, with the same pipe names,
        // still existed.
        core.reset();
    }
}

// A client that connects while the service is still learning the devices
// present (an application reconnecting to a restarted service) is answered
// once the service knows them: its subscription to the wand stream of glasses
// in their bootloader, plugged in all along, is not refused.
TEST_F(ServiceRunnerTest, AClientOfAStartingServiceMeetsTheDevicesPresent) {
    auto usb = makeUsbAccess({"sim", "bootloader:QV0001"});
    ASSERT_TRUE(usb);
    coreOptions.makeModules = [](ModuleList& list) { list.append(CtlInterfaceModule::create()); };
    coreOptions.usbTransport = usb->transport;
    const auto gate = std::make_shared<HeldMonitor::Gate>();
    monitorToGive = std::make_unique<HeldMonitor>(std::move(usb->monitor), gate);
    // Runs on a failed ASSERT too. The gate opens first so that serviceMain gets out of the
    // monitor's start, then the stop control ends it; without both, the join in TearDown would
    // never return.
    struct Finally {
        ServiceControl& control;
        HeldMonitor::Gate& gate;
        ~Finally() {
            gate.open();
            onStopControl(control);
        }
    } finally{control, *gate};
    run();

    test::SubscriberProcess subscriber;
    ASSERT_TRUE(subscriber.spawn(dir.path(), dir.path(), "early", coreOptions.unicastPipe, "QV0001", 100ms, {"wand"}));
    // Time for the subscriber to connect and ask; an answer now could only be
    // a refusal.
    EXPECT_FALSE(subscriber.waitUntilSubscribed(500ms));
    // The false above can mean a time-out or a subscriber that has ended. Only one still running
    // shows that its request was left waiting.
    ASSERT_TRUE(subscriber.running()) << subscriber.diagnostics();
    gate->open();
    ASSERT_TRUE(subscriber.waitUntilSubscribed(30s)) << subscriber.diagnostics();
    EXPECT_EQ(subscriber.finish(), 0);
}

// The service entry's one transport: modules get the very bus the monitor
// watches, so a device plugged after the start is reported and then opens
// through the module's transport.
TEST_F(ServiceRunnerTest, ModulesOpenTheDevicesTheMonitorReportsThroughItsTransport) {
    auto usb = makeUsbAccess({"sim", "glasses:G1"});
    ASSERT_TRUE(usb);
    // The transport and the monitor come from one makeUsbAccess call. The cast reaches the
    // simulated bus behind them, where the test can plug a device later.
    auto bus = std::dynamic_pointer_cast<sim::usb::SimBus>(usb->transport);
    ASSERT_TRUE(bus);
    auto module = std::make_shared<testing::FakeModule>("m", std::vector<std::uint16_t>{}, &journal, &journalLock);
    coreOptions.makeModules = [&](ModuleList& list) { list.append(module); };
    coreOptions.usbTransport = usb->transport;
    monitorToGive = std::move(usb->monitor);
    run();
    ASSERT_TRUE(waitFor([&] { return contains(journalCopy(), "arrival G1 m"); }));
    const auto transport = module->context().getUsbTransport();
    EXPECT_EQ(transport, usb->transport);

    bus->plug(std::make_shared<sim::usb::SimGlasses>("G2"));
    ASSERT_TRUE(waitFor([&] { return contains(journalCopy(), "arrival G2 m"); }));
    auto opened = hmd::client::openByInterfaceName(*transport, hmd::client::kCtlInterface, "G2");
    EXPECT_TRUE(opened) << opened.error().message();

    onStopControl(control);
    ASSERT_TRUE(waitFor([&] { return finished.load(); }));
}

// The second list starts with a valid device: one unknown kind is enough to refuse the whole list.
TEST(UsbAccessTest, UnknownBackendsAndBadSimulatedDevicesAreRefused) {
    for (const UsbEnvironment& environment :
         {UsbEnvironment{"carrier-pigeon", ""}, UsbEnvironment{"sim", "glasses:G1,toaster:T1"}}) {
        SCOPED_TRACE(environment.backend + " " + environment.simDevices);
        auto usb = makeUsbAccess(environment);
        ASSERT_FALSE(usb);
        EXPECT_EQ(usb.error(), std::errc::invalid_argument);
    }
}

// Hints turn from milliseconds into microseconds, 3000 ms into 3000000, and a zero hint or exit
// code adds no line. The check points 3 and 2 appear nowhere in the text.
TEST(NotificationTextTest, SaysWhatTheStatusSays) {
    struct Case {
        ServiceStatus status;
        std::string text;
    };
    const Case cases[] = {
        {kStart, "STATUS=Starting\nEXTEND_TIMEOUT_USEC=3000000"},
        {kRunning, "READY=1\nSTATUS=Running"},
        {{CurrentState::StopPending, true, 0, 3, 1500ms}, "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=1500000"},
        {{CurrentState::StopPending, true, 0, 2, 0ms}, "STOPPING=1\nSTATUS=Stopping"},
        {kStopped, "STATUS=Stopped"},
        {{CurrentState::Stopped, true, kNoDevice, 0, 0ms}, "STATUS=Stopped\nERRNO=" + std::to_string(kNoDevice)},
    };
    for (const auto& c : cases) EXPECT_EQ(notificationText(c.status), c.text);
}

}  // namespace
}  // namespace host::service
