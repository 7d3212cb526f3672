// The service's limits per local user, against the real executable on
// simulated glasses: another user's clients (the service_limits_client program
// run as "nobody") flood it and try to exhaust what it holds for all, while a
// client of this user keeps its locks and streams and is served at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "core/eventually.h"
#include "core/paths.h"
#include "core/temp_dir.h"
#include "host/linux/service/load_clients.h"
#include "host/linux/service/service_child.h"
#include "host/linux/service/stream_subscribers.h"
#include "host/proto/packet_header.h"
#include "host/proto/proto.h"
#include "host/proto/request_ids.h"
#include "host/service/builtin/settings_module.h"
#include "utils/pipe/pipe.h"

namespace host::service {
namespace {

using namespace std::chrono_literals;
using core::testing::readFile;
using core::testing::TempDir;
using utils::pipe::Pipe;

constexpr std::chrono::milliseconds kLimitWait{5000};
// Letters enough for many spellings of one pair of glasses.
constexpr const char* kSerial = "QVLIMITS";

#if defined(QUORVANE_SANITIZE_ADDRESS) || defined(QUORVANE_SANITIZE_THREAD)
constexpr std::chrono::milliseconds kFirstReplyBound{1000};
constexpr bool kCheckMemory = false;
#else
constexpr std::chrono::milliseconds kFirstReplyBound{100};
constexpr bool kCheckMemory = true;
#endif

std::optional<uid_t> nobody() {
    const passwd* entry = ::getpwnam("nobody");
    if (!entry || entry->pw_uid == 0) return std::nullopt;
    return entry->pw_uid;
}

// One request and its reply; the descriptors that came with it in handles.
struct Exchange {
    std::vector<std::uint8_t> reply;
    std::vector<core::UniqueFd> handles;
    bool error() const {
        return reply.size() >= proto::PacketHeader::kSize &&
               (proto::decodeHeader(reply.data()).flags & proto::PacketHeader::kErrorFlag) != 0;
    }
    // The payload's first u16: the status or code of most replies.
    std::uint16_t code() const {
        if (reply.size() < proto::PacketHeader::kSize + 2) return 0xffff;
        return static_cast<std::uint16_t>(reply[16] | reply[17] << 8);
    }
};

template <typename Record>
Exchange exchange(Pipe& p, std::uint16_t id, const Record& record) {
    std::vector<std::uint8_t> payload(proto::kWireSize<Record>);
    EXPECT_TRUE(proto::encodeRecord(std::span(payload), record));
    const auto message = proto::requestMessage(id, payload);
    Exchange out;
    if (!p.write(message.data(), message.size(), kLimitWait)) return out;
    std::vector<std::uint8_t> buffer(16384);
    auto received = p.readWithHandles(buffer.data(), buffer.size(), kLimitWait);
    if (!received) return out;
    buffer.resize(received->size);
    out.reply = std::move(buffer);
    out.handles = std::move(received->handles);
    return out;
}

// The keys one user's settings may take.
constexpr long kUserKeys = 896;

// An integer setting, and whether the service stored it: the bare header.
bool storesInteger(Pipe& client, const std::string& key, std::uint64_t value) {
    proto::Setting0Packet set;
    proto::setText(set.key, key);
    set.type = static_cast<std::uint8_t>(proto::SettingType::Integer);
    set.integerValue = value;
    return exchange(client, proto::kSettingSet, set).reply.size() == proto::PacketHeader::kSize;
}

std::optional<std::uint64_t> readInteger(Pipe& client, const std::string& key) {
    proto::Setting0Packet get;
    proto::setText(get.key, key);
    get.type = static_cast<std::uint8_t>(proto::SettingType::Integer);
    const auto read = exchange(client, proto::kGetSetting, get);
    proto::Setting0Packet value;
    if (read.reply.size() < proto::PacketHeader::kSize ||
        !proto::decodeSetting0Packet(std::span(read.reply).subspan(proto::PacketHeader::kSize), value) ||
        value.type != static_cast<std::uint8_t>(proto::SettingType::Integer)) {
        return std::nullopt;
    }
    return value.integerValue;
}

proto::GenericSerial0Packet serialPacket(const std::string& serial) {
    proto::GenericSerial0Packet packet;
    proto::setText(packet.serial, serial);
    return packet;
}

proto::HmdLockRequest0Packet hmdLock(const std::string& serial, const std::string& name) {
    proto::HmdLockRequest0Packet r;
    proto::setText(r.serial, serial);
    r.processId = static_cast<std::uint64_t>(::getpid());
    proto::setText(r.name, name);
    proto::setText(r.sdkVersion, "4.1.0");
    return r;
}

bool servesDeviceList(Pipe& client) {
    const auto m = proto::requestMessage(proto::kGetConnectedDevices);
    if (!client.write(m.data(), m.size(), kLimitWait)) return false;
    std::vector<std::uint8_t> buffer(16384);
    auto n = client.read(buffer.data(), buffer.size(), kLimitWait);
    return n && *n > proto::PacketHeader::kSize &&
           proto::decodeHeader(buffer.data()).requestId == proto::kGetConnectedDevices;
}

// From connecting to the first reply of a new client of this user: the best
// and the slowest of five one after the other, so that one scheduling hiccup
// of a loaded machine does not count; none when one is not served.
struct FirstReplies {
    std::chrono::milliseconds best{std::chrono::milliseconds::max()};
    std::chrono::milliseconds slowest{0};
};
std::optional<FirstReplies> firstReplies() {
    FirstReplies times;
    for (int i = 0; i < 5; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        auto client = Pipe::connect("QuorvaneUnicast");
        if (!client || !servesDeviceList(**client)) return std::nullopt;
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
        times.best = std::min(times.best, took);
        times.slowest = std::max(times.slowest, took);
    }
    return times;
}

class LimitsRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "runs clients as another user: needs root";
        if (!nobody()) GTEST_SKIP() << "no user 'nobody'";
        runtime = dir.path() / "run";
        state = dir.path() / "state";
        logs = dir.path() / "logs";
        for (const auto& d : {runtime, state, logs}) std::filesystem::create_directories(d);
        // The other user reaches the sockets, and nothing else of the service's.
        std::filesystem::permissions(dir.path(), std::filesystem::perms(0711));
        std::filesystem::permissions(runtime, std::filesystem::perms(0755));
        core::paths::setRuntimeDir(runtime);
        ASSERT_TRUE(notifications.bound());
    }
    void TearDown() override { core::paths::setRuntimeDir({}); }

    void start(const std::map<std::string, std::string>& settings = {}, const test::ChildLimits& limits = {}) {
        std::map<std::string, std::string> env{{"QUORVANE_RUNTIME_DIR", runtime.string()},
                                               {"QUORVANE_STATE_DIR", state.string()},
                                               {"QUORVANE_LOG_DIR", logs.string()},
                                               {"NOTIFY_SOCKET", notifications.path().string()},
                                               {"QUORVANE_USB", "sim"},
                                               {"QUORVANE_USB_SIM", std::string("glasses:") + kSerial + ":wands=1"},
                                               // The other user, without a login session, gets in as a member.
                                               {"QUORVANE_CLIENT_GROUP", "nogroup"}};
        for (const auto& [name, value] : settings) env[name] = value;
        ASSERT_EQ(service.spawn(QUORVANE_SERVICE_EXE, {}, env, dir.path() / "stdout", dir.path() / "stderr", limits), 0);
        const auto seen = notifications.until("READY=1\nSTATUS=Running", 10s);
        ASSERT_THAT(seen, ::testing::Contains("READY=1\nSTATUS=Running")) << readFile(logs / "service.log");
        ASSERT_TRUE(core::testing::eventually(
            [&] { return log().find(std::string("Connected HMD interface : ") + kSerial) != std::string::npos; }, 30s))
            << log();
    }
    std::optional<int> stop() {
        EXPECT_TRUE(service.signal(SIGTERM));
        (void)notifications.until("STATUS=Stopped", 20s);
        return service.waitExit(20s);
    }
    std::string log() const { return readFile(logs / "service.log"); }

    // A client of the other user, running until the test ends, and what it reported.
    struct Attacker {
        test::ServiceChild child;
        std::map<std::string, long> figures;
        long operator[](const std::string& name) const {
            const auto at = figures.find(name);
            return at == figures.end() ? -1 : at->second;
        }
    };
    std::unique_ptr<Attacker> attack(const std::string& name, const std::vector<std::string>& args) {
        auto attacker = std::make_unique<Attacker>();
        test::ChildLimits limits;
        limits.user = *nobody();
        limits.openFiles = 8192;
        const auto out = dir.path() / (name + ".stdout");
        const auto err = dir.path() / (name + ".stderr");
        EXPECT_EQ(attacker->child.spawn(LIMITS_CLIENT_EXE, args, {{"QUORVANE_RUNTIME_DIR", runtime.string()}}, out,
                                        err, limits),
                  0);
        const bool ready = core::testing::eventually(
            [&] { return readFile(out).find("ready\n") != std::string::npos || !attacker->child.running(); }, 300s);
        std::istringstream lines(readFile(out));
        for (std::string line; std::getline(lines, line);) {
            const auto eq = line.find('=');
            if (eq != std::string::npos) attacker->figures[line.substr(0, eq)] = std::stol(line.substr(eq + 1));
        }
        EXPECT_TRUE(ready && attacker->child.running()) << name << ": " << readFile(err);
        std::printf("[ figures  ] %s:", name.c_str());
        for (const auto& [key, value] : attacker->figures) std::printf(" %s=%ld", key.c_str(), value);
        std::printf("\n");
        return attacker;
    }
    void printService(const char* when) {
        std::printf("[ figures  ] service %s: %ld descriptors, %ld threads, %ld kB resident\n", when,
                    service.openDescriptors(), service.statusField("Threads"), service.statusField("VmRSS"));
    }

    // This user's client that holds the CTL and HMD locks of the glasses.
    struct Holder {
        std::unique_ptr<Pipe> pipe;
        core::UniqueFd hmd;
    };
    Holder holdLocks(const std::string& name) {
        Holder holder;
        holder.pipe = test::connectWithRetry("QuorvaneUnicast");
        EXPECT_TRUE(holder.pipe);
        if (!holder.pipe) return holder;
        EXPECT_EQ(exchange(*holder.pipe, proto::kLockCtlInterface, serialPacket(kSerial)).code(), 0);
        auto granted = exchange(*holder.pipe, proto::kLockHmdInterface, hmdLock(kSerial, name));
        EXPECT_EQ(granted.code(), 0);
        EXPECT_EQ(granted.handles.size(), 1u);
        if (!granted.handles.empty()) holder.hmd = std::move(granted.handles.front());
        return holder;
    }
    // What another client of this user finds: both locks held by the holder.
    void expectHeld(Holder& holder, const std::string& name) {
        ASSERT_TRUE(holder.pipe);
        EXPECT_TRUE(servesDeviceList(*holder.pipe)) << "the holder's connection stands";
        auto other = test::connectWithRetry("QuorvaneUnicast");
        ASSERT_TRUE(other);
        EXPECT_EQ(exchange(*other, proto::kLockCtlInterface, serialPacket(kSerial)).code(),
                  static_cast<std::uint16_t>(proto::ServiceErrorCodes::Unavailable));
        const auto query = exchange(*other, proto::kQueryHmdLock, serialPacket(kSerial));
        proto::HmdLockRequest0Packet held;
        ASSERT_FALSE(query.error()) << "no holder";
        ASSERT_TRUE(proto::decodeHmdLockRequest0Packet(std::span(query.reply).subspan(proto::PacketHeader::kSize), held));
        EXPECT_EQ(proto::getText(held.name).str(), name);
        EXPECT_EQ(exchange(*holder.pipe, proto::kLockCtlInterface, serialPacket(kSerial)).code(), 0)
            << "the holder still holds it";
    }

    TempDir dir;
    // The service's three folders, made by SetUp.
    std::filesystem::path runtime, state, logs;
    test::NotifyListener notifications{dir.path() / "notify"};
    test::ServiceChild service;
};

// A request from this process by a bare socket: the library's pipes do not
// talk to a service that runs as neither root nor their own user.
bool servedOverBareSocket(const std::filesystem::path& path) {
    core::UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
    const auto m = proto::requestMessage(proto::kGetConnectedDevices);
    if (::send(socket.get(), m.data(), m.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(m.size())) return false;
    pollfd ready{socket.get(), POLLIN, 0};
    if (::poll(&ready, 1, 5000) != 1) return false;
    std::vector<std::uint8_t> buffer(16384);
    const ssize_t n = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
    return n > static_cast<ssize_t>(proto::PacketHeader::kSize) &&
           proto::decodeHeader(buffer.data()).requestId == proto::kGetConnectedDevices;
}

// Another local user without a login session ("nobody") is served on
// neither socket unless it is in the client group; root always is. The
// refused user is warned about once, however often it tries.
TEST_F(LimitsRunTest, AnotherUserIsServedOnlyAsAMemberOfTheClientGroup) {
    struct Case {
        const char* name;
        const char* group;
        long served;
    };
    int probes = 0;
    for (const auto& c : {Case{"no client group", "", 0}, Case{"in the client group", "nogroup", 1},
                          Case{"another client group", "root", 0}}) {
        SCOPED_TRACE(c.name);
        // The log file goes on from the service's last run.
        const std::size_t logged = log().size();
        start({{"QUORVANE_CLIENT_GROUP", c.group}});
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto other = attack("served" + std::to_string(++probes), {"served"});
            EXPECT_EQ((*other)["unicast"], c.served);
            EXPECT_EQ((*other)["broadcast"], c.served);
        }
        auto mine = test::connectWithRetry("QuorvaneUnicast");
        ASSERT_TRUE(mine);
        EXPECT_TRUE(servesDeviceList(*mine));
        std::size_t warnings = 0;
        const std::string text = log().substr(logged);
        for (auto at = text.find("closed unserved"); at != std::string::npos; at = text.find("closed unserved", at + 1))
            ++warnings;
        EXPECT_EQ(warnings, c.served ? 0u : 1u) << text;
        EXPECT_EQ(stop(), 0);
    }
}

// A service that a user runs, as scripts/run does, serves that user's
// programs, and root's.
TEST_F(LimitsRunTest, AServiceRunByAUserServesThatUserAndRoot) {
    const uid_t user = *nobody();
    for (const auto& d : {runtime, state, logs}) ASSERT_EQ(::chown(d.c_str(), user, user), 0);
    test::ChildLimits asUser;
    asUser.user = user;
    ASSERT_EQ(service.spawn(QUORVANE_SERVICE_EXE, {},
                            {{"QUORVANE_RUNTIME_DIR", runtime.string()},
                             {"QUORVANE_STATE_DIR", state.string()},
                             {"QUORVANE_LOG_DIR", logs.string()},
                             {"NOTIFY_SOCKET", ""},
                             {"QUORVANE_USB", "sim"},
                             {"QUORVANE_USB_SIM", ""},
                             {"QUORVANE_CLIENT_GROUP", ""}},
                            dir.path() / "stdout", dir.path() / "stderr", asUser),
              0);
    EXPECT_TRUE(core::testing::eventually([&] { return servedOverBareSocket(runtime / "QuorvaneUnicast"); }, 30s))
        << "root: " << log();
    auto same = attack("served", {"served"});
    EXPECT_EQ((*same)["unicast"], 1);
    EXPECT_EQ((*same)["broadcast"], 1);
    EXPECT_EQ(log().find("closed unserved"), std::string::npos);
    EXPECT_TRUE(service.signal(SIGTERM));
    EXPECT_EQ(service.waitExit(20s), 0);
}

// 2,000 connections at once by another user, under a limit of 1,024
// descriptors: a client of this user connected before keeps its connection
// and both its locks, new clients of this user are served at once, and the
// service gives back every thread and descriptor once the flood has gone.
TEST_F(LimitsRunTest, AnotherUsersFloodOfConnectionsTakesNothingFromThisUsersClients) {
    test::ChildLimits limits;
    limits.openFiles = 1024;
    start({}, limits);
    auto warm = test::connectWithRetry("QuorvaneUnicast");
    ASSERT_TRUE(warm && servesDeviceList(*warm));
    warm.reset();
    Holder holder = holdLocks("holder");
    ASSERT_TRUE(holder.hmd);
    auto listener = test::connectWithRetry("QuorvaneBroadcast");
    ASSERT_TRUE(listener);
    std::this_thread::sleep_for(100ms);
    const long baseThreads = service.statusField("Threads");
    const long baseDescriptors = service.openDescriptors();
    printService("before the flood");

    const auto begin = std::chrono::steady_clock::now();
    auto flood = attack("flood", {"flood", "2000"});
    std::printf("[ figures  ] flood took %lld ms\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          std::chrono::steady_clock::now() - begin)
                                                          .count()));
    printService("during the flood");
    EXPECT_EQ((*flood)["replied"], 32) << "the other user's share, and no more";
    EXPECT_EQ((*flood)["listening"], 32) << "of each kind";
    EXPECT_LE(service.openDescriptors(), baseDescriptors + 2 * 2 * 32 + 8);

    const auto first = firstReplies();
    ASSERT_TRUE(first) << "a new client of this user was not served";
    std::printf("[ figures  ] first replies of five new clients during the flood: best %lld ms, slowest %lld ms\n",
                static_cast<long long>(first->best.count()), static_cast<long long>(first->slowest.count()));
    EXPECT_LT(first->best, kFirstReplyBound);
    expectHeld(holder, "holder");
    EXPECT_EQ(log().find("Unlocking"), std::string::npos) << log();
    // This user's broadcast listener from before hears a change made now.
    {
        proto::Setting0Packet set;
        proto::setText(set.key, "flood.heard");
        set.type = static_cast<std::uint8_t>(proto::SettingType::Integer);
        set.integerValue = 7;
        EXPECT_EQ(exchange(*holder.pipe, proto::kSettingSet, set).reply.size(), proto::PacketHeader::kSize);
        bool heard = false;
        std::vector<std::uint8_t> buffer(16384);
        for (int i = 0; i < 50 && !heard; ++i) {
            auto n = listener->read(buffer.data(), buffer.size(), kLimitWait);
            ASSERT_TRUE(n) << "the listener lost its connection";
            proto::Setting0Packet change;
            heard = *n > proto::PacketHeader::kSize && proto::decodeHeader(buffer.data()).requestId == proto::kGetSetting &&
                    proto::decodeSetting0Packet(std::span(buffer).subspan(proto::PacketHeader::kSize, *n - 16), change) &&
                    proto::getText(change.key).str() == "flood.heard";
        }
        EXPECT_TRUE(heard);
    }

    flood->child.signal(SIGKILL);
    (void)flood->child.waitExit(10s);
    const bool back = core::testing::eventually(
        [&] { return service.statusField("Threads") <= baseThreads && service.openDescriptors() <= baseDescriptors; },
        20s);
    printService("after the flood");
    EXPECT_TRUE(back) << service.statusField("Threads") << " threads (" << baseThreads << "), "
                      << service.openDescriptors() << " descriptors (" << baseDescriptors << ")";
    expectHeld(holder, "holder");
    EXPECT_EQ(stop(), 0);
}

// The other user tries to exhaust each of the service's resources in turn and
// is refused past each bound, while this user's client keeps its locks, is
// served at once, and the service's own settings are still written.
TEST_F(LimitsRunTest, EachExhaustionByAnotherUserIsRefusedPastItsBound) {
    start();
    Holder holder = holdLocks("holder");
    ASSERT_TRUE(holder.hmd);
    std::this_thread::sleep_for(100ms);
    const long baseDescriptors = service.openDescriptors();
    const long baseMemory = service.statusField("VmRSS");
    printService("before the attempts");
    std::vector<std::unique_ptr<Attacker>> attackers;
    const auto served = [&](const char* during) {
        const auto first = firstReplies();
        ASSERT_TRUE(first) << "not served during " << during;
        std::printf("[ figures  ] first replies during %s: best %lld ms, slowest %lld ms\n", during,
                    static_cast<long long>(first->best.count()), static_cast<long long>(first->slowest.count()));
        EXPECT_LT(first->best, kFirstReplyBound) << during;
    };

    // Subscriptions: none for glasses that are not there; per kind 8 per
    // connection and 16 per user, each three descriptors.
    attackers.push_back(attack("streams", {"streams", kSerial, "6"}));
    const Attacker& streams = *attackers.back();
    EXPECT_EQ(streams["accepted"], 2 * 16);
    EXPECT_EQ(streams["notfound"], 6 * 2 * 50);
    EXPECT_EQ(streams["other"], 0);
    EXPECT_GT(streams["refused"], 0);
    printService("with the subscriptions");
    EXPECT_LE(service.openDescriptors(), baseDescriptors + 2 * 16 * 3 + 6 * 2 + 8);
    served("the subscriptions");

    // Locks and reservations of glasses that never came: four of each per connection.
    attackers.push_back(attack("locks", {"locks", "5000"}));
    const Attacker& locks = *attackers.back();
    EXPECT_EQ(locks["reserved"], 4);
    EXPECT_EQ(locks["locked"], 4);
    EXPECT_EQ(locks["hmdrefused"], 5000 - 4);
    EXPECT_EQ(locks["ctlrefused"], 5000 - 4);
    EXPECT_EQ(locks["other"], 0);
    printService("with the locks");
    served("the locks");

    // Uploads: the other user's share of upload memory is two whole uploads.
    attackers.push_back(attack("uploads", {"uploads", "4"}));
    const Attacker& uploads = *attackers.back();
    EXPECT_EQ(uploads["accepted"], 2);
    EXPECT_EQ(uploads["refused"], 6);
    EXPECT_EQ(uploads["other"], 0);
    printService("with the uploads");
    if (kCheckMemory) {
        EXPECT_LE(service.statusField("VmRSS"), baseMemory + 2 * 32 * 1024 + 16 * 1024) << "kB";
    }
    served("the uploads");

    // Settings: the other user's keys take its share alone.
    attackers.push_back(attack("settings", {"settings", "5000"}));
    const Attacker& settings = *attackers.back();
    EXPECT_EQ(settings["stored"], kUserKeys);
    EXPECT_EQ(settings["refused"], 5000 - kUserKeys);
    EXPECT_EQ(settings["other"], 0);
    served("the settings");
    auto client = test::connectWithRetry("QuorvaneUnicast");
    ASSERT_TRUE(client);
    for (const auto& key : {std::string("hmd.wand.accessibility.") + kSerial + ".1a2b", std::string("another.client.key")}) {
        EXPECT_TRUE(storesInteger(*client, key, 3)) << key;
    }

    printService("with all the attempts");
    if (kCheckMemory) {
        EXPECT_LE(service.statusField("VmRSS"), baseMemory + 2 * 32 * 1024 + 24 * 1024) << "kB";
    }
    expectHeld(holder, "holder");
    attackers.clear();
    EXPECT_EQ(stop(), 0);
}

// Another user stores 6,000 keys of its own and 2,000 accessibility keys of
// the glasses with made-up endings: it is refused past its share with the
// documented status, the glasses' accessibility keys count as the service's
// only in the form it reads and only a few, and this user's new keys are
// stored, again after a restart of the service on the same store.
TEST_F(LimitsRunTest, AnotherUsersSettingsTakeOnlyItsShareAlsoAfterARestart) {
    start();
    {
        auto flood = attack("settings", {"settings", "6000", kSerial, "2000"});
        EXPECT_EQ((*flood)["stored"], kUserKeys);
        EXPECT_EQ((*flood)["accessibility"], static_cast<long>(SettingsModule::kServiceKeysPerGlasses))
            << "the glasses' few keys in the service's form";
        EXPECT_EQ((*flood)["refused"], 6000 - kUserKeys + 2000 - (*flood)["accessibility"]);
        EXPECT_EQ((*flood)["other"], 0);
    }
    struct Write {
        std::string key;
        std::uint64_t value;
    };
    const std::vector<Write> mine{{"ui.velmora.developer-mode", 1},
                                  {std::string("hmd.wand.accessibility.") + kSerial + ".5c1d", 3},
                                  {"hmd.params.ipd.min", 7}};
    {
        auto client = test::connectWithRetry("QuorvaneUnicast");
        ASSERT_TRUE(client);
        for (const auto& w : mine) EXPECT_TRUE(storesInteger(*client, w.key, w.value)) << w.key;
    }
    ASSERT_EQ(stop(), 0);

    start();
    auto again = attack("settings-again", {"settings", "10"});
    EXPECT_EQ((*again)["stored"], 0) << "its share is still full";
    EXPECT_EQ((*again)["refused"], 10);
    auto client = test::connectWithRetry("QuorvaneUnicast");
    ASSERT_TRUE(client);
    for (const auto& w : mine) EXPECT_EQ(readInteger(*client, w.key), w.value) << w.key;
    EXPECT_TRUE(storesInteger(*client, "ui.velmora.after-restart", 2));
    EXPECT_EQ(stop(), 0);
}

// A lock holder and a stream subscriber that say nothing for the equivalent
// of ten minutes of the default start time-out (here 60 time-outs of 100 ms)
// keep their locks and their stream; a connection that never sent a request
// is closed after one.
TEST_F(LimitsRunTest, ASilentLockHolderAndStreamSubscriberKeepTheirLocksAndStream) {
    start({{"QUORVANE_START_TIMEOUT_MS", "100"}});
    Holder holder = holdLocks("silent");
    ASSERT_TRUE(holder.hmd);
    test::SubscriberProcess subscriber;
    ASSERT_TRUE(subscriber.start(runtime, dir.path(), "subscriber", "QuorvaneUnicast", kSerial, 7000ms, {"wand"}))
        << subscriber.diagnostics();
    const auto subscribed = std::chrono::steady_clock::now();
    auto mute = test::connectWithRetry("QuorvaneUnicast");
    ASSERT_TRUE(mute);
    std::uint8_t b[32];
    const auto muteRead = mute->read(b, sizeof b, 2000ms);
    EXPECT_TRUE(!muteRead && muteRead.error() == utils::pipe::Error::Disconnected)
        << "a connection that never sent a request is closed";

    std::this_thread::sleep_for(6000ms);
    expectHeld(holder, "silent");
    EXPECT_EQ(subscriber.finish(), 0);
    // Wand states throughout the silence, up to its end.
    const auto records = subscriber.records();
    ASSERT_FALSE(records.empty());
    const auto lastNs = records.back().receivedNs;
    const auto subscribedNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(subscribed.time_since_epoch()).count();
    std::printf("[ figures  ] %zu wand-stream records, the last %lld ms after the subscription\n", records.size(),
                static_cast<long long>((lastNs - subscribedNs) / 1000000));
    EXPECT_GT(lastNs - subscribedNs, std::chrono::nanoseconds(6000ms).count());
    EXPECT_EQ(log().find("Unlocking"), std::string::npos) << log();
    EXPECT_EQ(stop(), 0);
}

}  // namespace
}  // namespace host::service
