// The service client against the real service executable, run as a separate
// process on simulated glasses; a stand-in server in this process only where
// the real service cannot misbehave as a case needs.
#include "ostrivel/client/service_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/paths.h"
#include "core/temp_dir.h"
#include "host/linux/service/load_clients.h"
#include "host/linux/service/service_child.h"
#include "host/proto/request_ids.h"
#include "logg/log_capture.h"
#include "ostrivel/client/result.h"
#include "utils/pipe/error.h"
#include "utils/pipe/listeners_test.h"

namespace ostrivel::client {
namespace {

using namespace std::chrono_literals;
using host::proto::SettingType;
using State = ServiceClient::ConnectionState;
using Clock = std::chrono::steady_clock;
namespace proto = host::proto;

constexpr auto kWait = 10s;

// No warning or error was logged (the connects' debug lines may be there).
bool quiet(const logg::testing::LogCapture& log) {
    for (const auto& line : log.lines()) {
        if (line.level >= static_cast<std::uint32_t>(logg::LogLevel::Warning)) return false;
    }
    return true;
}

// Every state report, on whichever thread it came.
class StateLog {
public:
    ServiceClient::StateCallback callback() {
        return [this](State s) {
            std::lock_guard lock(mutex_);
            states_.push_back(s);
            changed_.notify_all();
        };
    }
    // Waits until the reports number `count` and the last is `state`.
    bool waitFor(std::size_t count, State state) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWait, [&] { return states_.size() >= count && states_.back() == state; });
    }
    std::vector<State> states() {
        std::lock_guard lock(mutex_);
        return states_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<State> states_;
};

// Broadcast records as the handlers received them.
template <typename T>
class Received {
public:
    ServiceClient::Handler<T> handler() {
        return [this](std::uint16_t, const T& record) {
            std::lock_guard lock(mutex_);
            records_.push_back(record);
            changed_.notify_all();
        };
    }
    bool waitFor(const std::function<bool(const T&)>& match) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWait, [&] { return std::any_of(records_.begin(), records_.end(), match); });
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return records_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> records_;
};

proto::Setting0Packet setting(const char* key, SettingType type, std::uint64_t integer = 0, double floating = 0,
                              const char* text = "") {
    proto::Setting0Packet p{};
    proto::setText(p.key, key);
    p.type = static_cast<std::uint8_t>(type);
    p.integerValue = integer;
    p.floatValue = floating;
    proto::setText(p.stringValue, text);
    return p;
}

proto::GenericSerial0Packet serial(const char* s) {
    proto::GenericSerial0Packet p{};
    proto::setText(p.serial, s);
    return p;
}

class ClientFolders : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& d : {runtime, state, logs}) std::filesystem::create_directories(d);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        core::paths::setRuntimeDir(runtime);
    }
    void TearDown() override { core::paths::setRuntimeDir({}); }

    std::unique_ptr<ServiceClient> makeClient() {
        auto made = ServiceClient::create();
        EXPECT_TRUE(made);
        auto client = std::move(*made);
        client->setStateCallback(states.callback());
        return client;
    }

    core::testing::TempDir dir;
    std::filesystem::path runtime = dir.path() / "run";
    std::filesystem::path state = dir.path() / "state";
    std::filesystem::path logs = dir.path() / "logs";
    StateLog states;
};

class ClientOfRealService : public ClientFolders {
protected:
    void start(const std::map<std::string, std::string>& settings = {}) {
        auto child = std::make_unique<host::service::test::ServiceChild>();
        host::service::test::NotifyListener notifications(dir.path() / "notify");
        ASSERT_TRUE(notifications.bound());
        std::map<std::string, std::string> env{{"QUORVANE_RUNTIME_DIR", runtime.string()},
                                               {"QUORVANE_STATE_DIR", state.string()},
                                               {"QUORVANE_LOG_DIR", logs.string()},
                                               {"NOTIFY_SOCKET", notifications.path().string()},
                                               {"QUORVANE_USB", "sim"},
                                               {"QUORVANE_USB_SIM", "glasses:QV0001"}};
        for (const auto& [name, value] : settings) env[name] = value;
        ASSERT_EQ(child->spawn(QUORVANE_SERVICE_EXE, {}, env, dir.path() / "stdout", dir.path() / "stderr"), 0);
        ASSERT_FALSE(notifications.until("READY=1\nSTATUS=Running", kWait).empty());
        service = std::move(child);
    }
    void stop() {
        ASSERT_TRUE(service->signal(SIGTERM));
        EXPECT_EQ(service->waitExit(kWait), 0);
        service.reset();
    }

    std::unique_ptr<host::service::test::ServiceChild> service;
};

TEST_F(ClientOfRealService, EveryRequestKindOfTheServiceAndItsBroadcasts) {
    start();
    auto client = makeClient();
    ASSERT_TRUE(states.waitFor(1, State::Connected));
    Received<proto::Setting0Packet> changes;
    Received<proto::Void0Packet> shows;
    client->registerHandler<proto::Setting0Packet>(proto::kGetSetting, changes.handler());
    client->registerHandler<proto::Void0Packet>(proto::kShowUi, shows.handler());

    proto::Void0Packet none;
    ASSERT_TRUE(client->transact(proto::kSettingSet, setting("t.int", SettingType::Integer, 42), none, 500ms));
    ASSERT_TRUE(client->transact(proto::kSettingSet, setting("t.double", SettingType::Floating, 0, 0.25), none, 500ms));
    ASSERT_TRUE(client->transact(proto::kSettingSet, setting("t.text", SettingType::String, 0, 0, "hello"), none, 500ms));
    EXPECT_TRUE(changes.waitFor([](const auto& s) { return proto::getText(s.key).str() == std::string("t.text"); }));

    struct Get {
        const char* key;
        SettingType type;
        ShimResult expected;
    };
    const Get gets[] = {
        {"t.int", SettingType::Integer, ShimResult::Ok},
        {"t.double", SettingType::Floating, ShimResult::Ok},
        {"t.text", SettingType::String, ShimResult::Ok},
        {"t.absent", SettingType::Integer, ShimResult::NotFound},
        {"t.int", SettingType::String, ShimResult::InvalidArgument},
        {"", SettingType::Integer, ShimResult::InvalidArgument},
    };
    for (const auto& g : gets) {
        proto::Setting0Packet reply{};
        ASSERT_TRUE(client->transact(proto::kGetSetting, setting(g.key, g.type), reply, 500ms)) << g.key;
        EXPECT_EQ(settingReplyResult(reply.type, g.type), g.expected) << g.key;
    }
    proto::Setting0Packet value{};
    ASSERT_TRUE(client->transact(proto::kGetSetting, setting("t.int", SettingType::Integer), value, 500ms));
    EXPECT_EQ(value.integerValue, 42u);
    ASSERT_TRUE(client->transact(proto::kGetSetting, setting("t.text", SettingType::String), value, 500ms));
    EXPECT_EQ(proto::getText(value.stringValue).str(), std::string("hello"));

    proto::GetConnectedDevices0Packet devices{};
    ASSERT_TRUE(client->transact(proto::kGetConnectedDevices, none, devices, 500ms));
    ASSERT_EQ(devices.count, 1);
    EXPECT_EQ(proto::getText(devices.devices[0].id).str(), std::string("QV0001"));

    ASSERT_TRUE(client->transact(proto::kRequestShowUi, none, none, 200ms));
    EXPECT_TRUE(shows.waitFor([](const auto&) { return true; }));
    ASSERT_TRUE(client->transact(proto::kRequestHideUi, none, none, 200ms));

    // A request no module registers is answered with the error reply
    // "request ID unknown", and the connection goes on.
    logg::testing::LogCapture log;
    constexpr std::uint16_t kUnassigned = 0x8000;
    proto::SimpleData0Packet nothing{};
    auto refused = client->transact(kUnassigned, serial("QV0001"), nothing, 500ms);
    EXPECT_TRUE(proto::is(refused.error(), proto::Error::RequestIdUnknown)) << refused.error().message();
    EXPECT_TRUE(quiet(log));
    EXPECT_EQ(plainResult(refused.error(), "Failed to recv an unassigned request"), ShimResult::Error);
    ASSERT_TRUE(client->transact(proto::kGetConnectedDevices, none, devices, 500ms));
}

// A reply longer than its record leaves its rest unread on the connection;
// the connection goes, so the next reply is the next request's own.
TEST_F(ClientOfRealService, OverflowedReplyDropsItsConnection) {
    start();
    auto client = makeClient();
    ASSERT_TRUE(states.waitFor(1, State::Connected));
    logg::testing::LogCapture log;
    proto::Void0Packet none;
    proto::SimpleData0Packet tooSmall{};
    EXPECT_EQ(client->transact(proto::kGetConnectedDevices, none, tooSmall, 500ms).error(),
              utils::pipe::Error::OverflowOnRead);
    EXPECT_TRUE(log.contains("Read overflow"));
    proto::GetConnectedDevices0Packet devices{};
    ASSERT_TRUE(client->transact(proto::kGetConnectedDevices, none, devices, 500ms));
    EXPECT_EQ(devices.count, 1);
}

TEST_F(ClientOfRealService, FollowsTheServiceAwayAndBack) {
    auto client = makeClient();
    EXPECT_EQ(states.states(), std::vector<State>{State::Disconnected});

    // Without the broadcast connection nothing is sent.
    proto::Void0Packet none;
    const auto before = Clock::now();
    EXPECT_EQ(client->transact(proto::kRequestShowUi, none, none, 500ms).error(), std::errc::not_connected);
    EXPECT_LT(Clock::now() - before, 400ms);

    start();
    ASSERT_TRUE(states.waitFor(2, State::Connected));
    ASSERT_TRUE(client->transact(proto::kRequestShowUi, none, none, 2000ms));

    stop();
    ASSERT_TRUE(states.waitFor(3, State::Disconnected));
    // Gone for good once the process has exited and the client says so.
    const auto settled = Clock::now() + kWait;
    while (client->connected() && Clock::now() < settled) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(client->connected());
    ASSERT_TRUE(states.waitFor(3, State::Disconnected));
    const std::size_t reportsWhileAway = states.states().size();

    // The old unicast connection is found broken, made again and the request
    // sent again.
    start();
    ASSERT_TRUE(states.waitFor(reportsWhileAway + 1, State::Connected));
    proto::GetConnectedDevices0Packet devices{};
    ASSERT_TRUE(client->transact(proto::kGetConnectedDevices, none, devices, 500ms));
    EXPECT_EQ(devices.count, 1);
    // A lost connection is made again at once, so a service that is still
    // closing its pipe may be reached once more before it is gone: every
    // report is a change, whatever their number.
    const auto seen = states.states();
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen.front(), State::Disconnected);
    EXPECT_EQ(seen.back(), State::Connected);
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());

    // Destruction interrupts the pending broadcast read.
    const auto destroying = Clock::now();
    client.reset();
    EXPECT_LT(Clock::now() - destroying, 2s);
}

// A service that closes the client's connections unserved (its user holds
// all it may: one of each kind here) is tried again after growing pauses,
// with one line for the whole spell and next to no processor time on either
// side; the client never counts as connected meanwhile, and connects within a
// second once the service has started anew.
TEST_F(ClientOfRealService, ARefusedClientWaitsQuietlyAndConnectsSoonAfterTheServiceStartsAnew) {
    // Without glasses, whose simulation takes processor time of its own.
    start({{"QUORVANE_MAX_CONNECTIONS_PER_USER", "1"}, {"QUORVANE_USB_SIM", ""}});
    auto unicast = host::service::test::connectWithRetry("QuorvaneUnicast");
    auto broadcast = host::service::test::connectWithRetry("QuorvaneBroadcast");
    ASSERT_TRUE(unicast && broadcast);
    const auto showUi = [&] {
        std::vector<std::uint8_t> message(proto::PacketHeader::kSize);
        proto::encodeHeader({proto::kProtocolVersion, 0, 0, proto::kRequestShowUi}, message.data());
        std::uint8_t reply[64];
        EXPECT_TRUE(unicast->transact(message.data(), message.size(), reply, sizeof reply, 2000ms));
    };
    ASSERT_TRUE(utils::pipe::testing::awaitServedListeners(showUi, {broadcast.get()})) << "this user's share is held";

    logg::testing::LogCapture log;
    const std::clock_t ownBefore = std::clock();
    const auto serviceBefore = service->processorTime();
    auto client = makeClient();
    constexpr std::chrono::milliseconds kRefused = 3s;
    std::this_thread::sleep_for(kRefused);
    const auto own = std::chrono::milliseconds((std::clock() - ownBefore) * 1000 / CLOCKS_PER_SEC);
    const auto serviceTook = service->processorTime() - serviceBefore;
    std::printf("[ figures  ] while refused for %lld ms: client %lld ms, service %lld ms of processor time\n",
                static_cast<long long>(kRefused.count()), static_cast<long long>(own.count()),
                static_cast<long long>(serviceTook.count()));
    EXPECT_EQ(states.states(), std::vector<State>{State::Disconnected});
    EXPECT_LT(own, kRefused / 20) << "under 5% of a core";
    EXPECT_LT(serviceTook, kRefused / 20);
    EXPECT_EQ(log.count("closed this client's connection unserved"), 1u) << "one line for the spell";

    // The held connections end with the service.
    stop();
    start();
    const auto started = Clock::now();
    ASSERT_TRUE(states.waitFor(2, State::Connected));
    EXPECT_LT(Clock::now() - started, 1s);
}

// A stand-in for the service: its broadcast pipe accepts and keeps
// connections and sends what the test gives it; its unicast pipe answers each
// request with the error reply "request ID unknown", which serves the
// client's connection check, until the test ends its connections.
class StandIn {
public:
    // What becomes of the unicast pipe once its connections are ended.
    enum class Then { Absent, ClosesNewConnections };

    StandIn() {
        broadcastServer_ = std::move(*utils::pipe::Pipe::createServer("QuorvaneBroadcast"));
        unicastServer_ = std::move(*utils::pipe::Pipe::createServer("QuorvaneUnicast"));
        threads_.emplace_back([this] {
            while (auto connection = broadcastServer_->accept()) {
                std::lock_guard lock(mutex_);
                listeners_.push_back(std::move(*connection));
                changed_.notify_all();
            }
        });
        unicastThread_ = std::thread([this] {
            while (auto connection = unicastServer_->accept()) {
                ++unicastConnections_;
                if (closesNew_) continue;
                std::shared_ptr<utils::pipe::Pipe> pipe(std::move(*connection));
                std::lock_guard lock(mutex_);
                connections_.push_back(pipe);
                servers_.emplace_back([pipe] { answer(*pipe); });
            }
        });
    }
    ~StandIn() {
        endUnicast(Then::Absent);
        (void)broadcastServer_->interrupt();
        for (auto& t : threads_) t.join();
    }

    bool waitForListener() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWait, [&] { return !listeners_.empty(); });
    }
    void broadcast(const std::vector<std::uint8_t>& message) {
        std::lock_guard lock(mutex_);
        for (auto& l : listeners_) EXPECT_TRUE(l->write(message.data(), message.size(), kWait));
    }
    // Closes every unicast connection; then the pipe is gone, or closes each
    // new connection at once.
    void endUnicast(Then then) {
        closesNew_ = then == Then::ClosesNewConnections;
        if (then == Then::Absent && unicastThread_.joinable()) {
            (void)unicastServer_->interrupt();
            unicastThread_.join();
            unicastServer_.reset();
        }
        std::vector<std::thread> servers;
        {
            std::lock_guard lock(mutex_);
            for (auto& c : connections_) (void)c->interrupt();
            servers.swap(servers_);
        }
        for (auto& t : servers) t.join();
        std::lock_guard lock(mutex_);
        connections_.clear();
    }
    int unicastConnections() const { return unicastConnections_; }

private:
    static void answer(utils::pipe::Pipe& pipe) {
        std::vector<std::uint8_t> buffer(utils::pipe::kOsPipeMaxMessageSize);
        while (auto n = pipe.read(buffer.data(), buffer.size(), std::nullopt)) {
            std::vector<std::uint8_t> reply(proto::kErrorReplySize);
            proto::encodeErrorReply(proto::decodeHeader(buffer.data()).requestId,
                                    proto::ErrorReplyCode::RequestIdUnknown, reply.data());
            if (!pipe.write(reply.data(), reply.size(), kWait)) return;
        }
    }

    std::unique_ptr<utils::pipe::Pipe> broadcastServer_;
    std::unique_ptr<utils::pipe::Pipe> unicastServer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<utils::pipe::Pipe>> listeners_;
    std::vector<std::shared_ptr<utils::pipe::Pipe>> connections_;
    std::vector<std::thread> servers_;
    std::atomic<int> unicastConnections_{0};
    std::atomic<bool> closesNew_{false};
    std::thread unicastThread_;
    std::vector<std::thread> threads_;
};

using ClientOfStandIn = ClientFolders;

// Once its connections are gone, a transaction tries to connect until its
// deadline while the unicast pipe is absent, and gives up at once on a new
// connection that the service closes unserved rather than connect again and
// again.
TEST_F(ClientOfStandIn, TransactionsEndByTheirDeadlineOrOnARefusal) {
    struct Case {
        const char* what;
        StandIn::Then then;
        std::error_code expected;
    };
    for (const auto c : {Case{"unicast pipe absent", StandIn::Then::Absent, utils::pipe::Error::Timeout},
                         Case{"new connections closed at once", StandIn::Then::ClosesNewConnections,
                              utils::pipe::Error::Disconnected}}) {
        SCOPED_TRACE(c.what);
        StandIn standIn;
        StateLog caseStates;
        auto client = std::move(*ServiceClient::create());
        client->setStateCallback(caseStates.callback());
        ASSERT_TRUE(caseStates.waitFor(1, State::Connected));
        standIn.endUnicast(c.then);
        const int connectionsBefore = standIn.unicastConnections();
        logg::testing::LogCapture log;
        proto::Void0Packet none;
        const auto start = Clock::now();
        EXPECT_EQ(client->transact(proto::kRequestShowUi, none, none, 500ms).error(), c.expected);
        const auto took = Clock::now() - start;
        EXPECT_TRUE(quiet(log));
        if (c.then == StandIn::Then::Absent) {
            EXPECT_GE(took, 500ms);
            EXPECT_LT(took, 1500ms);
        } else {
            EXPECT_LT(took, 400ms);
            EXPECT_EQ(standIn.unicastConnections(), connectionsBefore + 1)
                << "one new connection, not one after another";
        }
    }
}

std::vector<std::uint8_t> broadcastMessage(std::uint8_t flags, std::uint16_t id, std::size_t payload) {
    std::vector<std::uint8_t> bytes(proto::PacketHeader::kSize + payload);
    proto::encodeHeader({proto::kProtocolVersion, flags, 0, id}, bytes.data());
    return bytes;
}

TEST_F(ClientOfStandIn, BroadcastsThatCannotBeHandledAreSkipped) {
    StandIn standIn;
    auto client = makeClient();
    ASSERT_TRUE(states.waitFor(1, State::Connected));
    ASSERT_TRUE(standIn.waitForListener());
    Received<proto::Setting0Packet> settings;
    Received<proto::Void0Packet> shows;
    client->registerHandler<proto::Setting0Packet>(proto::kGetSetting, settings.handler());
    client->registerHandler<proto::Void0Packet>(proto::kShowUi, shows.handler());

    logg::testing::LogCapture log;
    standIn.broadcast(std::vector<std::uint8_t>(5));
    standIn.broadcast(broadcastMessage(1, proto::kShowUi, 0));
    standIn.broadcast(broadcastMessage(0, 0x7777, 0));
    standIn.broadcast(broadcastMessage(0, proto::kGetSetting, 100));
    standIn.broadcast(broadcastMessage(0, proto::kGetSetting, proto::kWireSize<proto::Setting0Packet>));
    ASSERT_TRUE(settings.waitFor([](const auto&) { return true; }));
    standIn.broadcast(broadcastMessage(0, proto::kShowUi, 0));
    ASSERT_TRUE(shows.waitFor([](const auto&) { return true; }));
    EXPECT_EQ(settings.size(), 1u);
    EXPECT_EQ(shows.size(), 1u);
    EXPECT_TRUE(log.contains("Header too small (0x5 < 0x10)"));
    EXPECT_TRUE(log.contains("Invalid broadcast status : 0x1"));
    EXPECT_TRUE(log.contains("Failed to decode packet [RequestID:0x1301]"));
    EXPECT_FALSE(log.contains("0x7777"));
    EXPECT_EQ(states.states().back(), State::Connected) << "the connection stands";
}

// A change that comes while a callback is being installed reaches that
// callback: here the connection is lost during the installing call itself.
TEST_F(ClientOfStandIn, ChangeDuringInstallationReachesTheNewCallback) {
    auto standIn = std::make_unique<StandIn>();
    auto client = makeClient();
    ASSERT_TRUE(states.waitFor(1, State::Connected));

    StateLog installed;
    auto record = installed.callback();
    client->setStateCallback([&](State s) {
        if (standIn) standIn.reset();  // the service goes while the first report runs
        record(s);
    });
    ASSERT_TRUE(installed.waitFor(2, State::Disconnected));
    EXPECT_EQ(installed.states().front(), State::Connected);
}

}  // namespace
}  // namespace ostrivel::client
