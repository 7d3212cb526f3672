// The bootloader and Movidius modules in the real service on simulated
// devices, with this test process as the clients.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>
#include <string>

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

constexpr std::chrono::milliseconds kWait{3000};


class BootModulesRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& d : {runtime, state, logs}) std::filesystem::create_directories(d);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        core::paths::setRuntimeDir(runtime);
        ASSERT_TRUE(notifications.bound());
    }
    void TearDown() override { core::paths::setRuntimeDir({}); }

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
        ASSERT_THAT(notifications.until("READY=1\nSTATUS=Running", 10s), Contains("READY=1\nSTATUS=Running"))
            << readFile(logs / "service.log");
    }
    std::optional<int> stop() {
        EXPECT_TRUE(service.signal(SIGTERM));
        (void)notifications.until("STATUS=Stopped", 10s);
        return service.waitExit(10s);
    }

public:
    static std::unique_ptr<Pipe> client() {
        auto pipe = test::connectWithRetry("QuorvaneUnicast");
        EXPECT_TRUE(pipe);
        return pipe;
    }
    // The payload of the reply to one request.
    static std::vector<std::uint8_t> transact(Pipe& p, std::uint16_t id, std::span<const std::uint8_t> payload = {}) {
        std::vector<std::uint8_t> message(proto::PacketHeader::kSize);
        proto::encodeHeader({proto::kProtocolVersion, 0, 0, id}, message.data());
        message.insert(message.end(), payload.begin(), payload.end());
        EXPECT_TRUE(p.write(message.data(), message.size(), kWait));
        std::vector<std::uint8_t> buffer(16384);
        auto n = p.read(buffer.data(), buffer.size(), kWait);
        if (!n || *n < proto::PacketHeader::kSize) return {};
        EXPECT_EQ(proto::decodeHeader(buffer.data()).requestId, id);
        return {buffer.begin() + proto::PacketHeader::kSize, buffer.begin() + static_cast<std::ptrdiff_t>(*n)};
    }
    template <typename Record>
    static std::uint16_t code(Pipe& p, std::uint16_t id, const Record& record,
                              core::Result<std::uint64_t> (*encode)(proto::Area, const Record&)) {
        std::vector<std::uint8_t> payload(16368);
        auto n = encode(payload, record);
        EXPECT_TRUE(n);
        payload.resize(n ? *n : 0);
        proto::SimpleData0Packet reply;
        if (!proto::decodeSimpleData0Packet(transact(p, id, payload), reply)) return 0xffff;
        return reply.code;
    }
    static std::uint16_t chunk(Pipe& p, std::uint8_t flags, std::span<const std::uint8_t> data) {
        return code(p, proto::kBootBinaryData, proto::BinaryData0Packet{flags, {data.begin(), data.end()}},
                    proto::encodeBinaryData0Packet);
    }
    static std::uint16_t config(Pipe& p, std::uint8_t flags, std::uint64_t size = 0, std::uint32_t crc = 0) {
        return code(p, proto::kSetBootConfig, proto::BootConfig0Packet{flags, size, crc}, proto::encodeBootConfig0Packet);
    }
    static std::uint16_t header(Pipe& p, std::uint64_t size, std::uint32_t crc) {
        return code(p, proto::kBootBinaryHeader, proto::BinaryDataHeader0Packet{size, crc},
                    proto::encodeBinaryDataHeader0Packet);
    }

protected:
    TempDir dir;
    std::filesystem::path runtime = dir.path() / "run";
    std::filesystem::path state = dir.path() / "state";
    std::filesystem::path logs = dir.path() / "logs";
    test::NotifyListener notifications{dir.path() / "notify"};
    test::ServiceChild service;
};

std::vector<std::pair<std::string, std::uint64_t>> statuses(Pipe& p) {
    proto::GetBootloaderStatus0Packet list;
    if (!proto::decodeGetBootloaderStatus0Packet(BootModulesRunTest::transact(p, proto::kGetBootloaderStatus), list))
        return {};
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (std::size_t i = 0; i < list.count; ++i)
        out.emplace_back(proto::getText(list.statuses[i].serial).str(), list.statuses[i].status);
    return out;
}

TEST_F(BootModulesRunTest, ListsGlassesInTheirBootloaderAndTakesOneClientsUploadedImage) {
    start("bootloader:QV0002,glasses:QV0009,bootloader:QV0001");
    auto owner = client();
    ASSERT_TRUE(owner);
    using Status = std::pair<std::string, std::uint64_t>;
    EXPECT_TRUE(core::testing::eventually([&] { return statuses(*owner).size() == 2; }));
    EXPECT_THAT(statuses(*owner), ElementsAre(Status{"QV0001", 1}, Status{"QV0002", 1}));

    // An image bigger than one message, in three chunks.
    std::vector<std::uint8_t> image(40000);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
    std::uint32_t crc = 0;
    utils::crc32c(crc, image.data(), image.size());
    const std::span<const std::uint8_t> bytes(image);
    ASSERT_EQ(header(*owner, image.size(), crc), 0);
    EXPECT_EQ(chunk(*owner, proto::BinaryData0Packet::FlagFirstPacket, bytes.subspan(0, 16000)), 0);
    EXPECT_EQ(chunk(*owner, 0, bytes.subspan(16000, 16000)), 0);
    EXPECT_EQ(chunk(*owner, proto::BinaryData0Packet::FlagLastPacket, bytes.subspan(32000)), 0);
    EXPECT_EQ(config(*owner, BootConfigFlags::UseUploadedBinary | BootConfigFlags::ManualBoot, image.size(), crc), 0);

    // Another client's upload stopped short is no image, and the configuration
    // is the owner's while it stays connected.
    auto other = client();
    ASSERT_TRUE(other);
    ASSERT_EQ(header(*other, image.size(), crc), 0);
    EXPECT_EQ(chunk(*other, proto::BinaryData0Packet::FlagFirstPacket, bytes.subspan(0, 16000)), 0);
    EXPECT_EQ(config(*other, BootConfigFlags::UseUploadedBinary, 16000, crc), 7);
    EXPECT_EQ(config(*other, 0), 15);

    owner.reset();
    EXPECT_TRUE(core::testing::eventually([&] { return config(*other, BootConfigFlags::BootAnyway) == 0; }))
        << "the owner's departure frees the configuration";
    EXPECT_EQ(stop(), 0);
    const std::string log = readFile(logs / "service.log");
    EXPECT_THAT(log, HasSubstr("Client responsible for boot config disconnected - Returning to defaults"));
}

bool listsBootRoms(Pipe& p) {
    proto::GetConnectedDevices0Packet list;
    if (!proto::decodeGetConnectedDevices0Packet(BootModulesRunTest::transact(p, proto::kGetConnectedDevices), list))
        return true;
    for (std::size_t i = 0; i < list.count; ++i)
        if (list.devices[i].type == static_cast<std::uint8_t>(usb::DeviceKind::MovidiusBootloader)) return true;
    return false;
}

TEST_F(BootModulesRunTest, BootRomsPluggedInAtStartAllTakeTheirImageAndLeave) {
    start("movidius,glasses:QV0003,movidius");
    auto pipe = client();
    ASSERT_TRUE(pipe);
    EXPECT_TRUE(core::testing::eventually([&] { return !listsBootRoms(*pipe); }));
    EXPECT_EQ(stop(), 0);
    EXPECT_THAT(readFile(logs / "service.log"), Not(HasSubstr("Failed to push movidius firmware")));
}

}  // namespace
}  // namespace host::service
