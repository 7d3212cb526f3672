/*
 * Tests a bootloader service module through its public entry points: client requests as encoded
 * packets, device events, client disconnects and broadcasts. The first fixture gives the module no
 * USB transport or storage and checks reply codes, the status list and who owns the boot
 * configuration. The second adds a simulated bus and a fake clock, so that the module's worker
 * thread really boots simulated devices; tests there poll with eventually because results appear
 * on that thread. In both, an upload goes header first, then chunks, and a later configuration
 * request must name its size and CRC to use it. Module state lives as long as the fixture object,
 * so each test starts from defaults.
 */
#include "host/service/bootloader/bootloader_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/eventually.h"
#include "hmd/firmware/images.h"
#include "host/proto/request_ids.h"
#include "host/service/error.h"
#include "logg/log_capture.h"
#include "utils/crc32c.h"
#include "utils/persistent_storage/memory_registry.h"
#include "utils/persistent_storage/persistent_storage.h"
#include "sim/usb/bus.h"
#include "sim/usb/devices.h"
#include "utils/usb/device_id/device_id.h"

namespace host::service {
namespace {

namespace storage = utils::persistent_storage;
using proto::BootConfigFlags;
using proto::ServiceErrorCodes;
using FirmwareSource = BootloaderModule::FirmwareSource;

usb::UsbDeviceId device(usb::DeviceKind kind, std::string serial) {
    usb::UsbDeviceId id;
    id.serial = std::move(serial);
    id.kind = kind;
    return id;
}

// Two clients that compare unequal. The configuration records its owner as a ClientInfo, so
// ownership checks depend on these staying distinct.
const ClientInfo kFirst{1, true, 100};
const ClientInfo kSecond{2, true, 200};

// Byte i is (7i + 3) mod 256, giving 3, 10, 17 and so on. As 7 is odd the pattern repeats after
// exactly 256 bytes, so data shifted by any other amount no longer matches. With 5000 bytes the
// two halves differ, since 2500 is not a multiple of 256; with 4096 bytes they are identical.
std::vector<std::uint8_t> image(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

// The checksum starts from 0 and comes back through the first argument, which crc32c updates in
// place.
std::uint32_t crcOf(const std::vector<std::uint8_t>& bytes) {
    std::uint32_t crc = 0;
    utils::crc32c(crc, bytes.data(), bytes.size());
    return crc;
}

// Fixture for requests and events answered on the calling thread. The context leaves out storage
// and the USB transport, and the module gets a null override listener, so nothing here can boot a
// device.
class BootloaderModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ModuleContext c;
        c.requestBroadcast = [this] { ++broadcasts; };
        c.setLifecycleManager = [this](std::shared_ptr<LifecycleManager> m) { lifecycle = std::move(m); };
        ASSERT_TRUE(module->init(c));
    }
    // The result of terminate is dropped on purpose: TerminateStopsTheWorkerOnce has already
    // stopped the module by now, and a second terminate reports an error.
    void TearDown() override {
        lifecycle.reset();
        (void)module->terminate();
    }

    // Sends one request and returns the reply bytes. Without a result pointer a failed request
    // fails the test; with one, the caller judges the outcome itself and gets an empty reply on
    // failure.
    std::vector<std::uint8_t> call(const ClientInfo& client, std::uint16_t id, std::vector<std::uint8_t> payload = {},
                                   core::Result<>* result = nullptr) {
        std::vector<std::uint8_t> bytes(16368);
        // Goes in as the capacity of the buffer and comes back as the size of the reply, because
        // OutBuffer refers to this variable. The resize below depends on that.
        std::uint32_t length = static_cast<std::uint32_t>(bytes.size());
        OutBuffer out{bytes.data(), length};
        auto r = module->handleRequest(client, proto::kProtocolVersion, 0, id,
                                       {payload.data(), static_cast<std::uint32_t>(payload.size())}, out);
        if (result) *result = r;
        EXPECT_TRUE(r || result) << r.error().message();
        bytes.resize(r ? length : 0);
        return bytes;
    }
    // For requests answered by a bare code. The tests treat 0 as accepted and anything else as the
    // reason for refusal.
    std::uint16_t code(const ClientInfo& client, std::uint16_t id, std::vector<std::uint8_t> payload) {
        const auto reply = call(client, id, std::move(payload));
        proto::SimpleData0Packet packet;
        EXPECT_TRUE(proto::decodeSimpleData0Packet(reply, packet));
        return packet.code;
    }

    // Record is deduced from both the value and the encoder, so a mismatched pair does not
    // compile. The encoder returns the number of bytes it wrote, and the buffer is cut to that; a
    // failed encoding fails the test and yields an empty payload.
    template <typename Record>
    static std::vector<std::uint8_t> encoded(const Record& record, core::Result<std::uint64_t> (*encode)(proto::Area, const Record&)) {
        std::vector<std::uint8_t> bytes(16368);
        auto n = encode(bytes, record);
        EXPECT_TRUE(n);
        bytes.resize(n ? *n : 0);
        return bytes;
    }
    // Announces an upload. Size and CRC are whatever the caller claims, which lets tests announce
    // values that the data will not meet.
    std::uint16_t header(const ClientInfo& client, std::uint64_t size, std::uint32_t crc) {
        return code(client, proto::kBootBinaryHeader,
                    encoded(proto::BinaryDataHeader0Packet{size, crc}, proto::encodeBinaryDataHeader0Packet));
    }
    std::uint16_t chunk(const ClientInfo& client, std::uint8_t flags, std::vector<std::uint8_t> data) {
        return code(client, proto::kBootBinaryData,
                    encoded(proto::BinaryData0Packet{flags, std::move(data)}, proto::encodeBinaryData0Packet));
    }
    // Size and CRC matter when the flags ask for the uploaded binary. The trailing 7, 8, 9 go out
    // with each request so that an API override can be recognised later: the 9 comes back as
    // overridePatch.
    std::uint16_t config(const ClientInfo& client, std::uint8_t flags, std::uint64_t size = 0, std::uint32_t crc = 0) {
        return code(client, proto::kSetBootConfig,
                    encoded(proto::BootConfig0Packet{flags, size, crc, 7, 8, 9}, proto::encodeBootConfig0Packet));
    }
    // The whole image in two chunks; returns the second chunk's code.
    std::uint16_t upload(const ClientInfo& client, const std::vector<std::uint8_t>& bytes) {
        // EXPECT rather than ASSERT, because gtest allows ASSERT only in functions returning void.
        // A failed step is therefore reported, but the remaining chunks are still sent.
        EXPECT_EQ(header(client, bytes.size(), crcOf(bytes)), 0);
        const auto half = static_cast<std::ptrdiff_t>(bytes.size() / 2);
        EXPECT_EQ(chunk(client, proto::BinaryData0Packet::FlagFirstPacket, {bytes.begin(), bytes.begin() + half}), 0);
        return chunk(client, proto::BinaryData0Packet::FlagLastPacket, {bytes.begin() + half, bytes.end()});
    }

    proto::GetBootloaderStatus0Packet statusList() {
        const auto reply = call(kFirst, proto::kGetBootloaderStatus);
        proto::GetBootloaderStatus0Packet packet;
        EXPECT_TRUE(proto::decodeGetBootloaderStatus0Packet(reply, packet));
        return packet;
    }
    // Keeps the order of the packet, so that ElementsAre on the result also checks the sorting.
    // Entries past count are not read.
    static std::vector<std::string> serials(const proto::GetBootloaderStatus0Packet& p) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < p.count; ++i) out.push_back(proto::getText(p.statuses[i].serial).str());
        return out;
    }

    std::shared_ptr<BootloaderModule> module = makeBootloaderModule(nullptr);
    std::shared_ptr<LifecycleManager> lifecycle;
    int broadcasts = 0;
};

// Five bootloaders arrive out of order while the list holds four. The fifth is hidden, not
// forgotten: QV5 appears once smaller serials leave.
TEST_F(BootloaderModuleTest, StatusListFollowsBootloaderDevicesAndKeepsTheFourSmallestSerials) {
    logg::testing::LogCapture log;
    for (const char* s : {"QV5", "QV3", "QV1", "QV4", "QV2"}) {
        module->onDeviceEvent(device(usb::DeviceKind::HmdBootloader, s), DeviceEvent::Arrival);
    }
    // Other kinds are not the module's to list.
    module->onDeviceEvent(device(usb::DeviceKind::Hmd, "QV9"), DeviceEvent::Arrival);
    module->onDeviceEvent(device(usb::DeviceKind::MovidiusBootloader, ""), DeviceEvent::Arrival);
    // Seven arrivals were reported, but the two of other kinds ask for no broadcast.
    EXPECT_EQ(broadcasts, 5);

    auto list = statusList();
    EXPECT_THAT(serials(list), ::testing::ElementsAre("QV1", "QV2", "QV3", "QV4"));
    for (std::size_t i = 0; i < list.count; ++i) {
        // Status 1 with error 0 is what a bootloader shows before any boot, the same pair that the
        // pause tests below expect of glasses left waiting.
        EXPECT_EQ(list.statuses[i].status, 1u);
        EXPECT_EQ(list.statuses[i].errorCode, 0u);
    }
    EXPECT_EQ(log.count("More than 4 (5) bootloaders present - status output truncated"), 1u);

    // The broadcast carries the same list under the same ID, and warns again.
    std::vector<std::uint8_t> bytes(16368);
    std::uint32_t length = static_cast<std::uint32_t>(bytes.size());
    OutBuffer out{bytes.data(), length};
    auto id = module->getBroadcast(out);
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, proto::kGetBootloaderStatus);
    bytes.resize(length);
    EXPECT_EQ(bytes, call(kFirst, proto::kGetBootloaderStatus));
    // One warning for each list built while five devices are present: statusList, getBroadcast and
    // the call just above make three.
    EXPECT_EQ(log.count("status output truncated"), 3u);

    module->onDeviceEvent(device(usb::DeviceKind::HmdBootloader, "QV1"), DeviceEvent::Removal);
    module->onDeviceEvent(device(usb::DeviceKind::HmdBootloader, "QV3"), DeviceEvent::Removal);
    // Each removal asks for a broadcast too, so 5 becomes 7. Three devices remain, the list fits
    // again, and QV5 moves into view.
    EXPECT_EQ(broadcasts, 7);
    EXPECT_THAT(serials(statusList()), ::testing::ElementsAre("QV2", "QV4", "QV5"));
}

// Without a transport the module must still answer boot requests and queries of its lifecycle
// manager, rather than fail or wait.
TEST_F(BootloaderModuleTest, ManualBootIsAnsweredAndBootWindowsAreClosedWithoutABoot) {
    auto reply = call(kFirst, proto::kBootFirmware,
                      encoded(proto::GenericSerial0Packet{}, proto::encodeGenericSerial0Packet));
    EXPECT_EQ(reply, (std::vector<std::uint8_t>{0, 0}));

    core::Result<> result;
    // Three bytes cannot be decoded as the request. This comes back as an error from handleRequest
    // and not as a reply code, hence the result pointer that stops call from failing the test.
    call(kFirst, proto::kBootFirmware, {1, 2, 3}, &result);
    EXPECT_FALSE(result) << "a short payload ends the connection";

    ASSERT_TRUE(lifecycle);
    EXPECT_TRUE(lifecycle->ensureCompatible("anything", "1.2.3"));
    // No boot has opened a window for QV1, so the query fails with DeviceNotFound.
    auto booting = lifecycle->checkBootStatus("QV1");
    ASSERT_FALSE(booting);
    EXPECT_TRUE(is(booting.error(), Error::DeviceNotFound));
}

// Lookups ignore letter case and nothing else: the last serial differs in one letter and must
// miss.
TEST(SerialSetTest, ManualRequestsNameGlassesInAnyLetterCase) {
    SerialSet requests{"qv00ab"};
    EXPECT_TRUE(requests.count("QV00AB"));
    EXPECT_TRUE(requests.count("qV00aB"));
    EXPECT_FALSE(requests.count("QV00AC"));
}

// Follows one configuration through its life: installed by its owner, defended against a second
// client, replaced by the owner, and dropped when the owner disconnects.
TEST_F(BootloaderModuleTest, AWholeUploadBecomesTheOwnersBinaryOverride) {
    const auto bytes = image(5000);
    ASSERT_EQ(upload(kFirst, bytes), 0);
    EXPECT_EQ(config(kFirst, BootConfigFlags::UseUploadedBinary | BootConfigFlags::ManualBoot | BootConfigFlags::BootAnyway,
                     bytes.size(), crcOf(bytes)),
              0);
    auto installed = module->bootConfig();
    EXPECT_EQ(installed->owner, kFirst);
    EXPECT_EQ(installed->firmwareSource, FirmwareSource::BinaryOverride);
    EXPECT_EQ(installed->manualBoot, 1u);
    // BootAnyway in the request is stored as speedErrorOverride.
    EXPECT_EQ(installed->speedErrorOverride, 1u);
    EXPECT_EQ(installed->transfer.buffer, bytes);

    // Someone else's configuration waits for the owner to leave, and loses its upload.
    ASSERT_EQ(upload(kSecond, bytes), 0);
    // Code 15 means that another client owns the configuration. The refusal still uses up the
    // upload, so the identical request after it gets 11, for no upload, instead of 15 again.
    EXPECT_EQ(config(kSecond, BootConfigFlags::UseUploadedBinary, bytes.size(), crcOf(bytes)), 15);
    EXPECT_EQ(config(kSecond, BootConfigFlags::UseUploadedBinary, bytes.size(), crcOf(bytes)), 11);
    // A request without flags needs no upload. kFirst remains the owner afterwards, which is why
    // its disconnect below still restores the defaults.
    EXPECT_EQ(config(kFirst, 0), 0) << "the owner replaces its own";

    logg::testing::LogCapture log;
    module->onClientEvent(kFirst, ClientEvent::Disconnected);
    EXPECT_TRUE(log.contains("Client responsible for boot config disconnected - Returning to defaults"));
    installed = module->bootConfig();
    EXPECT_FALSE(installed->owner.valid);
    EXPECT_EQ(installed->firmwareSource, FirmwareSource::BuiltIn);
    EXPECT_EQ(installed->manualBoot, 0u);
    // With the owner gone the answer is no longer 15. The uploaded-binary flag is still checked
    // when ApiOverride is set as well, so the lost upload refuses the whole request.
    EXPECT_EQ(config(kSecond, BootConfigFlags::ApiOverride | BootConfigFlags::UseUploadedBinary), 11)
        << "its upload went with the refused request";
    EXPECT_EQ(config(kSecond, BootConfigFlags::ApiOverride), 0);
    EXPECT_EQ(module->bootConfig()->firmwareSource, FirmwareSource::ApiOverride);
    EXPECT_EQ(module->bootConfig()->overridePatch, 9u);
}

// Every configuration request below takes the upload it names; none of them
// installs anything.
TEST_F(BootloaderModuleTest, OnlyACompleteUploadOfTheNamedSizeAndCrcIsInstalled) {
    const auto bytes = image(4096);
    const auto crc = crcOf(bytes);
    const std::vector<std::uint8_t> firstHalf(bytes.begin(), bytes.begin() + 2048);
    // The send step leaves the upload in some state, then size and crc are what the configuration
    // request names, and expected is the code of its first attempt.
    struct Case {
        const char* name;
        std::function<void()> send;
        std::uint64_t size;
        std::uint32_t crc;
        std::uint16_t expected;
    };
    // Code 7 covers a wrong size and any upload that is not complete, 8 a CRC that differs from
    // the upload's, and 11 no upload at all. A refused header gives 7 and not 11, so it does leave
    // an upload behind, one that cannot be used.
    const Case cases[] = {
        {"size one byte off", [&] { upload(kFirst, bytes); }, bytes.size() - 1, crc, 7},
        {"other CRC", [&] { upload(kFirst, bytes); }, bytes.size(), crc + 1, 8},
        {"truncated upload named by its received size",
         [&] {
             // Announces 4096 bytes but sends 2048. Naming the 2048 that did arrive must not pass:
             // the upload is measured against its own header too.
             header(kFirst, bytes.size(), crc);
             chunk(kFirst, proto::BinaryData0Packet::FlagFirstPacket, firstHalf);
         },
         firstHalf.size(), crc, 7},
        {"last chunk failed its CRC",
         [&] {
             // The header claims crc + 1, so the complete data fails its check at the last chunk.
             // The configuration request then names the same wrong CRC, and agreeing with the
             // header does not help it.
             header(kFirst, bytes.size(), crc + 1);
             chunk(kFirst, proto::BinaryData0Packet::FlagFirstPacket, firstHalf);
             chunk(kFirst, proto::BinaryData0Packet::FlagLastPacket, {bytes.begin() + 2048, bytes.end()});
         },
         bytes.size(), crc + 1, 7},
        {"refused header, nothing received", [&] { header(kFirst, kMaxTransferSize + 1, 0); }, 0, 0, 7},
        {"no upload at all", [] {}, 0, 0, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.send();
        EXPECT_EQ(config(kFirst, BootConfigFlags::UseUploadedBinary, c.size, c.crc), c.expected);
        EXPECT_EQ(module->bootConfig(), BootloaderModule::defaultBootConfig());
        // Asking twice shows that a refused request consumes the upload. It also keeps the cases
        // independent, as none inherits data from the one before.
        EXPECT_EQ(config(kFirst, BootConfigFlags::UseUploadedBinary, c.size, c.crc), 11) << "the upload is gone";
    }
}

// Walks through the refusals in an order where each depends on what came before: 11 without a
// header, 9 for a header one byte over the limit, 6 for a chunk after that refused header, and 10
// for a first chunk lacking its flag.
TEST_F(BootloaderModuleTest, UploadRequestsNeedTheirHeaderFirst) {
    EXPECT_EQ(chunk(kFirst, proto::BinaryData0Packet::FlagFirstPacket, {1, 2}), 11) << "no upload started";
    EXPECT_EQ(header(kFirst, kMaxTransferSize + 1, 0), 9);
    EXPECT_EQ(chunk(kFirst, proto::BinaryData0Packet::FlagFirstPacket, {1, 2}), 6) << "header refused";
    // An accepted header clears the earlier refusal; otherwise the next chunk would get 6 again
    // instead of 10.
    EXPECT_EQ(header(kFirst, 4, 0), 0);
    EXPECT_EQ(chunk(kFirst, 0, {1, 2}), 10) << "first chunk without its flag";

    // A second upload starts afresh; a departing client's upload goes with it.
    const auto bytes = image(10);
    EXPECT_EQ(upload(kFirst, bytes), 0);
    module->onClientEvent(kFirst, ClientEvent::Disconnected);
    // Size and CRC match a complete upload, so this would succeed had the disconnect not discarded
    // it.
    EXPECT_EQ(config(kFirst, BootConfigFlags::UseUploadedBinary, bytes.size(), crcOf(bytes)), 11);
}

TEST_F(BootloaderModuleTest, TerminateStopsTheWorkerOnce) {
    EXPECT_TRUE(module->terminate());
    auto again = module->terminate();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), std::errc::state_not_recoverable);
}

// Records the last notification: -1 until the first call, then 0 or 1. It is atomic because tests
// poll it while another thread may be setting it.
class OverrideRecorder final : public FirmwareOverrideListener {
public:
    void setFirmwareOverridden(bool overridden) override { value = overridden; }
    std::atomic<int> value{-1};
};

// The worker booting simulated bootloaders. The steps' pauses only advance the
// steps' own clock, so a minute of boot passes in a moment; a test may act
// inside a chosen pause, on the worker thread, as the world would meanwhile.
class BootFlowTest : public ::testing::Test {
protected:
    // The registry lives in memory, so settings neither persist nor leak between tests. The
    // creation callback is empty, so the module's own initial settings are not written.
    void SetUp() override {
        storage::PersistentStorage::Options options;
        options.registry = std::make_shared<storage::MemoryRegistry>();
        auto created = storage::PersistentStorage::create([](storage::PersistentStorage&) {}, options);
        ASSERT_TRUE(created);
        store = std::move(*created);
        ModuleContext c;
        c.requestBroadcast = [] {};
        c.getPersistentStorage = [this] { return store; };
        c.getUsbTransport = [this]() -> std::shared_ptr<usb::Transport> { return bus; };
        c.notifyDeviceEvent = [this](const usb::UsbDeviceId& d, const DeviceEvent& e) {
            // Device events may be sent from the worker thread while a test reads the list.
            std::lock_guard lock(mutex);
            dispatched.emplace_back(d.kind, d.serial, e);
        };
        ASSERT_TRUE(module->init(c));
    }
    // Stops the worker while the whole fixture still exists. The members declared after module,
    // mutex and dispatched, are destroyed before it, and the callback given to init uses both.
    void TearDown() override { (void)module->terminate(); }

    // Puts a bootloader on the bus and announces it. The simulated device does not turn into
    // running glasses by itself; a test that needs those reports their arrival as an event.
    std::shared_ptr<sim::usb::SimBootloader> plug(const std::string& serial, sim::usb::BootloaderScript script = {}) {
        script.bootsIntoGlasses = false;
        auto bootloader = std::make_shared<sim::usb::SimBootloader>(serial, std::move(script));
        // On the bus before the event, since the worker may try to open the device as soon as it
        // hears of it.
        bus->plug(bootloader);
        module->onDeviceEvent(device(usb::DeviceKind::HmdBootloader, serial), DeviceEvent::Arrival);
        return bootloader;
    }
    // May also be called from inside a pause, on the worker thread. The module must therefore not
    // hold a lock that handleRequest needs while it pauses.
    std::uint16_t config(const ClientInfo& client, std::uint8_t flags, std::uint64_t size = 0, std::uint32_t crc = 0) {
        std::vector<std::uint8_t> payload(64);
        auto n = proto::encodeBootConfig0Packet(payload, proto::BootConfig0Packet{flags, size, crc});
        EXPECT_TRUE(n);
        payload.resize(n ? *n : 0);
        std::vector<std::uint8_t> bytes(64);
        std::uint32_t length = static_cast<std::uint32_t>(bytes.size());
        OutBuffer out{bytes.data(), length};
        EXPECT_TRUE(module->handleRequest(client, proto::kProtocolVersion, 0, proto::kSetBootConfig,
                                          {payload.data(), static_cast<std::uint32_t>(payload.size())}, out));
        proto::SimpleData0Packet reply;
        EXPECT_TRUE(proto::decodeSimpleData0Packet({bytes.data(), length}, reply));
        return reply.code;
    }
    // Checks that the request was handled but ignores the reply, so a refusal code goes unnoticed
    // here and shows up in later expectations.
    void send(const ClientInfo& client, std::uint16_t id, std::vector<std::uint8_t> payload) {
        std::vector<std::uint8_t> bytes(64);
        std::uint32_t length = static_cast<std::uint32_t>(bytes.size());
        OutBuffer out{bytes.data(), length};
        EXPECT_TRUE(module->handleRequest(client, proto::kProtocolVersion, 0, id,
                                          {payload.data(), static_cast<std::uint32_t>(payload.size())}, out));
    }
    // One chunk carries both the first and the last flag, which makes it a complete upload.
    void uploadInOneChunk(const ClientInfo& client, const std::vector<std::uint8_t>& bytes) {
        send(client, proto::kBootBinaryHeader, [&] {
            std::vector<std::uint8_t> p(64);
            p.resize(*proto::encodeBinaryDataHeader0Packet(p, {bytes.size(), crcOf(bytes)}));
            return p;
        }());
        send(client, proto::kBootBinaryData, [&] {
            // Must hold the packet's own fields as well as the image. The tests send 3000 bytes; a
            // larger image needs a larger buffer.
            std::vector<std::uint8_t> p(4096);
            p.resize(*proto::encodeBinaryData0Packet(
                p, {proto::BinaryData0Packet::FlagFirstPacket | proto::BinaryData0Packet::FlagLastPacket, bytes}));
            return p;
        }());
    }
    std::map<std::string, BootloaderModule::StatusEntry> statuses() {
        std::vector<std::uint8_t> bytes(16368);
        std::uint32_t length = static_cast<std::uint32_t>(bytes.size());
        OutBuffer out{bytes.data(), length};
        EXPECT_TRUE(module->handleRequest(kFirst, proto::kProtocolVersion, 0, proto::kGetBootloaderStatus, {}, out));
        proto::GetBootloaderStatus0Packet list;
        EXPECT_TRUE(proto::decodeGetBootloaderStatus0Packet({bytes.data(), length}, list));
        std::map<std::string, BootloaderModule::StatusEntry> out2;
        for (std::size_t i = 0; i < list.count; ++i)
            out2[proto::getText(list.statuses[i].serial).str()] = {list.statuses[i].status, list.statuses[i].errorCode};
        return out2;
    }
    // False for a serial that is not listed, so it can be polled before the device appears. Status
    // and error code must both match.
    bool statusIs(const std::string& serial, BootloaderModule::StatusEntry entry) {
        auto all = statuses();
        auto it = all.find(serial);
        return it != all.end() && it->second == entry;
    }

    // Touched by the worker thread only, once the module runs.
    std::chrono::steady_clock::time_point now{};
    // Runs after the clock has moved on. Set it before the arrival that starts a boot, because the
    // worker reads it without a lock.
    std::function<void()> inPause;
    std::shared_ptr<sim::usb::SimBus> bus = sim::usb::SimBus::create();
    std::shared_ptr<storage::PersistentStorage> store;
    std::shared_ptr<OverrideRecorder> recorder = std::make_shared<OverrideRecorder>();
    // This initialiser uses recorder, which must stay declared above it: members are initialised
    // in declaration order.
    std::shared_ptr<BootloaderModule> module = makeBootloaderModule(
        recorder, {hmd::client::BootTiming{[this] { return now; },
                                           [this](std::chrono::steady_clock::duration d) {
                                               now += d;
                                               if (inPause) inPause();
                                           }}});
    std::mutex mutex;
    std::vector<std::tuple<usb::DeviceKind, std::string, DeviceEvent>> dispatched;
};

// The status reported for a bootloader once its boot has succeeded.
constexpr std::uint64_t kFirmwareValid = 0x3000;

// Sets the state and error words that the device reports at the start. It turns off the change
// into glasses itself, for tests that put a device on the bus without plug().
sim::usb::BootloaderScript startingIn(std::uint64_t state, std::uint64_t status = 0) {
    sim::usb::BootloaderScript script;
    script.state = state;
    script.status = status;
    script.bootsIntoGlasses = false;
    return script;
}

TEST_F(BootFlowTest, ABootThatNeverEndsIsGivenUpAfterAMinuteAndMarkedSoTheOthersBoot) {
    logg::testing::LogCapture log;
    // Reports Error for ever.
    auto stuck = plug("QV1", startingIn(0, 0x55));
    auto fine = plug("QV2");
    // The one wait in this part. The checks on QV1 that follow do not wait, so they rely on it
    // having been given up before QV2 was booted.
    ASSERT_TRUE(core::testing::eventually([&] { return statusIs("QV2", {kFirmwareValid, 0}); }));
    EXPECT_TRUE(statusIs("QV1", {0, 0x55}));
    EXPECT_TRUE(log.contains("Failed to boot : QV1"));
    EXPECT_TRUE(log.contains("Boot succeeded : QV2"));
    // The clock starts at its epoch, so this is the sum of all pauses so far, and no real minute
    // has to pass.
    EXPECT_GE(now.time_since_epoch(), BootloaderModule::kBootTimeLimit);
    // Needed beside the comparison below, which covers just the bytes received: an empty or
    // cut-off image would pass it.
    EXPECT_EQ(fine->receivedImage().size(), hmd::firmware::kGlassesImageSize);
    EXPECT_TRUE(std::equal(fine->receivedImage().begin(), fine->receivedImage().end(),
                           hmd::firmware::glassesImage().begin()));
    EXPECT_TRUE(fine->booted());

    // Given up, the glasses wait for a manual request; the next arrival boots only itself.
    auto third = plug("QV3");
    ASSERT_TRUE(core::testing::eventually([&] { return statusIs("QV3", {kFirmwareValid, 0}); }));
    // Still one failure: the arrival of QV3 did not start another attempt on QV1.
    EXPECT_EQ(log.count("Failed to boot : QV1"), 1u);
    EXPECT_FALSE(stuck->booted());

    // A boot opens a window that the running glasses' arrival closes at the
    // worker's next look, with the placeholder's removal.
    EXPECT_TRUE(module->checkBootStatus("QV3"));
    module->onDeviceEvent(device(usb::DeviceKind::Hmd, "QV3"), DeviceEvent::Arrival);
    EXPECT_TRUE(core::testing::eventually([&] { return !module->checkBootStatus("QV3"); }));
    std::lock_guard lock(mutex);
    EXPECT_THAT(dispatched, ::testing::Contains(std::tuple{usb::DeviceKind::HmdBooting, std::string("QV3"),
                                                           DeviceEvent::Removal}));
}

// The replacement has the same serial and already reports a valid image, so neither serial nor
// state tells the worker that its device has changed.
TEST_F(BootFlowTest, GlassesReplacedWhileTheWorkerIsBusyAreOpenedAgainAndBootedAfresh) {
    logg::testing::LogCapture log;
    std::shared_ptr<sim::usb::SimBootloader> second;
    // In the pause after the image went out, the glasses are unplugged and come
    // back holding a valid image of their own.
    auto first = std::make_shared<sim::usb::SimBootloader>("QV1", startingIn(1));
    // Not done with plug(), which would announce the device at once; inPause has to be in place
    // before the boot begins.
    bus->plug(first);
    inPause = [&] {
        // Acts once, in the first pause after image data has arrived. Earlier pauses find nothing
        // received, and later ones find second already set.
        if (second || first->receivedImage().empty()) return;
        bus->unplug(*first);
        second = std::make_shared<sim::usb::SimBootloader>("QV1", startingIn(kFirmwareValid));
        bus->plug(second);
        // Both events are delivered before the pause returns, so when the worker looks again a QV1
        // is present, though not the one it had opened.
        module->onDeviceEvent(device(usb::DeviceKind::HmdBootloader, "QV1"), DeviceEvent::Removal);
        module->onDeviceEvent(device(usb::DeviceKind::HmdBootloader, "QV1"), DeviceEvent::Arrival);
    };
    module->onDeviceEvent(device(usb::DeviceKind::HmdBootloader, "QV1"), DeviceEvent::Arrival);
    ASSERT_TRUE(core::testing::eventually([&] { return log.contains("Boot succeeded : QV1"); }));
    EXPECT_EQ(log.count("Connected bootloader : QV1"), 2u);
    EXPECT_TRUE(log.contains("Failed to boot : QV1")) << "the first boot ends with its device";
    ASSERT_TRUE(second);
    // One reset and a full transfer show that the second device was booted from the start. Had its
    // valid state been taken as the result of the first transfer, it would have received nothing.
    EXPECT_EQ(second->resets(), 1) << "its own image is not taken for the one sent before";
    EXPECT_EQ(second->receivedImage().size(), hmd::firmware::kGlassesImageSize);
    EXPECT_TRUE(second->booted());
}

TEST_F(BootFlowTest, AClientsUploadBootsExactlyItsBytesAndTheControlInterfaceSkipsItsCheckMeanwhile) {
    const auto bytes = image(3000);
    uploadInOneChunk(kFirst, bytes);
    ASSERT_EQ(config(kFirst, BootConfigFlags::UseUploadedBinary, bytes.size(), crcOf(bytes)), 0);
    // The listener is told separately from the reply to the client, hence the wait even though the
    // request has already been accepted.
    ASSERT_TRUE(core::testing::eventually([&] { return recorder->value == 1; }));

    auto bootloader = plug("QV1");
    ASSERT_TRUE(core::testing::eventually([&] { return statusIs("QV1", {kFirmwareValid, 0}); }));
    EXPECT_EQ(bootloader->receivedImage(), bytes);

    module->onClientEvent(kFirst, ClientEvent::Disconnected);
    EXPECT_TRUE(core::testing::eventually([&] { return recorder->value == 0; })) << "the defaults are back";
}

// A client that sets its configuration while a boot sits in its opening pause
// (the application reconnecting to a restarted service with the glasses
// already plugged in) has the glasses booted its way.
struct PauseCase {
    // Becomes part of the test's name, so it may contain only letters, digits and underscores.
    const char* name;
    // The error word that the bootloader reports throughout. It is expected again beside
    // kFirmwareValid after a successful boot.
    std::uint64_t statusWord;
    std::uint8_t flags;
    // What the glasses receive; none: they are left in their bootloader.
    enum class Image { None, BuiltIn, Uploaded } image;
    // gtest finds this by argument-dependent lookup and prints the name in place of the raw bytes
    // of the struct.
    friend void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.name; }
};

class ConfigurationSetDuringThePauseTest : public BootFlowTest, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(ConfigurationSetDuringThePauseTest, IsTheOneTheGlassesAreBootedWith) {
    const auto& c = GetParam();
    logg::testing::LogCapture log;
    const auto bytes = image(3000);
    // The upload must be complete before the pause, as the configuration sent there takes it.
    if (c.image == PauseCase::Image::Uploaded) uploadInOneChunk(kFirst, bytes);
    bool sent = false;
    inPause = [&] {
        // exchange returns the old value, so the configuration goes out in the first pause and
        // later pauses do nothing. Size and CRC are sent in all cases; without UseUploadedBinary
        // the request is accepted although no upload exists.
        if (std::exchange(sent, true)) return;
        EXPECT_EQ(config(kFirst, c.flags, bytes.size(), crcOf(bytes)), 0);
    };
    auto glasses = plug("QV1", startingIn(1, c.statusWord));

    if (c.image == PauseCase::Image::None) {
        // Waits for either outcome, so that an unwanted boot fails at the next line instead of
        // running into the timeout.
        ASSERT_TRUE(core::testing::eventually(
            [&] { return log.contains("left in its bootloader") || log.contains("Boot succeeded : QV1"); }));
        ASSERT_FALSE(log.contains("Boot succeeded : QV1"));
        bus->drain();
        EXPECT_EQ(glasses->announcedSize(), 0u);
        EXPECT_FALSE(glasses->booted());
        EXPECT_TRUE(statusIs("QV1", {1, 0})) << "waiting, not failed";
        EXPECT_FALSE(module->checkBootStatus("QV1")) << "no boot window for a boot that never began";
        // A manual request still boots them, with the configuration in force.
        send(kFirst, proto::kBootFirmware, [] {
            std::vector<std::uint8_t> p(64);
            proto::GenericSerial0Packet request;
            proto::setText(request.serial, "QV1");
            p.resize(*proto::encodeGenericSerial0Packet(p, request));
            return p;
        }());
    }
    // For glasses left waiting, the log was just checked to hold no success, so this one comes
    // from the manual request.
    ASSERT_TRUE(core::testing::eventually([&] { return log.contains("Boot succeeded : QV1"); }));
    bus->drain();
    EXPECT_TRUE(glasses->booted());
    EXPECT_TRUE(statusIs("QV1", {kFirmwareValid, c.statusWord}));
    if (c.image == PauseCase::Image::Uploaded) {
        EXPECT_TRUE(glasses->receivedImage() == bytes) << glasses->receivedImage().size() << " bytes received";
        EXPECT_EQ(recorder->value, 1) << "the control interface skips its check for the client's firmware";
    } else {
        EXPECT_EQ(glasses->receivedImage().size(), hmd::firmware::kGlassesImageSize);
    }
}

// Each case changes one thing from the defaults: a port speed error that BootAnyway overrides, a
// client's image in place of the built-in one, and automatic boot turned off. The names end the
// test names, as in UploadedBinary.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigurationSetDuringThePauseTest,
    ::testing::Values(
        PauseCase{"BootAnywayOnASlowPort", hmd::usb::proto::bootloader::kStatusUnsupportedUsbSpeed,
                  BootConfigFlags::BootAnyway, PauseCase::Image::BuiltIn},
        PauseCase{"UploadedBinary", 0, BootConfigFlags::UseUploadedBinary, PauseCase::Image::Uploaded},
        PauseCase{"AutomaticBootSwitchedOff", 0, BootConfigFlags::ManualBoot, PauseCase::Image::None}),
    [](const auto& info) { return std::string(info.param.name); });

// The module is never initialised here. Creating a store on an empty registry runs the callback,
// and initialSettings alone must write the defaults.
TEST(BootloaderModuleSettingsTest, FirstStartWritesTheThreeDefaults) {
    storage::PersistentStorage::Options options;
    options.registry = std::make_shared<storage::MemoryRegistry>();
    BootloaderModule module(nullptr);
    auto store = storage::PersistentStorage::create(
        [&](storage::PersistentStorage& s) { EXPECT_TRUE(module.initialSettings(s)); }, options);
    ASSERT_TRUE(store);
    // The star is part of the key passed to get, and both hmd keys hold the same file name.
    for (const auto& [key, value] : {std::pair{"wand.firmware.binary.*", "wand-firmware.bin"},
                                     std::pair{"hmd.firmware.binary.v1.*", "hmd-firmware"},
                                     std::pair{"hmd.firmware.binary.v6.*", "hmd-firmware"}}) {
        std::string stored;
        ASSERT_TRUE((*store)->get(key, stored)) << key;
        EXPECT_EQ(stored, value);
    }
}

}  // namespace
}  // namespace host::service
