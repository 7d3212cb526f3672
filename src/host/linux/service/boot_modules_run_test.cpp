// The device modules that the control-interface tests leave out (bootloader,
// Movidius, HMD interface) in the real service on simulated devices, with this
// test process as the clients.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "core/eventually.h"
#include "core/paths.h"
#include "core/temp_dir.h"
#include "host/linux/service/load_clients.h"
#include "host/linux/service/service_child.h"
#include "host/proto/packet_header.h"
#include "host/proto/proto.h"
#include "host/proto/request_ids.h"
#include "utils/crc32c.h"
#include "utils/pipe/pipe.h"
#include "utils/usb/device_id/device_id.h"

namespace host::service {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using core::testing::readFile;
using core::testing::TempDir;
using proto::BootConfigFlags;
using utils::pipe::Pipe;

// Limits one read or one write, not a whole exchange: transact() does both, so it can take up to 6
// s before it gives up.
constexpr std::chrono::milliseconds kPipeWait{3000};


// Runs the real service as a child process on directories of its own. A test calls start(),
// connects one or more clients, sends requests and calls stop(); a log read after stop() is
// complete. The request helpers are public and static so that the free functions below can use
// them without a fixture object.
class BootModulesRunTest : public ::testing::Test {
protected:
    // The service gets the same runtime directory through its environment in start(); setting it
    // here as well makes this process look for the service's pipes in the same place.
    void SetUp() override {
        for (const auto& d : {runtime, state, logs}) std::filesystem::create_directories(d);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        core::paths::setRuntimeDir(runtime);
        // The socket has to be bound before the service is spawned, or its ready message would
        // have nowhere to arrive.
        ASSERT_TRUE(notifications.bound());
    }
    // The runtime directory is process-wide state, so it is emptied here; otherwise the next test
    // would start with a path that belongs to this one.
    void TearDown() override { core::paths::setRuntimeDir({}); }

    // Takes the simulated devices as a comma-separated list, each a kind, usually a serial, and
    // options after further colons: "bootloader:QV0001:wands=2:start=1500" is one device with two
    // options.
    void start(const std::string& simDevices) {
        ASSERT_EQ(service.spawn(QUORVANE_SERVICE_EXE, {},
                                {{"QUORVANE_RUNTIME_DIR", runtime.string()},
                                 {"QUORVANE_STATE_DIR", state.string()},
                                 {"QUORVANE_LOG_DIR", logs.string()},
                                 {"NOTIFY_SOCKET", notifications.path().string()},
                                 {"QUORVANE_USB", "sim"},
                                 {"QUORVANE_USB_SIM", simDevices}},
                                dir.path() / "stdout", dir.path() / "stderr"),
                  0);
        // Waiting for the ready message lets a test connect as soon as start() returns. When it
        // does not come within 10 s, the service's log becomes the failure text.
        ASSERT_THAT(notifications.until("READY=1\nSTATUS=Running", 10s), Contains("READY=1\nSTATUS=Running"))
            << readFile(logs / "service.log");
    }
    // Gives the exit code, or nothing if the process outlives the wait. An empty result also fails
    // the callers' comparison with 0, so a hanging service cannot pass.
    std::optional<int> stop() {
        EXPECT_TRUE(service.signal(SIGTERM));
        (void)notifications.until("STATUS=Stopped", 10s);
        // The exit decides, not the "Stopped" message before it, whose absence is ignored. The two
        // waits together allow up to 20 s.
        auto code = service.waitExit(10s);
        if (!code) ADD_FAILURE() << "the service did not stop:\n" << readFile(logs / "service.log");
        return code;
    }

public:
    // Each call opens a connection of its own, which the service treats as a separate client. The
    // tests of ownership and locks rely on this, and on a client leaving when its pipe is
    // destroyed.
    static std::unique_ptr<Pipe> client() {
        auto pipe = test::connectWithRetry("QuorvaneUnicast");
        EXPECT_TRUE(pipe);
        return pipe;
    }
    // The payload of the reply to one request.
    static std::vector<std::uint8_t> transact(Pipe& p, std::uint16_t id, std::span<const std::uint8_t> payload = {}) {
        const auto message = proto::requestMessage(id, payload);
        EXPECT_TRUE(p.write(message.data(), message.size(), kPipeWait));
        // Holds the largest message used here: a 16-byte header and the 16368 bytes of payload
        // that code() allows.
        std::vector<std::uint8_t> buffer(16384);
        auto n = p.read(buffer.data(), buffer.size(), kPipeWait);
        // No reply, a reply shorter than its header and a reply without payload all come back
        // empty; the callers' decoders then decide what that means.
        if (!n || *n < proto::PacketHeader::kSize) return {};
        // The reply repeats the request's id. A mismatch means the pipe delivered something other
        // than the answer to this request.
        EXPECT_EQ(proto::decodeHeader(buffer.data()).requestId, id);
        return {buffer.begin() + proto::PacketHeader::kSize, buffer.begin() + static_cast<std::ptrdiff_t>(*n)};
    }
    // Sends any record that has an encoder and returns the code of the simple reply. The encoder
    // is passed in, so chunk(), config(), header() and bootRequest() share this one path.
    template <typename Record>
    static std::uint16_t code(Pipe& p, std::uint16_t id, const Record& record,
                              core::Result<std::uint64_t> (*encode)(proto::Area, const Record&)) {
        std::vector<std::uint8_t> payload(16368);
        auto n = encode(payload, record);
        EXPECT_TRUE(n);
        // Cuts the buffer down to the bytes the encoder wrote. If encoding failed, the expectation
        // above has recorded it and an empty payload goes out.
        payload.resize(n ? *n : 0);
        proto::SimpleData0Packet reply;
        // 0xffff stands for a missing or undecodable reply. No test expects it as a code from the
        // service, so it cannot pass for an answer.
        if (!proto::decodeSimpleData0Packet(transact(p, id, payload), reply)) return 0xffff;
        return reply.code;
    }
    // One piece of an upload that header() has announced. The flags mark the first and the last
    // piece; a piece in between carries 0.
    static std::uint16_t chunk(Pipe& p, std::uint8_t flags, std::span<const std::uint8_t> data) {
        return code(p, proto::kBootBinaryData, proto::BinaryData0Packet{flags, {data.begin(), data.end()}},
                    proto::encodeBinaryData0Packet);
    }
    // Size and checksum matter to configurations that name an uploaded image; the others leave
    // both at 0.
    static std::uint16_t config(Pipe& p, std::uint8_t flags, std::uint64_t size = 0, std::uint32_t crc = 0) {
        return code(p, proto::kSetBootConfig, proto::BootConfig0Packet{flags, size, crc}, proto::encodeBootConfig0Packet);
    }
    // Announces the size and checksum of the whole image, and so goes out before the first chunk.
    static std::uint16_t header(Pipe& p, std::uint64_t size, std::uint32_t crc) {
        return code(p, proto::kBootBinaryHeader, proto::BinaryDataHeader0Packet{size, crc},
                    proto::encodeBinaryDataHeader0Packet);
    }

protected:
    // The order of these members matters. The paths and the socket are built from dir, so it comes
    // first; service comes last, so it is destroyed before the directories it works in.
    TempDir dir;
    std::filesystem::path runtime = dir.path() / "run";
    std::filesystem::path state = dir.path() / "state";
    std::filesystem::path logs = dir.path() / "logs";
    test::NotifyListener notifications{dir.path() / "notify"};
    test::ServiceChild service;
};

// Serial to (status, errorCode), as a status list gives them.
using StatusList = std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>;

// The map sorts by serial, so comparisons do not depend on the order in which the service lists
// its devices. An undecodable payload gives an empty map, the same as an empty list.
StatusList decodeStatuses(std::span<const std::uint8_t> payload) {
    proto::GetBootloaderStatus0Packet list;
    if (!proto::decodeGetBootloaderStatus0Packet(payload, list)) return {};
    StatusList out;
    for (std::size_t i = 0; i < list.count; ++i)
        out[proto::getText(list.statuses[i].serial).str()] = {list.statuses[i].status, list.statuses[i].errorCode};
    return out;
}

StatusList statuses(Pipe& p) { return decodeStatuses(BootModulesRunTest::transact(p, proto::kGetBootloaderStatus)); }

// Sorted, because the map is: glasses given to start() as QV0002 and then QV0001 come out as
// QV0001, QV0002.
std::vector<std::string> serialsOf(const StatusList& list) {
    std::vector<std::string> out;
    for (const auto& entry : list) out.push_back(entry.first);
    return out;
}

// Serial to device kind, as a device list gives them.
using DeviceList = std::map<std::string, std::uint8_t>;

// As with the status list, an undecodable payload reads as no devices. Tests that wait for an
// exact, non-empty list are therefore not fooled by a bad reply.
DeviceList decodeDevices(std::span<const std::uint8_t> payload) {
    proto::GetConnectedDevices0Packet list;
    if (!proto::decodeGetConnectedDevices0Packet(payload, list)) return {};
    DeviceList out;
    for (std::size_t i = 0; i < list.count; ++i) out[proto::getText(list.devices[i].id).str()] = list.devices[i].type;
    return out;
}

DeviceList devices(Pipe& p) { return decodeDevices(BootModulesRunTest::transact(p, proto::kGetConnectedDevices)); }

// Cast to the byte width of the device record's type field, so that they compare directly with
// what decodeDevices() returns.
constexpr auto kRunningKind = static_cast<std::uint8_t>(usb::DeviceKind::Hmd);
constexpr auto kBootingKind = static_cast<std::uint8_t>(usb::DeviceKind::HmdBooting);
constexpr std::uint64_t kLoadingFirmware = 0x1000;
constexpr std::uint64_t kValidatingFirmware = 0x2000;
// Compared with a status entry's errorCode, whereas the two values above are compared with its
// status.
constexpr std::uint64_t kUnsupportedUsbSpeed = 0x0000100000000004;
// A boot takes five steps of a second and more; a loaded machine slows the rest.
constexpr std::chrono::seconds kBootWait{40};

// What a listener on the broadcast pipe hears, from its connection on.
class Broadcasts {
public:
    // Members are initialized in declaration order, so the pipe is connected before the thread
    // starts reading. Broadcasts sent before the connection are not heard, so a test creates this
    // before the events it wants to see.
    Broadcasts() : pipe_(test::connectWithRetry("QuorvaneBroadcast")), thread_([this](std::stop_token s) { listen(s); }) {}

    // The values one serial took in the status or device lists heard, in
    // order, each change once; 0 while the serial is not listed.
    std::vector<std::uint64_t> statuses(const std::string& serial) {
        // An undecodable list also counts as 0 here, since decodeStatuses() returns an empty map
        // for it.
        return changes(proto::kGetBootloaderStatus, [&](std::span<const std::uint8_t> payload) -> std::uint64_t {
            auto list = decodeStatuses(payload);
            auto it = list.find(serial);
            return it == list.end() ? 0 : it->second.first;
        });
    }
    std::vector<std::uint64_t> kinds(const std::string& serial) {
        return changes(proto::kGetConnectedDevices, [&](std::span<const std::uint8_t> payload) -> std::uint64_t {
            auto list = decodeDevices(payload);
            auto it = list.find(serial);
            return it == list.end() ? 0 : it->second;
        });
    }

private:
    // Picks the messages with one id, turns each into a value and drops repeats of the value just
    // before. Lists showing 0x1000, 0x1000, 0x2000 and then no entry give {0x1000, 0x2000, 0}; a
    // value that returns later is listed again.
    template <typename F>
    std::vector<std::uint64_t> changes(std::uint16_t id, F value) {
        // Held for the whole scan, because the listening thread may append to heard_ and move its
        // elements at any moment.
        std::lock_guard lock(mutex_);
        std::vector<std::uint64_t> out;
        for (const auto& [heardId, payload] : heard_) {
            if (heardId != id) continue;
            const auto v = value(payload);
            if (out.empty() || out.back() != v) out.push_back(v);
        }
        return out;
    }
    void listen(std::stop_token stop) {
        // The connection may have failed. The thread then ends at once and the lists stay empty,
        // which the test's own expectations report.
        if (!pipe_) return;
        std::vector<std::uint8_t> buffer(16384);
        while (!stop.stop_requested()) {
            // The short wait lets the loop look at the stop token about ten times a second, so
            // destruction is not held up by a silent pipe.
            auto n = pipe_->read(buffer.data(), buffer.size(), 100ms);
            if (!n) {
                if (n.error() == utils::pipe::Error::Timeout) continue;
                // Any error but a timeout ends the listening; what was heard up to then stays
                // available.
                return;
            }
            if (*n < proto::PacketHeader::kSize) continue;
            // Taken only after the read, so a test asking for the changes never waits for the next
            // broadcast.
            std::lock_guard lock(mutex_);
            heard_.emplace_back(proto::decodeHeader(buffer.data()).requestId,
                                std::vector<std::uint8_t>(buffer.begin() + proto::PacketHeader::kSize,
                                                          buffer.begin() + static_cast<std::ptrdiff_t>(*n)));
        }
    }

    std::unique_ptr<Pipe> pipe_;
    std::mutex mutex_;
    std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> heard_;
    // Declared last and so destroyed first: the jthread requests the stop and joins while the
    // pipe, the mutex and the list it uses still exist.
    std::jthread thread_;
};

// True when every value of `expected` occurs in `seen`, in that order.
bool inOrder(const std::vector<std::uint64_t>& seen, const std::vector<std::uint64_t>& expected) {
    // Other values may lie in between: {0, 0x1000, 0x2000, 0} matches {0x1000, 0x2000, 0} at
    // positions 1, 2 and 3. A listener that connected early or late does not upset the check.
    auto at = seen.begin();
    for (auto v : expected) {
        at = std::find(at, seen.end(), v);
        if (at == seen.end()) return false;
        // Each match is used up, so an expected value that occurs twice must have been seen twice.
        ++at;
    }
    return true;
}

// A command to the simulated world the service runs on.
bool world(const std::string& command) {
    // Connects anew for each command and closes on return, which frees the control pipe; it serves
    // one connection at a time.
    auto pipe = test::connectWithRetry("QuorvaneSimWorld");
    if (!pipe) return false;
    if (!pipe->write(reinterpret_cast<const std::uint8_t*>(command.data()), command.size(), kPipeWait)) return false;
    std::uint8_t reply[16];
    auto n = pipe->read(reply, sizeof reply, kPipeWait);
    // Only the answer "ok" counts as done. A refusal, a timeout and a failed connection all return
    // false.
    return n && std::string(reinterpret_cast<const char*>(reply), *n) == "ok";
}

// The code tells whether the request was accepted, not how the boot went: a request for glasses on
// an unsupported port also gets 0 in a test below.
std::uint16_t bootRequest(Pipe& p, const std::string& serial) {
    proto::GenericSerial0Packet packet;
    proto::setText(packet.serial, serial);
    return BootModulesRunTest::code(p, proto::kBootFirmware, packet, proto::encodeGenericSerial0Packet);
}

// Moves on by one character after each match, so overlapping matches count too: "aa" occurs twice
// in "aaa".
std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST_F(BootModulesRunTest, ListsGlassesInTheirBootloaderAndTakesOneClientsUploadedImage) {
    // Bootloaders that never get done stay listed whatever their boots do.
    start("bootloader:QV0002:error,glasses:QV0009,bootloader:QV0001:error");
    auto owner = client();
    ASSERT_TRUE(owner);
    EXPECT_TRUE(core::testing::eventually([&] { return statuses(*owner).size() == 2; }));
    // The running glasses QV0009 are on the bus as well, but the status list holds only those in
    // their bootloader.
    EXPECT_THAT(serialsOf(statuses(*owner)), ElementsAre("QV0001", "QV0002"));

    // An image bigger than one message, in three chunks.
    std::vector<std::uint8_t> image(40000);
    // Mixing in the higher bits makes neighbouring blocks of 256 bytes differ: byte 0 is 0, while
    // byte 256 is 1. A plain counter would repeat, and chunks swapped by a multiple of 256 would
    // leave the image unchanged.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
    std::uint32_t crc = 0;
    // Updates crc in place, starting from 0.
    utils::crc32c(crc, image.data(), image.size());
    const std::span<const std::uint8_t> bytes(image);
    ASSERT_EQ(header(*owner, image.size(), crc), 0);
    // 16000, 16000 and 8000 bytes make up the 40000; each piece stays below the 16368 bytes of
    // payload that code() can encode.
    EXPECT_EQ(chunk(*owner, proto::BinaryData0Packet::FlagFirstPacket, bytes.subspan(0, 16000)), 0);
    EXPECT_EQ(chunk(*owner, 0, bytes.subspan(16000, 16000)), 0);
    EXPECT_EQ(chunk(*owner, proto::BinaryData0Packet::FlagLastPacket, bytes.subspan(32000)), 0);
    // The accepted configuration makes this client its owner, which the refusals below depend on.
    EXPECT_EQ(config(*owner, BootConfigFlags::UseUploadedBinary | BootConfigFlags::ManualBoot, image.size(), crc), 0);

    // Another client's upload stopped short is no image, and the configuration
    // is the owner's while it stays connected.
    auto other = client();
    ASSERT_TRUE(other);
    ASSERT_EQ(header(*other, image.size(), crc), 0);
    EXPECT_EQ(chunk(*other, proto::BinaryData0Packet::FlagFirstPacket, bytes.subspan(0, 16000)), 0);
    // The header promised 40000 bytes, but only 16000 came and no chunk was marked last. Naming
    // the shorter size does not turn them into an image, hence 7.
    EXPECT_EQ(config(*other, BootConfigFlags::UseUploadedBinary, 16000, crc), 7);
    // This asks for no image, so the only obstacle left is the owner, and the code is 15 instead
    // of 7.
    EXPECT_EQ(config(*other, 0), 15);

    // Closes the owner's connection. The service notices this in its own time, so the same request
    // is repeated until it is accepted.
    owner.reset();
    EXPECT_TRUE(core::testing::eventually([&] { return config(*other, BootConfigFlags::BootAnyway) == 0; }))
        << "the owner's departure frees the configuration";
    EXPECT_EQ(stop(), 0);
    const std::string log = readFile(logs / "service.log");
    EXPECT_THAT(log, HasSubstr("Client responsible for boot config disconnected - Returning to defaults"));
}

// Polls the log file while the service is still writing it. The long limit covers lines that
// appear only at the end of a boot.
bool logHas(const std::filesystem::path& log, const std::string& part) {
    return core::testing::eventually([&] { return readFile(log).find(part) != std::string::npos; }, kBootWait);
}

TEST_F(BootModulesRunTest, GlassesInTheirBootloaderBootOnTheirOwnWithEveryStepBroadcastAndComeBackRunning) {
    // The firmware takes a moment to start, as on real glasses: meanwhile the
    // device list shows the booting placeholder.
    start("bootloader:QV0001:wands=2:start=1500");
    Broadcasts heard;
    auto p = client();
    ASSERT_TRUE(p);
    // Compares the whole list, so it waits until the running glasses are the only entry and the
    // booting placeholder is gone.
    ASSERT_TRUE(core::testing::eventually([&] { return devices(*p) == DeviceList{{"QV0001", kRunningKind}}; }, kBootWait))
        << readFile(logs / "service.log");
    EXPECT_TRUE(statuses(*p).empty());
    // The glasses leave the list as they leave their bootloader, while the
    // step that found their image valid sends the boot request.
    EXPECT_TRUE(inOrder(heard.statuses("QV0001"), {kLoadingFirmware, kValidatingFirmware, 0}))
        << ::testing::PrintToString(heard.statuses("QV0001"));
    // The broadcasts may reach the listener after the list the client read.
    EXPECT_TRUE(core::testing::eventually(
        [&] { return inOrder(heard.kinds("QV0001"), {kBootingKind, kRunningKind}); }, kBootWait))
        << ::testing::PrintToString(heard.kinds("QV0001"));
    // This line may follow the device list that ended the wait above, so it is awaited before the
    // service is stopped.
    EXPECT_TRUE(logHas(logs / "service.log", "Connected CTL interface : QV0001"));
    EXPECT_EQ(stop(), 0);
    const std::string log = readFile(logs / "service.log");
    EXPECT_THAT(log, HasSubstr("Connected bootloader : QV0001"));
    EXPECT_THAT(log, HasSubstr("Boot succeeded : QV0001"));
    EXPECT_THAT(log, Not(HasSubstr("Failed to boot")));
}

TEST_F(BootModulesRunTest, WithAutomaticBootOffAManualRequestBootsTheClientsUploadedImage) {
    // The glasses start out running, which leaves time to upload the image and switch automatic
    // boot off before they enter their bootloader.
    start("glasses:QV0001:wands=1");
    auto owner = client();
    ASSERT_TRUE(owner);
    std::vector<std::uint8_t> image(30000);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>((i * 13) ^ (i >> 7));
    // Marks both ends of the image. The log line checked at the end shows the first and last byte
    // sent, A5 and 5A, and the 30000 bytes, which together identify this upload.
    image.front() = 0xA5;
    image.back() = 0x5A;
    std::uint32_t crc = 0;
    utils::crc32c(crc, image.data(), image.size());
    ASSERT_EQ(header(*owner, image.size(), crc), 0);
    const std::span<const std::uint8_t> bytes(image);
    ASSERT_EQ(chunk(*owner, proto::BinaryData0Packet::FlagFirstPacket, bytes.subspan(0, 15000)), 0);
    ASSERT_EQ(chunk(*owner, proto::BinaryData0Packet::FlagLastPacket, bytes.subspan(15000)), 0);
    ASSERT_EQ(config(*owner, BootConfigFlags::UseUploadedBinary | BootConfigFlags::ManualBoot, image.size(), crc), 0);

    ASSERT_TRUE(world("reboot QV0001"));
    ASSERT_TRUE(logHas(logs / "service.log", "Connected bootloader : QV0001"));
    // Neither of the loading and validating states and no error: the glasses are listed but wait
    // for a request.
    EXPECT_EQ(statuses(*owner), (StatusList{{"QV0001", {1, 0}}}));
    // Spelled in other letters, the request names the same glasses.
    EXPECT_EQ(bootRequest(*owner, "qv0001"), 0);
    ASSERT_TRUE(core::testing::eventually([&] { return devices(*owner) == DeviceList{{"QV0001", kRunningKind}}; },
                                          kBootWait))
        << readFile(logs / "service.log");
    EXPECT_TRUE(logHas(logs / "service.log", "Firmware overridden by client, skipping version match check"));
    EXPECT_EQ(stop(), 0);

    const std::string log = readFile(logs / "service.log");
    // Positions in the log stand for the order in time: connected, then the manual request, then
    // the successful boot.
    const auto connected = log.find("Connected bootloader : QV0001");
    const auto manual = log.find("Performing manual boot : QV0001");
    const auto booted = log.find("Boot succeeded : QV0001");
    ASSERT_NE(manual, std::string::npos) << log;
    EXPECT_LT(connected, manual);
    EXPECT_LT(manual, booted) << "no boot before the request";
    // Also guards the comparison above: a missing line would give npos, the largest value, and
    // would pass as "later".
    EXPECT_EQ(countOf(log, "Boot succeeded"), 1u);
    EXPECT_THAT(log, HasSubstr("Using binary-override firmware to boot device"));
    EXPECT_THAT(log, HasSubstr("QV Bootloader : Sent 30000 bytes [A5 ... 5A]"));
}

TEST_F(BootModulesRunTest, GlassesOnAnUnsupportedUsbPortWaitUntilBootAnywayAndAManualRequest) {
    start("bootloader:QV0001:slow");
    auto p = client();
    ASSERT_TRUE(p);
    // The refusal shows in the error code, with the status at 0.
    const StatusList refused{{"QV0001", {0, kUnsupportedUsbSpeed}}};
    ASSERT_TRUE(core::testing::eventually([&] { return statuses(*p) == refused; }, kBootWait));
    // A new configuration alone boots nothing, and a manual request without
    // BootAnyway is refused again.
    EXPECT_EQ(config(*p, 0), 0);
    EXPECT_EQ(bootRequest(*p, "QV0001"), 0);
    ASSERT_TRUE(logHas(logs / "service.log", "Performing manual boot : QV0001"));
    // The status is the same before and after the second refusal, so only the log can show that it
    // happened: one line from plugging in, one from the manual request.
    ASSERT_TRUE(core::testing::eventually([&] {
        return countOf(readFile(logs / "service.log"), "QV Bootloader : Unsupported USB Speed") == 2;
    }, kBootWait));
    EXPECT_EQ(statuses(*p), refused);

    // Lifts the refusal but starts nothing; the request on the next line does that.
    EXPECT_EQ(config(*p, BootConfigFlags::BootAnyway), 0);
    EXPECT_EQ(bootRequest(*p, "QV0001"), 0);
    ASSERT_TRUE(core::testing::eventually([&] { return devices(*p) == DeviceList{{"QV0001", kRunningKind}}; },
                                          kBootWait))
        << readFile(logs / "service.log");
    EXPECT_EQ(stop(), 0);
    const std::string log = readFile(logs / "service.log");
    EXPECT_THAT(log, HasSubstr("Bypassing for send firmware"));
    EXPECT_THAT(log, HasSubstr("Boot succeeded : QV0001"));
    EXPECT_THAT(log, Not(HasSubstr("Failed to boot"))) << "a refused speed is no boot failure";
}

TEST_F(BootModulesRunTest, GlassesUnpluggedInTheMiddleOfABootBootAgainWhenPluggedBackIn) {
    start("bootloader:QV0001:wands=1");
    auto p = client();
    ASSERT_TRUE(p);
    ASSERT_TRUE(core::testing::eventually([&] {
        auto list = statuses(*p);
        // The count() check comes first because operator[] would add an entry for a serial that is
        // not listed.
        return list.count("QV0001") && list["QV0001"].first == kLoadingFirmware;
    }, kBootWait));
    // The wait above ended in the loading state, so the glasses leave the bus with their boot
    // unfinished.
    ASSERT_TRUE(world("unplug QV0001"));
    ASSERT_TRUE(world("replug QV0001"));
    ASSERT_TRUE(core::testing::eventually([&] { return devices(*p) == DeviceList{{"QV0001", kRunningKind}}; },
                                          kBootWait))
        << readFile(logs / "service.log");
    EXPECT_EQ(stop(), 0);
    const std::string log = readFile(logs / "service.log");
    // One connection before the unplugging and one after it.
    EXPECT_EQ(countOf(log, "Connected bootloader : QV0001"), 2u) << log;
    EXPECT_EQ(countOf(log, "QV Bootloader : Sent"), 2u) << "the replugged glasses get the whole image again";
    EXPECT_THAT(log, HasSubstr("Boot succeeded : QV0001"));
}

TEST_F(BootModulesRunTest, StopsPromptlyWhileABootIsUnderWay) {
    // Reports Error for ever: the boot would never end by itself.
    start("bootloader:QV0001:error");
    // Makes sure the signal arrives while the boot is being attempted, not before it has begun.
    ASSERT_TRUE(logHas(logs / "service.log", "QV Bootloader : Error"));
    EXPECT_EQ(stop(), 0);
}

bool listsBootRoms(Pipe& p) {
    proto::GetConnectedDevices0Packet list;
    // An undecodable reply counts as still listing boot ROMs. The caller waits for false, so a bad
    // reply makes it ask again instead of passing.
    if (!proto::decodeGetConnectedDevices0Packet(BootModulesRunTest::transact(p, proto::kGetConnectedDevices), list))
        return true;
    for (std::size_t i = 0; i < list.count; ++i)
        if (list.devices[i].type == static_cast<std::uint8_t>(usb::DeviceKind::MovidiusBootloader)) return true;
    return false;
}

TEST_F(BootModulesRunTest, BootRomsPluggedInAtStartAllTakeTheirImageAndLeave) {
    // Two boot ROMs with running glasses between them; boot ROMs are given without a serial.
    start("movidius,glasses:QV0003,movidius");
    auto pipe = client();
    ASSERT_TRUE(pipe);
    EXPECT_TRUE(core::testing::eventually([&] { return !listsBootRoms(*pipe); }));
    EXPECT_EQ(stop(), 0);
    // A boot ROM gone from the list does not prove that its image went through, so the log is
    // checked for failures too.
    EXPECT_THAT(readFile(logs / "service.log"), Not(HasSubstr("Failed to push movidius firmware")));
}

// ---- HMD interface ----

proto::HmdLockRequest0Packet hmdLockRequest(const std::string& serial, const std::string& name,
                                            std::int64_t processId = ::getpid()) {
    // The process id defaults to this process, which is the real client; one test passes another
    // id to see the request refused.
    proto::HmdLockRequest0Packet r;
    proto::setText(r.serial, serial);
    r.processId = static_cast<std::uint64_t>(processId);
    proto::setText(r.name, name);
    proto::setText(r.sdkVersion, "4.1.0");
    return r;
}

// A lock request's reply and the descriptor that came with it, if any.
struct LockReply {
    // Stays at 0xffff when no decodable reply comes, which sets a dropped connection apart from a
    // refusal with a code.
    std::uint16_t status = 0xffff;
    std::string serial;
    // Owns the descriptor and closes it when the reply goes out of scope.
    core::UniqueFd handle;
};

LockReply lockHmd(Pipe& p, const proto::HmdLockRequest0Packet& request) {
    std::vector<std::uint8_t> payload(proto::kWireSize<proto::HmdLockRequest0Packet>);
    EXPECT_TRUE(proto::encodeHmdLockRequest0Packet(payload, request));
    const auto out = proto::requestMessage(proto::kLockHmdInterface, payload);
    EXPECT_TRUE(p.write(out.data(), out.size(), kPipeWait));
    std::vector<std::uint8_t> buffer(4096);
    // The descriptor travels beside the bytes of the message, so a plain read() would not hand it
    // over.
    auto received = p.readWithHandles(buffer.data(), buffer.size(), kPipeWait);
    LockReply reply;
    proto::HmdLockResult0Packet result;
    if (!received || received->size < proto::PacketHeader::kSize ||
        !proto::decodeRecord(std::span(buffer).subspan(proto::PacketHeader::kSize,
                                                       received->size - proto::PacketHeader::kSize),
                             result)) {
        return reply;
    }
    reply.status = result.status;
    reply.serial = proto::getText(result.serial).str();
    // A reply that brings no descriptor, such as a refusal, leaves the handle empty.
    if (!received->handles.empty()) reply.handle = std::move(received->handles.front());
    return reply;
}

// The holder's name as the lock query tells it; "" for the error reply
// "device not found".
std::string hmdHolder(Pipe& p, const std::string& serial) {
    // Failures come back as texts of their own, "no reply" and "undecodable", so they cannot be
    // mistaken for "", which means that nobody holds the lock.
    proto::GenericSerial0Packet packet;
    proto::setText(packet.serial, serial);
    std::vector<std::uint8_t> payload(proto::kWireSize<proto::GenericSerial0Packet>);
    EXPECT_TRUE(proto::encodeGenericSerial0Packet(payload, packet));
    const auto out = proto::requestMessage(proto::kQueryHmdLock, payload);
    EXPECT_TRUE(p.write(out.data(), out.size(), kPipeWait));
    std::vector<std::uint8_t> buffer(4096);
    auto n = p.read(buffer.data(), buffer.size(), kPipeWait);
    if (!n) return "no reply";
    // An error reply has a fixed size, which is checked before its code is decoded.
    if (*n == proto::kErrorReplySize &&
        proto::decodeErrorReplyCode(buffer.data()) == static_cast<std::uint64_t>(proto::ErrorReplyCode::DeviceNotFound))
        return "";
    proto::HmdLockRequest0Packet holder;
    if (!proto::decodeHmdLockRequest0Packet(std::span(buffer).subspan(proto::PacketHeader::kSize, *n - 16), holder))
        return "undecodable";
    return proto::getText(holder.name).str();
}

// What a client can ask of the glasses through the descriptor: a device node
// reads the device descriptor first.
bool readsGlassesDescriptor(int fd) {
    std::uint8_t bytes[18] = {};
    // Reads at offset 0 without moving the file position, so the check can be repeated on the same
    // descriptor.
    if (::pread(fd, bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return false;
    // A USB device descriptor is 18 bytes long and of type 1, with vendor and product id in
    // little-endian order from byte 8: A3 D7 is 0xD7A3 and 00 92 is 0x9200.
    return bytes[0] == 18 && bytes[1] == 1 && bytes[8] == 0xA3 && bytes[9] == 0xD7 && bytes[10] == 0x00 &&
           bytes[11] == 0x92;
}

TEST_F(BootModulesRunTest, AClientLocksTheHmdInterfaceOfRunningGlassesAndReceivesTheirDescriptor) {
    start("glasses:QV000001");
    const auto log = [&] { return readFile(logs / "service.log"); };
    const auto logCount = [&](const std::string& line) {
        const std::string text = log();
        std::size_t n = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    };
    // Counts from the start of the service, so the number goes up through the test: 1 at the
    // start, 2 after the refused client, 3 after the holder leaves, 4 after the replugging.
    const auto opened = [&](std::size_t times) {
        return core::testing::eventually([&] { return logCount("Connected HMD interface : QV000001") >= times; }, 30s);
    };
    ASSERT_TRUE(opened(1)) << log();

    // A request naming a process other than the client's own gets nothing:
    // the connection ends, and with it the lock it was granted.
    {
        auto impostor = client();
        ASSERT_TRUE(impostor);
        // The parent process exists but is not the one at the other end of the pipe.
        const LockReply refused = lockHmd(*impostor, hmdLockRequest("QV000001", "impostor", ::getppid()));
        EXPECT_FALSE(refused.handle);
        EXPECT_EQ(refused.status, 0xffff) << "no reply";
    }
    ASSERT_TRUE(opened(2)) << "the interface is back after the refused hand-over\n" << log();

    auto holder = client();
    auto other = client();
    ASSERT_TRUE(holder && other);
    {
        // The descriptor is closed at the end of this block, yet the query after it still names
        // the holder: the lock lasts as long as the connection, not the descriptor.
        LockReply granted = lockHmd(*holder, hmdLockRequest("QV000001", "holder"));
        EXPECT_EQ(granted.status, 0);
        EXPECT_EQ(granted.serial, "QV000001");
        ASSERT_TRUE(granted.handle);
        EXPECT_TRUE(readsGlassesDescriptor(granted.handle.get()));
    }
    EXPECT_EQ(hmdHolder(*other, "QV000001"), "holder");
    EXPECT_EQ(lockHmd(*other, hmdLockRequest("QV000001", "other")).status, 13) << "a reservation while it is lent";
    // The waiting client leaves before the holder does, and its reservation must be gone first;
    // otherwise the freed interface would be due to it.
    other.reset();
    ASSERT_TRUE(core::testing::eventually(
        [&] { return logCount("Cancelling HMD reservation for disconnected client [QV000001]") == 1; }, 30s));

    holder.reset();
    ASSERT_TRUE(opened(3)) << "the holder's departure frees the interface\n" << log();
    EXPECT_THAT(log(), HasSubstr("Unlocking HMD for disconnected client [QV000001]"));
    auto asker = client();
    ASSERT_TRUE(asker);
    EXPECT_EQ(hmdHolder(*asker, "QV000001"), "");

    // Locked glasses that leave the bus leave their holder the first right to them.
    auto second = client();
    ASSERT_TRUE(second);
    // The temporary reply closes its descriptor at the end of this statement; the lock stays with
    // the connection of "second".
    ASSERT_TRUE(lockHmd(*second, hmdLockRequest("QV000001", "second")).handle);
    ASSERT_TRUE(world("unplug QV000001"));
    ASSERT_TRUE(core::testing::eventually([&] { return logCount("Dropped HMD interface : QV000001") >= 1; }, 30s));
    EXPECT_EQ(hmdHolder(*asker, "QV000001"), "") << "a reservation is no holder";
    // 3, not the 13 of a client that gets a reservation: the glasses are kept for "second", and it
    // still is 3 once they are back.
    EXPECT_EQ(lockHmd(*asker, hmdLockRequest("QV000001", "asker")).status, 3);
    ASSERT_TRUE(world("replug QV000001"));
    ASSERT_TRUE(opened(4)) << log();
    EXPECT_EQ(lockHmd(*asker, hmdLockRequest("QV000001", "asker")).status, 3);
    // The first right belongs to the connection that held the lock, so "second" has to ask again
    // on the same pipe to receive a new descriptor.
    LockReply back = lockHmd(*second, hmdLockRequest("QV000001", "second"));
    EXPECT_EQ(back.status, 0);
    ASSERT_TRUE(back.handle);
    EXPECT_TRUE(readsGlassesDescriptor(back.handle.get()));
    EXPECT_EQ(stop(), 0);
}

}  // namespace
}  // namespace host::service
