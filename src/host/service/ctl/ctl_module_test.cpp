/*
 * Drives CtlInterfaceModule against glasses on a simulated USB bus, with settings held in memory,
 * and checks its replies, log lines and the state the simulated glasses end up in. A test plugs
 * the glasses in, starts the module and reports their arrival by hand. The module's worker thread
 * then opens them on its own time, so tests poll for its effects instead of expecting them at
 * once. Requests go through handleRequest with encoded payloads, as a client's would. Later
 * fixtures build on the first one: one adds firmware uploads, the other adds stream subscribers, a
 * device log in a temporary directory and a USB transport that can delay a transfer.
 */
#include "host/service/ctl/ctl_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "core/paths.h"
#include "core/temp_dir.h"
#include "hmd/firmware/images.h"
#include "hmd/sensors/recording/stream_config.h"
#include "host/proto/request_ids.h"
#include "host/service/error.h"
#include "host/service/module_utils/upload_test.h"
#include "utils/pipe/linux/testing/peer.h"
#include "logg/log_capture.h"
#include "sim/running/running_glasses.h"
#include "sim/usb/bus.h"
#include "utils/persistent_storage/memory_registry.h"

namespace host::service {
namespace {

namespace storage = utils::persistent_storage;
namespace ctlproto = hmd::usb::proto::ctl;
using ::testing::HasSubstr;
using Code = proto::ServiceErrorCodes;

// The serial also appears spelled out in log texts, settings keys and the device log's file name
// further down, so those literals have to change together with it.
constexpr const char* kSerial = "QV0001";

// Polls once a millisecond on the calling thread until the predicate holds or the limit passes.
// The predicate may have side effects: several callers deliver queued USB packets from inside it,
// so each round also moves the simulation on.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // The deadline is looked at only after the predicate has failed, so it is tried at least
        // once, and a slow call that succeeds past the limit still counts as success.
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Gives distinct but repeatable identities: client(2) is {2, true, 102} each time, so a later call
// with the same number names the same client, even after its disconnection.
ClientInfo client(std::uint64_t id) { return {id, true, 100 + static_cast<std::int64_t>(id)}; }

std::vector<std::uint8_t> serialPayload(const std::string& serial) {
    proto::GenericSerial0Packet packet;
    proto::setText(packet.serial, serial);
    std::vector<std::uint8_t> bytes(32);
    EXPECT_TRUE(proto::encodeGenericSerial0Packet(bytes, packet));
    return bytes;
}

// The serial text is derived from the session ID in decimal, so 0x1111 gives WAND-4369. The patch
// number 400 does not fit in one byte, which makes a narrowing on its way to the client visible.
ctlproto::WandDescription wand(std::uint32_t sessionId, std::uint8_t handle) {
    ctlproto::WandDescription w;
    w.sessionId = sessionId;
    w.handle = handle;
    w.major = 2;
    w.minor = 3;
    w.patch = 400;
    w.statusFlags = 5;
    w.pcbRevision = 6;
    w.imuChip = 2;
    w.hash.fill(0xAB);
    const std::string serial = "WAND-" + std::to_string(sessionId);
    // Copies the characters without a terminator and without a bounds check. The longest possible
    // text, for session ID 4294967295, has 15 characters.
    std::copy(serial.begin(), serial.end(), w.serial.begin());
    return w;
}

// The module on running glasses of the simulated bus, with an in-memory
// settings store; device events are given by hand as the core would.
class CtlModuleTest : public ::testing::Test {
protected:
    // Prepares everything but leaves the module unstarted, so that a test can still change
    // settings, limits, the transport or the glasses before init.
    void SetUp() override {
        auto made = storage::PersistentStorage::create({}, {std::make_shared<storage::MemoryRegistry>()});
        ASSERT_TRUE(made);
        settings = std::move(*made);
        // Version 1.0.0 is the one the module expects. With another one it would send the glasses
        // to their bootloader, and they would leave in the middle of a test.
        glasses->setFirmwareVersion(0, sim::ctl::FirmwareVersionStrings{1, 0, 0, {}, {}});
        // The listing order matters to later tests: the wand on handle 3 gets mapped ID 0 and the
        // one on handle 4 gets mapped ID 1.
        glasses->setWands({wand(0x1111, 3), wand(0x2222, 4)});
        bus->plug(glasses);
        // Added before init because the module appends to its listener list without a lock. The
        // listener runs on the worker thread, hence the mutex, and it keeps only the handle and
        // the kind of event.
        module->addWandStateListener([this](const WandKey& key, WandStreamEvent event, const auto*) {
            std::lock_guard lock(eventsMutex);
            events.emplace_back(key.second, event);
        });
    }
    // Terminates only a running module: terminate answers with an error when init failed or when
    // it was already called, and that would fail the test here.
    void TearDown() override {
        if (started) {
            EXPECT_TRUE(module->terminate());
        }
    }

    // The callbacks capture the fixture and read its members when they are called, so a transport
    // assigned before start is the one the module gets.
    ModuleContext context() {
        ModuleContext c;
        c.getPersistentStorage = [this] { return settings; };
        c.getUsbTransport = [this]() -> std::shared_ptr<::usb::Transport> {
            if (transport) return transport;
            return bus;
        };
        return c;
    }
    // A failed ASSERT leaves only this helper, so started stays false and TearDown does not
    // terminate a module that never came up.
    void start() {
        ASSERT_TRUE(module->init(context()));
        started = true;
    }
    // The bus must already show the change: plug before an arrival, unplug before a removal. The
    // worker looks for the glasses on the bus once it has been told.
    void arrive(DeviceEvent event = DeviceEvent::Arrival) { module->onDeviceEvent(glasses->id(), event); }
    // An interface left in the table from before an unplug would satisfy this at once, so a replug
    // test first waits for the entry to go. A non-null entry also does not show that the first
    // stream configuration was sent; stream tests wait for that separately.
    bool opened() {
        return eventually([&] { return module->ctlInterface(kSerial) != nullptr; });
    }
    // Sends one request as client 1 unless told otherwise. After a failure the output is empty, so
    // a test cannot mistake old bytes for a reply.
    core::Result<> request(std::uint16_t id, const std::vector<std::uint8_t>& payload, std::vector<std::uint8_t>& out,
                           ClientInfo who = client(1)) {
        out.assign(4096, 0);
        // Goes in as the buffer's capacity and comes back as the number of bytes the handler
        // wrote; the resize below depends on that.
        std::uint32_t length = static_cast<std::uint32_t>(out.size());
        OutBuffer reply{out.data(), length};
        auto handled = module->handleRequest(who, proto::kProtocolVersion, 0, id,
                                             {payload.data(), static_cast<std::uint32_t>(payload.size())}, reply);
        out.resize(handled ? length : 0);
        return handled;
    }
    proto::WandDescriptions1Packet wands1() {
        std::vector<std::uint8_t> out;
        EXPECT_TRUE(request(proto::kGetWands1, serialPayload(kSerial), out));
        proto::WandDescriptions1Packet packet;
        EXPECT_TRUE(proto::decodeWandDescriptions1Packet(out, packet));
        return packet;
    }
    // Returns a copy taken under the lock, since the worker may append another event while the
    // test is comparing.
    std::vector<std::pair<std::uint8_t, WandStreamEvent>> eventsCopy() {
        std::lock_guard lock(eventsMutex);
        return events;
    }
    // One wand report of a handle, delivered.
    void report(std::uint8_t handle, std::uint8_t buttons = 0) {
        ctlproto::WandReport0Packet r;
        r.wandHandle = handle;
        r.buttons = buttons;
        r.sampleTimeNs = {400, 300, 200, 100};
        glasses->queuePacket(sim::running::wandReportPacket(r));
        // Delivery is repeated until the queue is empty. That shows the packet was handed over,
        // not that the worker has dealt with it, so callers go on to wait for the resulting events
        // or stream packets.
        ASSERT_TRUE(eventually([&] {
            glasses->deliver(*bus);
            return glasses->queuedPackets() == 0;
        }));
    }

    // Joins the captured lines into one text, so that tests can search it and also compare the
    // positions of two messages.
    std::string logText() const {
        std::string text;
        for (const auto& line : logs.lines()) text += line.text + "\n";
        return text;
    }

    // Declared first and therefore destroyed last, so the log capture is still in place while the
    // module is being destroyed.
    logg::testing::LogCapture logs;
    std::shared_ptr<sim::usb::SimBus> bus = sim::usb::SimBus::create();
    // What the module reaches the bus through, when not the bus itself.
    std::shared_ptr<::usb::Transport> transport;
    // Shared with the bus, which keeps its own reference after plug. A test that wants fresh
    // glasses has to unplug the old ones before it replaces this pointer.
    std::shared_ptr<sim::running::RunningGlasses> glasses = std::make_shared<sim::running::RunningGlasses>(kSerial);
    std::shared_ptr<storage::PersistentStorage> settings;
    std::shared_ptr<CtlInterfaceModule> module = CtlInterfaceModule::create();
    bool started = false;
    // The mutex and the events are declared after the module and so are destroyed before it,
    // although its listener uses both. TearDown terminates the module before either of them goes.
    std::mutex eventsMutex;
    std::vector<std::pair<std::uint8_t, WandStreamEvent>> events;
};

// The lock and dispatch rules, step by step: each row acts on the state the
// rows before it left.
TEST_F(CtlModuleTest, LockAndDispatchFollowTheirRules) {
    // A row expects either a two-byte reply code or, when code is nullopt, the error that
    // handleRequest returns; the error field is read only in the second case.
    struct Step {
        const char* what;
        std::uint16_t request;
        std::uint64_t client;
        const char* serial;
        std::optional<Code> code;  // nullopt: no reply record
        std::error_code error{};
    };
    // The module is not started here: locks and dispatch answer without the worker, and QV9999
    // counts as absent glasses that can still be locked. The row "second client now" succeeds only
    // because the row before it released client 1's lock, so rows cannot be reordered freely.
    const Step steps[] = {
        {"lock of absent glasses", proto::kLockCtlInterface, 1, "QV9999", Code::Success},
        {"same client again", proto::kLockCtlInterface, 1, "QV9999", Code::Success},
        {"second client refused", proto::kLockCtlInterface, 2, "QV9999", Code::Unavailable},
        {"unlock by non-holder", proto::kUnlockCtlInterface, 2, "QV9999", Code::InterfaceNotOwned},
        {"lock still held", proto::kLockCtlInterface, 2, "QV9999", Code::Unavailable},
        {"serial in other case refused", proto::kLockCtlInterface, 2, "qv9999", Code::Unavailable},
        {"other case, non-holder unlock", proto::kUnlockCtlInterface, 2, "qv9999", Code::InterfaceNotOwned},
        {"holder unlocks", proto::kUnlockCtlInterface, 1, "QV9999", Code::Success},
        {"second client now", proto::kLockCtlInterface, 2, "QV9999", Code::Success},
        {"unlock of unlocked serial", proto::kUnlockCtlInterface, 1, "QV0002", Code::InterfaceNotLocked},
        {"remove wand", proto::kRemoveWand, 1, "QV9999", std::nullopt, Error::ModuleDeclinedToOutput},
        {"wands of absent glasses", proto::kGetWands0, 1, "QV9999", std::nullopt, Error::DeviceNotFound},
        {"wands1 of absent glasses", proto::kGetWands1, 1, "QV9999", std::nullopt, Error::DeviceNotFound},
        {"not a request of this module", 0x2300, 1, "QV9999", std::nullopt,
         std::make_error_code(std::errc::invalid_argument)},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        std::vector<std::uint8_t> out;
        auto handled = request(s.request, serialPayload(s.serial), out, client(s.client));
        if (s.code) {
            ASSERT_TRUE(handled) << handled.error().message();
            ASSERT_EQ(out.size(), 2u);
            // The code is sent low byte first, so it is rebuilt as the first byte plus the second
            // shifted by eight bits.
            EXPECT_EQ(out[0] | out[1] << 8, static_cast<int>(*s.code));
        } else {
            ASSERT_FALSE(handled);
            EXPECT_EQ(handled.error(), s.error);
        }
    }
    std::vector<std::uint8_t> out;
    // Three bytes cannot hold the 32-byte serial record. The answer is an error from the handler,
    // not a refusal code in a reply.
    EXPECT_FALSE(request(proto::kLockCtlInterface, {1, 2, 3}, out)) << "a short payload ends the connection";
    EXPECT_THAT(logText(), HasSubstr("Remove wand not yet supported"));
    EXPECT_TRUE(module->holdsCtlLock(client(2), "QV9999"));
    // The ID and the last number equal those of client(2); only the validity flag differs, so the
    // flag has to take part in the comparison of clients.
    EXPECT_FALSE(module->holdsCtlLock({2, false, 102}, "QV9999")) << "an invalid client is another client";
}

// Client 1 locks QV0003 before QV0002, yet the warnings come the other way round because the lock
// table is sorted by serial. None of these glasses ever connected, so each lock counts against the
// per-connection limit for unknown serials; client 2 ends up with three of them.
TEST_F(CtlModuleTest, ADepartingClientsLocksAreFreedWithAWarningEach) {
    for (const char* serial : {"QV0003", "QV0002"}) EXPECT_EQ(module->lockCtlInterface(client(1), serial), Code::Success);
    EXPECT_EQ(module->lockCtlInterface(client(2), "QV0004"), Code::Success);
    // A Connected event must free nothing: right after it, client 2 is still refused QV0002.
    module->onClientEvent(client(1), ClientEvent::Connected);
    EXPECT_EQ(module->lockCtlInterface(client(2), "QV0002"), Code::Unavailable);
    module->onClientEvent(client(1), ClientEvent::Disconnected);
    const auto text = logText();
    const auto first = text.find("Unlocking CTL for disconnected client [QV0002]");
    const auto second = text.find("Unlocking CTL for disconnected client [QV0003]");
    // Both positions have to be checked first. npos is the largest value, so a second warning that
    // was never logged would still pass the order comparison.
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second) << "warnings come in serial order";
    EXPECT_EQ(text.find("QV0004"), std::string::npos);
    for (const char* serial : {"QV0002", "QV0003"}) EXPECT_EQ(module->lockCtlInterface(client(2), serial), Code::Success);
    EXPECT_TRUE(module->holdsCtlLock(client(2), "QV0004"));
}

// Mapped IDs belong to session IDs, not to list positions or handles. The first list gives 0x1111
// ID 0 and 0x2222 ID 1; after the replug the same wands come back in another order and on other
// handles and must keep these numbers.
TEST_F(CtlModuleTest, WandListsCarryMappedIdsThatSurviveAReplug) {
    start();
    arrive();
    ASSERT_TRUE(opened());
    auto packet = wands1();
    ASSERT_EQ(packet.count, 2);
    EXPECT_EQ(proto::getText(packet.serial).str(), kSerial);
    EXPECT_EQ(packet.currentVersion.major, 1u);
    const auto& e = packet.wands[0];
    EXPECT_EQ(e.sessionId, 0x1111u);
    EXPECT_EQ(e.mappedId, 0);
    EXPECT_EQ(packet.wands[1].mappedId, 1);
    EXPECT_EQ(e.patchVersion, 400);
    EXPECT_EQ(e.imuChip, 2u);
    EXPECT_EQ(e.entryFlags, 1u);
    EXPECT_EQ(e.reserved, 0u);
    EXPECT_EQ(e.reserved16[15], 15);
    EXPECT_EQ(std::string(e.serial.data()), "WAND-4369");

    std::vector<std::uint8_t> out;
    ASSERT_TRUE(request(proto::kGetWands0, serialPayload(kSerial), out));
    EXPECT_EQ(out.size(), 545u);

    // Unplugged and back with the wands in the other order and a new one first.
    bus->unplug(*glasses);
    arrive(DeviceEvent::Removal);
    // Waits until the worker has dropped the old interface. Otherwise opened() below could be
    // satisfied by the old entry and the list would be read too early.
    ASSERT_TRUE(eventually([&] { return module->ctlInterface(kSerial) == nullptr; }));
    EXPECT_EQ(request(proto::kGetWands1, serialPayload(kSerial), out).error(), make_error_code(Error::DeviceNotFound));
    glasses->setWands({wand(0x3333, 1), wand(0x2222, 2), wand(0x1111, 7)});
    bus->plug(glasses);
    arrive();
    ASSERT_TRUE(opened());
    packet = wands1();
    ASSERT_EQ(packet.count, 3);
    // 0x3333 is listed first but is new, so it takes the next free ID, 2, while the two known
    // wands keep 1 and 0.
    EXPECT_EQ(packet.wands[0].mappedId, 2);
    EXPECT_EQ(packet.wands[1].mappedId, 1);
    EXPECT_EQ(packet.wands[2].mappedId, 0);
    // Handle lookups follow the current list: handle 7 now belongs to 0x1111, which used to be on
    // handle 3. Handle 9 is on no listed wand and gives DeviceNotFound below.
    const auto session = module->sessionIdForHandle(kSerial, 7);
    ASSERT_TRUE(session);
    EXPECT_EQ(*session, 0x1111u);
    const auto handle = module->handleForSessionId(kSerial, 0x3333);
    ASSERT_TRUE(handle);
    EXPECT_EQ(*handle, 1);
    EXPECT_EQ(module->sessionIdForHandle(kSerial, 9).error(), make_error_code(Error::DeviceNotFound));
}

// ---- wand pairing ----

proto::WandPairingReply0Packet pairingReply(const std::vector<std::uint8_t>& out) {
    proto::WandPairingReply0Packet packet{};
    EXPECT_TRUE(proto::decodeWandPairingReply0Packet(out, packet));
    return packet;
}

constexpr std::uint8_t kSetPairingMode = static_cast<std::uint8_t>(ctlproto::ControlOutRequest::SetPairingMode0);
constexpr std::uint8_t kHost = static_cast<std::uint8_t>(ctlproto::PairingMode::Host);
constexpr std::uint8_t kUser = static_cast<std::uint8_t>(ctlproto::PairingMode::User);

// The glasses list two paired wands that have not reported since they were
// opened: neither may pass for the new wand, only one listed after begin.
TEST_F(CtlModuleTest, PairingTakesOnlyAWandTheGlassesDidNotListAtBegin) {
    start();
    arrive();
    ASSERT_TRUE(opened());
    ASSERT_EQ(module->lockCtlInterface(client(1), kSerial), Code::Success);
    std::vector<std::uint8_t> out;
    // A pairing refusal such as NotLocked arrives as the status of a successful reply, so the
    // handler must succeed in each call made through this helper.
    const auto pair = [&](std::uint16_t id, std::uint64_t who = 1) {
        auto handled = request(id, serialPayload(kSerial), out, client(who));
        EXPECT_TRUE(handled) << handled.error().message();
        return pairingReply(out);
    };
    using Status = proto::WandPairingStatus;

    auto refused = pair(proto::kBeginWandPairing, 2);
    EXPECT_EQ(refused.status, static_cast<int>(Status::NotLocked));
    EXPECT_EQ(refused.code, decltype(refused.code){}) << "no code for a client without the lock";

    const auto begun = pair(proto::kBeginWandPairing);
    ASSERT_EQ(begun.status, static_cast<int>(Status::Started));
    const std::string code = proto::getText(begun.code).str();
    // The code has four characters, each of them 1 or 2.
    EXPECT_THAT(code, ::testing::MatchesRegex("[12][12][12][12]"));
    const auto user = glasses->pairing();
    ASSERT_TRUE(user);
    EXPECT_EQ(user->mode, kUser);
    // The glasses get the code with QV appended, so code 1221 becomes the six-byte key 1221QV.
    // Only the first keySize bytes of the key field are compared.
    EXPECT_EQ(std::string(user->key.begin(), user->key.begin() + user->keySize), code + "QV");

    // Beginning again while a pairing runs returns the code already given out and sends the
    // glasses nothing, so a client that lost the reply can simply ask again.
    const auto again = pair(proto::kBeginWandPairing);
    EXPECT_EQ(again.status, static_cast<int>(Status::InProgress));
    EXPECT_EQ(proto::getText(again.code).str(), code);
    EXPECT_EQ(glasses->requestCount(kSetPairingMode), 1) << "one USER command for both begins";

    // Both listed wands were there at begin, so finish has nothing new to take: the pairing stays
    // open and no secret is sent.
    EXPECT_EQ(pair(proto::kFinishWandPairing).status, static_cast<int>(Status::InProgress));
    EXPECT_EQ(glasses->secret(), std::nullopt);

    // The new wand sits between the two old ones, so picking the first or the last entry would
    // choose wrongly. Only comparing session IDs with those listed at begin finds 0x3333 on handle
    // 5.
    glasses->setWands({wand(0x1111, 3), wand(0x3333, 5), wand(0x2222, 4)});
    // Finishing is repeatable: the second round finds the same wand and gives the same answer,
    // because the pairing ends with cancel and not with the first success.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto finished = pair(proto::kFinishWandPairing);
        EXPECT_EQ(finished.status, static_cast<int>(Status::Paired));
        EXPECT_EQ(finished.code, decltype(finished.code){});
        EXPECT_EQ(glasses->pairing()->mode, kHost);
        ASSERT_TRUE(glasses->secret());
        EXPECT_EQ(glasses->secret()->wandHandle, 5);
        EXPECT_EQ(glasses->secret()->length, 0);
    }

    // The order shows the rules: cancelling needs the lock, the holder's cancel ends the pairing,
    // and after that finish and cancel both find none.
    EXPECT_EQ(pair(proto::kCancelWandPairing, 2).status, static_cast<int>(Status::NotLocked));
    EXPECT_EQ(pair(proto::kCancelWandPairing).status, static_cast<int>(Status::Cancelled));
    EXPECT_EQ(pair(proto::kFinishWandPairing).status, static_cast<int>(Status::NotPairing));
    EXPECT_EQ(pair(proto::kCancelWandPairing).status, static_cast<int>(Status::NotPairing));

    // Client 1 holds no lock on QV9999, yet the answer is DeviceNotFound and not NotLocked:
    // whether the glasses are open is decided before the lock is.
    for (auto id : {proto::kBeginWandPairing, proto::kFinishWandPairing, proto::kCancelWandPairing}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(request(id, serialPayload("QV9999"), out).error(), make_error_code(Error::DeviceNotFound));
    }
}

// A pairing belongs to the glasses' lock: an explicit unlock leaves it to the
// next holder, a holder's disconnection ends it, and a begin the glasses
// refuse ends the connection that made it.
TEST_F(CtlModuleTest, APairingLastsUntilCancelOrTheHoldersDisconnection) {
    start();
    arrive();
    ASSERT_TRUE(opened());
    std::vector<std::uint8_t> out;
    const auto pair = [&](std::uint16_t id, std::uint64_t who) {
        EXPECT_TRUE(request(id, serialPayload(kSerial), out, client(who)));
        return pairingReply(out);
    };
    using Status = proto::WandPairingStatus;
    ASSERT_EQ(module->lockCtlInterface(client(1), kSerial), Code::Success);
    const auto begun = pair(proto::kBeginWandPairing, 1);
    ASSERT_EQ(begun.status, static_cast<int>(Status::Started));
    ASSERT_EQ(module->unlockCtlInterface(client(1), kSerial), Code::Success);
    ASSERT_EQ(module->lockCtlInterface(client(2), kSerial), Code::Success);
    // The pairing is kept by serial and not by client, so the new holder's begin continues it and
    // receives client 1's code.
    const auto inherited = pair(proto::kBeginWandPairing, 2);
    EXPECT_EQ(inherited.status, static_cast<int>(Status::InProgress));
    EXPECT_EQ(inherited.code, begun.code);

    module->onClientEvent(client(2), ClientEvent::Disconnected);
    EXPECT_THAT(logText(), HasSubstr("Unlocking CTL for disconnected client [QV0001] - Pairing in progress!"));
    ASSERT_EQ(module->lockCtlInterface(client(3), kSerial), Code::Success);
    EXPECT_EQ(pair(proto::kFinishWandPairing, 3).status, static_cast<int>(Status::NotPairing));

    // Working, then failed: the glasses would not take the USER mode.
    glasses->scriptStatus(ctlproto::ControlInRequest::GetPairingModeStatus0, {{1}, {2}});
    // When the glasses refuse the mode, begin returns an error and no status reply. The pairing
    // still counts as running, which the warning at client 3's disconnection shows.
    EXPECT_FALSE(request(proto::kBeginWandPairing, serialPayload(kSerial), out, client(3)));
    EXPECT_THAT(logText(), HasSubstr("Failed to set pairing mode to USER"));
    logs.clear();
    module->onClientEvent(client(3), ClientEvent::Disconnected);
    EXPECT_THAT(logText(), HasSubstr(" - Pairing in progress!"));
    ASSERT_EQ(module->lockCtlInterface(client(4), kSerial), Code::Success);
    EXPECT_EQ(pair(proto::kBeginWandPairing, 4).status, static_cast<int>(Status::Started));
    // One command each for the begins of clients 1, 3 and 4. Client 2's begin joined a running
    // pairing and sent none, and neither disconnection sent one.
    EXPECT_EQ(glasses->requestCount(kSetPairingMode), 3);
}

// ---- wand firmware ----

using testing::flashPayload;

// Starts each test with the glasses open and the wand list read once, so mapped ID 0 is the wand
// on handle 3 and mapped ID 1 the one on handle 4.
class WandFlashTest : public CtlModuleTest {
protected:
    void SetUp() override {
        CtlModuleTest::SetUp();
        start();
        arrive();
        ASSERT_TRUE(opened());
        // Mapped IDs 0 and 1 for the two wands.
        ASSERT_EQ(wands1().count, 2);
    }
    // A reply of the wrong length fails the test and gives 0xffff, so that no byte past the end is
    // read.
    Code code(const std::vector<std::uint8_t>& out) {
        EXPECT_EQ(out.size(), 2u);
        return out.size() == 2 ? static_cast<Code>(out[0] | out[1] << 8) : Code{0xffff};
    }
    // A whole upload in chunks of 1000 bytes; the code of the last reply.
    Code upload(std::uint64_t who, const std::vector<std::uint8_t>& image) {
        // The first payload is the header and the others are data: an image of 2500 bytes is
        // followed by chunks of 1000, 1000 and 500 bytes.
        const auto payloads = testing::uploadPayloads(image, 1000);
        std::vector<std::uint8_t> out;
        EXPECT_TRUE(request(proto::kWandBinaryHeader, payloads[0], out, client(who)));
        Code last = code(out);
        // Stops at the first refusal, so the value returned is the code that ended the upload and
        // not that of a later chunk.
        for (std::size_t i = 1; i < payloads.size() && last == Code::Success; ++i) {
            EXPECT_TRUE(request(proto::kWandBinaryData, payloads[i], out, client(who)));
            last = code(out);
        }
        return last;
    }
    // Refusals come back as codes in a successful reply. Absent glasses and a malformed payload
    // give an error instead, so tests of those call request directly.
    Code flash(std::uint64_t who, std::uint8_t mappedId, bool uploaded) {
        std::vector<std::uint8_t> out;
        auto handled = request(proto::kFlashWandFirmware, flashPayload(kSerial, mappedId, uploaded), out, client(who));
        EXPECT_TRUE(handled) << handled.error().message();
        return code(out);
    }
    std::vector<std::uint8_t> flashed() const { return glasses->firmwareImage(); }

    // The two images differ in both length and fill byte, so comparing what the glasses received
    // tells whose upload was flashed.
    const std::vector<std::uint8_t> holders = std::vector<std::uint8_t>(3000, 0xB1);
    const std::vector<std::uint8_t> others = std::vector<std::uint8_t>(2500, 0x0E);
};

// Each client flashes its own upload, once; a client without the lock is
// refused and keeps its upload; an upload goes with its client.
TEST_F(WandFlashTest, OnlyTheHoldersOwnUploadIsFlashedAndOnlyOnce) {
    ASSERT_EQ(module->lockCtlInterface(client(1), kSerial), Code::Success);
    // Nothing was uploaded yet. The code is the same as for an upload already used, further down;
    // only the log line tells the two cases apart.
    EXPECT_EQ(flash(1, 0, true), Code::InvalidState);
    EXPECT_THAT(logText(), HasSubstr("Binary wand flash requested without data header"));

    ASSERT_EQ(upload(2, others), Code::Success) << "uploading needs no lock";
    // A client that does not hold the lock gets InterfaceNotLocked here even though client 1 holds
    // it; InterfaceNotOwned is the answer to an unlock.
    EXPECT_EQ(flash(2, 0, true), Code::InterfaceNotLocked);
    EXPECT_EQ(flash(1, 0, true), Code::InvalidState) << "another client's upload is not the holder's";

    ASSERT_EQ(upload(1, holders), Code::Success);
    EXPECT_EQ(flash(1, 0, true), Code::Success);
    EXPECT_EQ(flashed(), holders);
    logs.clear();
    EXPECT_EQ(flash(1, 0, true), Code::InvalidState) << "an upload is flashed once";
    EXPECT_THAT(logText(), HasSubstr("Binary wand flash requested with invalid data"));

    // The refused client's upload stood untouched for its own turn.
    ASSERT_EQ(module->unlockCtlInterface(client(1), kSerial), Code::Success);
    ASSERT_EQ(module->lockCtlInterface(client(2), kSerial), Code::Success);
    EXPECT_EQ(flash(2, 1, true), Code::Success);
    EXPECT_EQ(flashed(), others);

    ASSERT_EQ(upload(2, holders), Code::Success);
    // The same client identity comes back and takes the lock again, so the refusal that follows
    // can only be due to its upload having been discarded.
    module->onClientEvent(client(2), ClientEvent::Disconnected);
    ASSERT_EQ(module->lockCtlInterface(client(2), kSerial), Code::Success);
    EXPECT_EQ(flash(2, 0, true), Code::InvalidState) << "the upload went with the connection";

    // The header is handled without complaint on its own; that its data never came is noticed only
    // when the flash is asked for.
    std::vector<std::uint8_t> header(12), out;
    ASSERT_TRUE(proto::encodeBinaryDataHeader0Packet(header, {100, 0}));
    ASSERT_TRUE(request(proto::kWandBinaryHeader, header, out, client(2)));
    EXPECT_EQ(flash(2, 0, true), Code::InvalidState) << "a header without its data";
}

// Flashes without an upload, which sends the image built into the program, then goes through the
// refusals. An unknown mapped ID and a known wand that has left both give Unavailable, and only
// the log tells them apart.
TEST_F(WandFlashTest, TheBuiltInImageAndEachRefusal) {
    ASSERT_EQ(module->lockCtlInterface(client(1), kSerial), Code::Success);
    const auto builtin = hmd::firmware::wandImage();
    EXPECT_EQ(flash(1, 1, false), Code::Success);
    EXPECT_EQ(flashed(), std::vector<std::uint8_t>(builtin.begin(), builtin.end()));
    // This size belongs to the built-in image and has to be updated whenever that image is
    // replaced.
    EXPECT_EQ(flashed().size(), 33'828u);
    EXPECT_EQ(glasses->firmwareChunks().front().wandHandle, 4) << "mapped ID 1 is the wand of handle 4";

    EXPECT_EQ(flash(1, 7, false), Code::Unavailable);
    EXPECT_THAT(logText(), HasSubstr("Unknown mapped value"));
    // The wand of mapped ID 0 is no longer with the glasses.
    glasses->setWands({wand(0x2222, 4)});
    EXPECT_EQ(flash(1, 0, false), Code::Unavailable);
    EXPECT_THAT(logText(), HasSubstr("Failed to map handle"));

    glasses->scriptStatus(ctlproto::ControlInRequest::GetFirmwareUpdateStatus0, {{1}, {2}});
    // Uses mapped ID 1 because only the wand 0x2222 is still listed. ID 0 would be refused before
    // a transfer began and would never reach the scripted status.
    EXPECT_EQ(flash(1, 1, false), Code::FailedToFlash);
    EXPECT_THAT(logText(), HasSubstr("Failed to send wand firmware"));

    std::vector<std::uint8_t> out;
    // Client 1 has neither a lock on QV9999 nor an upload, yet it gets DeviceNotFound: the
    // presence of the glasses is checked first.
    EXPECT_EQ(request(proto::kFlashWandFirmware, flashPayload("QV9999", 0, true), out).error(),
              make_error_code(Error::DeviceNotFound));
    EXPECT_FALSE(request(proto::kFlashWandFirmware, {1, 2, 3}, out)) << "a short payload ends the connection";
}

// Only the exact shipped version keeps the glasses out of their bootloader,
// and the glasses are opened in every case.
TEST_F(CtlModuleTest, GlassesWithAnotherFirmwareAreSentToTheirBootloader) {
    // An empty version makes the simulated glasses fail the version query; reboots is the number
    // of bootloader commands they should have received.
    struct Case {
        const char* what;
        std::optional<sim::ctl::FirmwareVersionStrings> version;
        bool overridden;
        int reboots;
        const char* log;
    };
    // A match needs the same three numbers and no pre-release part, while the b7 in the last list
    // is ignored. A newer patch is a mismatch too. With the override set, the difference is only
    // logged, and an unreadable version causes no reboot.
    const Case cases[] = {
        {"shipped version", sim::ctl::FirmwareVersionStrings{1, 0, 0, {}, {"b7"}}, false, 0, "Connected CTL interface"},
        {"newer patch", sim::ctl::FirmwareVersionStrings{1, 0, 1, {}, {}}, false, 1,
         "Device QV0001 has firmware version 1.0.1 (expected 1.0.0). Rebooting device..."},
        {"pre-release", sim::ctl::FirmwareVersionStrings{1, 0, 0, {"rc", "1"}, {}}, false, 1, "Rebooting device..."},
        {"overridden", sim::ctl::FirmwareVersionStrings{1, 0, 1, {}, {}}, true, 0,
         "possible reboot for device QV0001 (has firmware version 1.0.1)"},
        {"unreadable", std::nullopt, false, 0, "Failed to query firmware version for device QV0001"},
    };
    const std::uint8_t reboot = static_cast<std::uint8_t>(ctlproto::ControlOutRequest::RebootToBootloader0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Ends the previous round's module by hand; in the first round nothing has started and
        // this does nothing. Clearing started afterwards keeps a failed start from leading to a
        // second terminate.
        TearDown();
        started = false;
        logs.clear();
        bus->unplug(*glasses);
        // Fresh glasses begin with request counts at zero, so the reboot count compared below is
        // this round's alone.
        glasses = std::make_shared<sim::running::RunningGlasses>(kSerial);
        glasses->setFirmwareVersion(c.version ? 0 : 1, c.version);
        bus->plug(glasses);
        module = CtlInterfaceModule::create();
        // Set before the start, because the worker checks the firmware soon after the arrival and
        // would otherwise decide without it.
        module->setFirmwareOverridden(c.overridden);
        start();
        arrive();
        // Glasses sent to their bootloader leave soon after they were opened:
        // the log, not the table of open interfaces, shows they were.
        ASSERT_TRUE(eventually([&] { return logText().find(c.log) != std::string::npos; })) << logText();
        // Not waited for, so it relies on the connection being logged before the outcome of the
        // firmware check.
        EXPECT_THAT(logText(), HasSubstr("Connected CTL interface : QV0001"));
        EXPECT_TRUE(eventually([&] { return glasses->requestCount(reboot) == c.reboots; }));
    }
}

// A first report raises New and then State, and silence beyond the 200 ms time-out raises Lost:
// three events. The next report treats the wand as new again, which makes five.
TEST_F(CtlModuleTest, WandsThatFallSilentAreReportedLostAndNewAgain) {
    start();
    arrive();
    ASSERT_TRUE(opened());
    report(3);
    // Lost once the wand has been silent for the time-out.
    ASSERT_TRUE(eventually([&] { return eventsCopy().size() >= 3; }));
    report(3);
    ASSERT_TRUE(eventually([&] { return eventsCopy().size() >= 5; }));
    using E = WandStreamEvent;
    const std::vector<std::pair<std::uint8_t, E>> expected = {
        {3, E::New}, {3, E::State}, {3, E::Lost}, {3, E::New}, {3, E::State}};
    auto seen = eventsCopy();
    // The wand falls silent again after its second report, so a sixth event may already be there;
    // only the first five have a known order.
    seen.resize(5);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(logs.count("Failed to get accessibility flags"), 0u) << "a wand without options is no failure";
}

// The error is returned before anything runs, so terminate is refused as well, and started stays
// false for TearDown.
TEST_F(CtlModuleTest, InitWithoutSettingsStartsNothing) {
    ModuleContext c = context();
    c.getPersistentStorage = [] { return std::shared_ptr<storage::PersistentStorage>(); };
    EXPECT_EQ(module->init(c).error(), std::make_error_code(std::errc::bad_address));
    EXPECT_THAT(logText(), HasSubstr("Failed to obtain persistent storage"));
    EXPECT_EQ(module->terminate().error(), std::make_error_code(std::errc::state_not_recoverable));
}

// The flag is cleared first because the test terminates the module itself; TearDown must not try
// once more.
TEST_F(CtlModuleTest, TerminateTwiceIsRefused) {
    start();
    started = false;
    EXPECT_TRUE(module->terminate());
    EXPECT_EQ(module->terminate().error(), std::make_error_code(std::errc::state_not_recoverable));
}


// The simulated bus as the module reaches it, except that the first
// stream-configuration transfer after arm() is held until another one has
// completed (or, when none comes, for a while): two sends that race in the
// module overlap on the wire as they may with real glasses.
class OverlappingLink final : public ::usb::Transport {
public:
    explicit OverlappingLink(std::shared_ptr<sim::usb::SimBus> bus) : bus_(std::move(bus)) {}

    core::Result<std::vector<::usb::DeviceRecord>> listDevices() override { return bus_->listDevices(); }
    // Wraps each connection the module opens, so that its control transfers pass through the
    // link's hold. A failed open is handed on unchanged.
    core::Result<std::unique_ptr<::usb::DeviceConnection>> open(const ::usb::DeviceRecord& device) override {
        auto inner = bus_->open(device);
        if (!inner) return inner.error();
        return std::unique_ptr<::usb::DeviceConnection>(std::make_unique<Connection>(std::move(*inner), *this));
    }

    // Arms the hold for a single transfer and forgets an earlier overtaking, which would otherwise
    // release the next held transfer at once.
    void arm() {
        std::lock_guard lock(mutex_);
        armed_ = true;
        overtaken_ = false;
    }
    // Lets the test go on only when the racing transfer is really on its way. It gives false if
    // none was held within ten seconds.
    bool waitUntilHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
    }

private:
    static constexpr auto kSensorDataControl =
        static_cast<std::uint8_t>(ctlproto::ControlOutRequest::SensorDataControl0);

    class Connection final : public ::usb::DeviceConnection {
    public:
        Connection(std::unique_ptr<::usb::DeviceConnection> inner, OverlappingLink& link)
            : inner_(std::move(inner)), link_(link) {}
        core::Result<::usb::InterfaceSetting> interfaceSetting(std::uint8_t number) override {
            return inner_->interfaceSetting(number);
        }
        core::Result<> claimInterface(std::uint8_t number) override { return inner_->claimInterface(number); }
        core::Result<> selectAlternateSetting(std::uint8_t number, std::uint8_t setting) override {
            return inner_->selectAlternateSetting(number, setting);
        }
        core::Result<std::uint32_t> control(const ::usb::ControlSetup& setup, std::uint8_t* data) override {
            // Request numbers alone do not tell the direction, so a read with the same number must
            // not be taken for a configuration being sent.
            const bool configuration = !setup.deviceToHost() && setup.request == kSensorDataControl;
            // The wait comes before the inner transfer, so a configuration sent meanwhile reaches
            // the glasses first and the held, older one lands after it. That is the order the
            // module has to prevent.
            const bool held = configuration && link_.hold();
            auto moved = inner_->control(setup, data);
            // Reported only once the other transfer has completed, and not by the held one, which
            // would otherwise count as having overtaken itself.
            if (configuration && !held) link_.overtook();
            return moved;
        }
        core::Result<> submitBulk(std::uint64_t id, std::uint8_t endpoint, std::uint8_t* data, std::uint32_t length,
                                  Completion done) override {
            return inner_->submitBulk(id, endpoint, data, length, std::move(done));
        }
        void cancelBulk(std::uint64_t id) override { inner_->cancelBulk(id); }
        core::Result<core::UniqueFd> openDeviceHandle() override { return inner_->openDeviceHandle(); }

    private:
        std::unique_ptr<::usb::DeviceConnection> inner_;
        // A plain reference, so the link must outlive its connections. The fixture's transport
        // member is declared before the module and is therefore destroyed after it.
        OverlappingLink& link_;
    };

    bool hold() {
        std::unique_lock lock(mutex_);
        if (!armed_) return false;
        armed_ = false;
        held_ = true;
        // One condition variable serves both the waiting test and the held transfer, so all
        // waiters are woken and each checks its own predicate.
        changed_.notify_all();
        // Waiting releases the mutex, so another transfer can get through and report itself. When
        // the module sends one configuration at a time, none can come, and the 300 ms limit is
        // what lets this one continue.
        changed_.wait_for(lock, std::chrono::milliseconds(300), [&] { return overtaken_; });
        held_ = false;
        return true;
    }
    void overtook() {
        std::lock_guard lock(mutex_);
        // Ordinary configurations, sent while nothing is held, leave no trace.
        if (!held_) return;
        overtaken_ = true;
        changed_.notify_all();
    }

    std::shared_ptr<sim::usb::SimBus> bus_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false;
    bool held_ = false;
    bool overtaken_ = false;
};

// The streams and the device log of the module on simulated glasses, with
// subscribers whose pipes are read in this process.
class CtlStreamsTest : public CtlModuleTest {
protected:
    using StreamConfig = hmd::sensors::recording::StreamConfig;

    void startWithStreams() {
        // Set before init, so that the device log is written to this test's own directory, where
        // deviceLog() reads it.
        core::paths::setLogsDir(logDir.path());
        ModuleContext c = context();
        // Plays the core's part: instead of passing the pipe to another process, it keeps the
        // descriptor, the target process and the reply writer for subscribe() to use.
        c.requestSendHandle = [this](core::UniqueFd handle, std::int64_t processId, HandleWriter writer) {
            staged = std::move(handle);
            stagedProcess = processId;
            stagedWriter = std::move(writer);
        };
        c.getFileProvider = [] { return std::make_shared<ServiceFileProvider>(); };
        c.getClientLimits = [this] { return limits; };
        ASSERT_TRUE(module->init(c));
        started = true;
        // Counted before the arrival, so that the wait below sees the configuration sent by this
        // opening and not an earlier one.
        const int configured = glasses->requestCount(kSensorDataControl);
        arrive();
        // Open with every callback installed: the initial stream
        // configuration goes to the glasses last.
        ASSERT_TRUE(eventually([&] { return glasses->requestCount(kSensorDataControl) > configured; }));
        ASSERT_TRUE(opened());
    }
    static constexpr auto kSensorDataControl =
        static_cast<std::uint8_t>(ctlproto::ControlOutRequest::SensorDataControl0);
    // The module is terminated first, while its log directory is still set. The directory setting
    // is shared by the whole process and is reset so that it does not reach other tests.
    void TearDown() override {
        CtlModuleTest::TearDown();
        core::paths::setLogsDir({});
    }
    utils::pipe::peer::ShmClient subscribe(std::uint16_t id, ClientInfo who, const std::string& serial) {
        proto::GenericSubscribe0Packet packet;
        proto::setText(packet.serial, serial);
        packet.processId = static_cast<std::uint64_t>(who.processId);
        // The record is the 32-byte serial followed by the 8-byte process ID, which makes 40
        // bytes.
        std::vector<std::uint8_t> payload(40), out;
        EXPECT_TRUE(proto::encodeRecord(std::span(payload), packet));
        // A granted subscription shows up as this error code: the reply cannot be written yet,
        // because the pipe's handle value in the client's process is known only after the handle
        // has been sent.
        EXPECT_EQ(request(id, payload, out, who).error(), make_error_code(Error::ModuleRequestedToSendHandle));
        EXPECT_EQ(stagedProcess, who.processId);
        std::uint8_t reply[16];
        // 77 is an arbitrary handle value that must come back in the reply. The reply has 10
        // bytes: a two-byte status and the eight-byte handle.
        const auto written = stagedWriter(reply, sizeof reply, 77);
        EXPECT_TRUE(written && *written == 10u);
        proto::GenericSubscribeReply0Packet decoded;
        EXPECT_TRUE(proto::decodeRecord(std::span<const std::uint8_t>(reply, 10), decoded));
        EXPECT_EQ(decoded.status, 0);
        EXPECT_EQ(decoded.pipeHandle, 77u);
        auto reader = utils::pipe::peer::ShmClient::open(std::move(staged), std::chrono::seconds(5));
        EXPECT_TRUE(reader);
        return std::move(*reader);
    }
    // A subscription that gets no pipe: its error, or its reply's status.
    core::Result<std::uint16_t> refusedSubscription(std::uint16_t id, ClientInfo who, const std::string& serial) {
        proto::GenericSubscribe0Packet packet;
        proto::setText(packet.serial, serial);
        packet.processId = static_cast<std::uint64_t>(who.processId);
        std::vector<std::uint8_t> payload(40), out;
        EXPECT_TRUE(proto::encodeRecord(std::span(payload), packet));
        auto handled = request(id, payload, out, who);
        // Refusals come in two forms: an error, as for unknown glasses, or a reply with a non-zero
        // status and no pipe. A subscription granted against expectation would surface here as
        // ModuleRequestedToSendHandle.
        if (!handled) return handled.error();
        proto::GenericSubscribeReply0Packet decoded;
        EXPECT_TRUE(proto::decodeRecord(std::span<const std::uint8_t>(out), decoded));
        EXPECT_EQ(decoded.pipeHandle, 0u);
        return decoded.status;
    }
    Code setStreamConfig(const StreamConfig& config, ClientInfo who) {
        flatbuffers::FlatBufferBuilder builder;
        builder.Finish(hmd::sensors::recording::buildStreamConfig(builder, config));
        return setStreamConfig(std::vector<std::uint8_t>(builder.GetBufferPointer(),
                                                         builder.GetBufferPointer() + builder.GetSize()),
                               who);
    }
    // Takes raw bytes, so that a test can also send a payload that is no valid configuration.
    Code setStreamConfig(const std::vector<std::uint8_t>& payload, ClientInfo who) {
        std::vector<std::uint8_t> out;
        EXPECT_TRUE(request(proto::kSetStreamConfig, payload, out, who));
        EXPECT_EQ(out.size(), 2u);
        return out.size() == 2 ? static_cast<Code>(out[0] | out[1] << 8) : Code{0xffff};
    }
    std::string deviceLog() { return core::testing::readFile(logDir.path() / "drovel_QV0001_0.log"); }

    core::testing::TempDir logDir;
    core::UniqueFd staged;
    std::int64_t stagedProcess = -1;
    HandleWriter stagedWriter;
    ClientLimits limits;
};

TEST_F(CtlStreamsTest, StreamConfigurationsCombineTheClientsAndNeverSwitchTheTextLog) {
    startWithStreams();
    // The readers are never read in this test; holding them keeps the clients' pipes open while
    // their configurations are set.
    auto first = subscribe(proto::kSubscribeSensorData, client(1), kSerial);
    auto second = subscribe(proto::kSubscribeSensorData, client(2), kSerial);
    auto wandOnly = subscribe(proto::kSubscribeWandStream, client(3), kSerial);
    const auto initial = glasses->streamConfig();
    ASSERT_TRUE(initial);

    const auto config = [](std::uint64_t parameter, std::map<std::size_t, std::uint8_t> enables) {
        StreamConfig c;
        c.parameter = parameter;
        for (const auto& [i, v] : enables) c.enables[i] = v;
        return c;
    };
    StreamConfig on0 = config(0, {{0, 1}});
    EXPECT_EQ(setStreamConfig(on0, client(3)), Code::Success);
    EXPECT_EQ(glasses->streamConfig(), initial) << "a client without a sensor-data subscription changes nothing";

    // Client 1 also asks for switch 8, the text log. That one follows the enhanced-logging setting
    // alone, so it is missing from what the glasses receive.
    EXPECT_EQ(setStreamConfig(config(7, {{0, 1}, {3, 5}, {8, 1}, {10, 1}}), client(1)), Code::Success);
    EXPECT_EQ(glasses->streamConfig(), config(7, {{0, 1}, {3, 5}, {10, 1}})) << "switch 8 is the setting's";
    // Switch 0 stays on for client 1 and switch 1 is added for client 2. Entry 3 becomes 2, not 5
    // combined with 2, and entry 10 goes: entries that are not combined come from the last
    // configuration, as the parameter does.
    EXPECT_EQ(setStreamConfig(config(9, {{1, 1}, {3, 2}}), client(2)), Code::Success);
    EXPECT_EQ(glasses->streamConfig(), config(9, {{0, 1}, {1, 1}, {3, 2}}))
        << "the clients' switches combine; the rest follow the last configuration";

    // A payload that fails verification is answered with a code, so the connection goes on, and
    // the configuration in force is left alone.
    EXPECT_EQ(setStreamConfig(std::vector<std::uint8_t>{4, 0, 0, 0}, client(1)), Code::InvalidRequest);
    EXPECT_THAT(logText(), HasSubstr("stream config packet failed verification (4 bytes)"));

    // The new combination is sent before onClientEvent returns, which is why the check below does
    // not wait. Parameter 9 stays, since it came from client 2.
    module->onClientEvent(client(1), ClientEvent::Disconnected);
    EXPECT_EQ(glasses->streamConfig(), config(9, {{1, 1}, {3, 2}})) << "the departed client's switch 0 is gone";
}

TEST_F(CtlStreamsTest, SensorDataReachTheSubscribersOfTheirGlassesInOrder) {
    startWithStreams();
    auto reader = subscribe(proto::kSubscribeSensorData, client(1), kSerial);
    std::vector<std::vector<std::uint8_t>> sent;
    for (int i = 0; i < 20; ++i) {
        // Sizes run from 1000 to 2900 bytes, and the fill pattern starts at a different value for
        // each record, so swapped, merged or cut records are noticed.
        std::vector<std::uint8_t> record(1000 + 100 * i);
        for (std::size_t k = 0; k < record.size(); ++k) record[k] = static_cast<std::uint8_t>(i * 31 + k);
        glasses->queuePacket(sim::running::sensorDataPacket(record));
        sent.push_back(std::move(record));
    }
    ASSERT_TRUE(eventually([&] {
        glasses->deliver(*bus);
        return glasses->queuedPackets() == 0;
    }));
    // Each receive must return exactly one record: the stream keeps record boundaries as well as
    // their order.
    for (std::size_t i = 0; i < sent.size(); ++i) {
        auto got = reader.receive(std::chrono::seconds(5));
        ASSERT_TRUE(got) << i;
        EXPECT_EQ(got->bytes, sent[i]) << i;
    }
    EXPECT_EQ(module->sensorDataCounters().received, sent.size());
}

// A wand's packets carry its options, read under its session ID; glasses that
// are dropped forget them, so the next wand on the same handle starts afresh.
TEST_F(CtlStreamsTest, WandPacketsCarryTheWandsOptionsUntilItsGlassesGo) {
    // The last part of the key is the wand's session ID in hexadecimal, so this belongs to wand
    // 0x1111. It is written before the start so that the wand's first packets already carry it.
    ASSERT_TRUE(settings->set("hmd.wand.accessibility.QV0001.1111", std::uint64_t{1}, storage::WriteMode::Immediate));
    startWithStreams();
    auto reader = subscribe(proto::kSubscribeWandStream, client(1), kSerial);
    const auto next = [&] {
        proto::WandStateStream0Packet packet;
        auto got = reader.receive(std::chrono::seconds(5));
        EXPECT_TRUE(got);
        if (got) {
            EXPECT_TRUE(proto::decodeRecord(std::span<const std::uint8_t>(got->bytes), packet));
        }
        return packet;
    };
    // One report gives two packets, the announcement of the new wand and then its state; a third
    // follows once the wand has been silent for the time-out.
    report(3, 0x41);
    auto p = next();
    EXPECT_EQ(p.flags, 0x1u);
    EXPECT_EQ(p.mappedId, 0);
    // Later packets are compared with this number, so the test does not depend on where the
    // numbering starts.
    const auto firstSequence = p.sequence;
    p = next();
    EXPECT_EQ(p.flags, 0x24u);
    EXPECT_EQ(p.sequence, firstSequence + 1);
    // 0x41 has bits 0 and 6 set and 0x21 has bits 0 and 5: the option moves bit 6 to bit 5 and
    // leaves the other pressed button alone.
    EXPECT_EQ(p.buttons, 0x21) << "buttons 1 and 2 exchanged";
    p = next();
    EXPECT_EQ(p.flags, 0x2u) << "lost after its silence";
    EXPECT_EQ(p.sequence, firstSequence + 2);
    EXPECT_EQ(logs.count("Failed to get accessibility flags"), 0u);

    bus->unplug(*glasses);
    arrive(DeviceEvent::Removal);
    ASSERT_TRUE(eventually([&] { return module->ctlInterface(kSerial) == nullptr; }));
    glasses->setWands({wand(0x2222, 3)});
    // A text where a number is expected: the module logs one failure and treats the wand as having
    // no options.
    ASSERT_TRUE(settings->set("hmd.wand.accessibility.QV0001.2222", std::string("swap"), storage::WriteMode::Immediate));
    const int configured = glasses->requestCount(kSensorDataControl);
    bus->plug(glasses);
    arrive();
    // Waits for the new stream configuration and not just for the open interface, because it is
    // sent last, when the wand callbacks are in place.
    ASSERT_TRUE(eventually([&] { return glasses->requestCount(kSensorDataControl) > configured; }));
    report(3, 0x41);
    p = next();
    EXPECT_EQ(p.flags, 0x1u);
    EXPECT_GT(p.sequence, firstSequence + 2) << "numbers go on across a reconnection";
    p = next();
    // Handle 3 now carries session 0x2222, which was second in the first list and so keeps mapped
    // ID 1. The ID and the options must both follow the session and not the handle.
    EXPECT_EQ(p.mappedId, 1) << "another wand on the same handle";
    EXPECT_EQ(p.buttons, 0x41) << "and none of the first wand's options";
    EXPECT_EQ(logs.count("Failed to get accessibility flags"), 1u) << "a value that is not a number";
}

// Each pipe costs descriptors and a mapping: none for glasses that are not
// there, and per kind at most so many per connection and per user, however the
// serial is spelt; a replacement always works.
TEST_F(CtlStreamsTest, SubscriptionsAreForPresentGlassesAndBoundedPerConnectionAndUser) {
    // Set before the start, since the module asks for its limits through the context it is given
    // at init.
    limits.streamsPerConnection = 2;
    limits.streamsPerUser = 3;
    startWithStreams();
    EXPECT_EQ(refusedSubscription(proto::kSubscribeWandStream, client(1), "QV0002").error(),
              make_error_code(Error::DeviceNotFound));
    constexpr auto kRefused = static_cast<std::uint16_t>(proto::ServiceErrorCodes::Overflow);
    const auto userOf = [](std::uint64_t id, std::int64_t user) {
        ClientInfo c = client(id);
        c.userId = user;
        return c;
    };
    std::vector<utils::pipe::peer::ShmClient> held;
    // Connection 1 fills its share of two with two spellings of one serial, so a third spelling is
    // refused, while repeating a spelling replaces that stream and costs nothing. Sensor data is
    // counted apart from wand streams.
    held.push_back(subscribe(proto::kSubscribeWandStream, userOf(1, 500), "QV0001"));
    held.push_back(subscribe(proto::kSubscribeWandStream, userOf(1, 500), "qv0001"));
    EXPECT_EQ(*refusedSubscription(proto::kSubscribeWandStream, userOf(1, 500), "Qv0001"), kRefused)
        << "past the connection's share";
    held.push_back(subscribe(proto::kSubscribeWandStream, userOf(1, 500), "QV0001")) /* a replacement */;
    held.push_back(subscribe(proto::kSubscribeSensorData, userOf(1, 500), "QV0001")) /* another kind */;
    // The third wand stream of user 500. Connection 2 has used only one of its two, so the refusal
    // that follows comes from the user's limit of three.
    held.push_back(subscribe(proto::kSubscribeWandStream, userOf(2, 500), "QV0001"));
    EXPECT_EQ(*refusedSubscription(proto::kSubscribeWandStream, userOf(2, 500), "qv0001"), kRefused)
        << "past the user's share";
    held.push_back(subscribe(proto::kSubscribeWandStream, userOf(3, 501), "QV0001")) /* another user */;
    // A connection's end gives its share back.
    module->onClientEvent(userOf(1, 500), ClientEvent::Disconnected);
    // With connection 1 gone, user 500 is down to one wand stream, so the request refused before
    // now succeeds.
    held.push_back(subscribe(proto::kSubscribeWandStream, userOf(2, 500), "qv0001"));
}

TEST_F(CtlStreamsTest, TheEnhancedLoggingSettingSwitchesTheGlassesLogStream) {
    startWithStreams();
    ASSERT_TRUE(eventually([&] { return deviceLog().find("[Log stream: Disabled]") != std::string::npos; }));
    EXPECT_EQ(glasses->streamConfig()->enables[8], 0);
    struct Step {
        std::uint64_t value;
        std::uint8_t stream;
        const char* banner;
    };
    // The value is not simply on when non-zero: 1 and 3 switch the log stream on, while 2 switches
    // it off.
    for (const Step& step : {Step{1, 1, "---=== Log stream :  Enabled ===---"},
                             Step{2, 0, "---=== Log stream : Disabled ===---"},
                             Step{3, 1, "---=== Log stream :  Enabled ===---"}}) {
        SCOPED_TRACE(step.value);
        // The search starts at the old end of the log; in the third step the Enabled banner of the
        // first step is already in the file.
        const auto before = deviceLog().size();
        ASSERT_TRUE(settings->set("ctl.enhanced_logging", step.value, storage::WriteMode::Signal));
        ASSERT_TRUE(eventually([&] { return deviceLog().find(step.banner, before) != std::string::npos; }));
        // The banner is written as the switch is made; the glasses hear of it just after.
        EXPECT_TRUE(eventually([&] {
            const auto config = glasses->streamConfig();
            return config && config->enables[8] == step.stream;
        }));
    }
    // Level 3 appears as W in the log line. The text is sent after the last step has switched the
    // stream on.
    glasses->queueLog("hello from the glasses", 3);
    ASSERT_TRUE(eventually([&] {
        glasses->deliver(*bus);
        return deviceLog().find(" | W | hello from the glasses\n") != std::string::npos;
    }));
}

// Whatever sends a configuration while a client sets its own, the glasses end
// up with the combination of everything asked for: the configuration a
// racing send computed earlier never reaches them after a later one.
TEST_F(CtlStreamsTest, RacingConfigurationsLeaveTheGlassesWithTheCombinedOne) {
    auto link = std::make_shared<OverlappingLink>(bus);
    // Must be set before the start, because the module takes its transport from the context.
    transport = link;
    startWithStreams();
    auto first = subscribe(proto::kSubscribeSensorData, client(1), kSerial);
    auto second = subscribe(proto::kSubscribeSensorData, client(2), kSerial);
    auto leaving = subscribe(proto::kSubscribeSensorData, client(3), kSerial);
    const auto config = [](std::uint64_t parameter, std::size_t enable) {
        StreamConfig c;
        c.parameter = parameter;
        c.enables[enable] = 1;
        return c;
    };
    // Gives client 3 a switch of its own, so that its departure in the second case really changes
    // the combined configuration.
    ASSERT_EQ(setStreamConfig(config(30, 6), client(3)), Code::Success);

    struct Case {
        const char* what;
        std::function<void()> racer;
    };
    const Case cases[] = {
        {"another client's configuration", [&] { EXPECT_EQ(setStreamConfig(config(10, 0), client(1)), Code::Success); }},
        {"a client's departure", [&] { module->onClientEvent(client(3), ClientEvent::Disconnected); }},
        {"the logging switch",
         [&] { ASSERT_TRUE(settings->set("ctl.enhanced_logging", std::uint64_t{1}, storage::WriteMode::Signal)); }},
    };
    // Raised for each case, to 101, 102 and 103, so the parameter the glasses hold tells whether
    // they got client 2's latest request or an older one.
    std::uint64_t parameter = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int sent = glasses->requestCount(kSensorDataControl);
        // Armed before the racer starts, so that the racer's configuration is the transfer that is
        // held.
        link->arm();
        std::thread racer(c.racer);
        ASSERT_TRUE(link->waitUntilHeld());
        // Sent while the racer's older configuration is still on its way. If the module computed
        // and sent without a common lock, this one would arrive first and the older one would then
        // replace it.
        EXPECT_EQ(setStreamConfig(config(++parameter, 1), client(2)), Code::Success);
        racer.join();
        // The worker's send outlives the racer that asked for it.
        ASSERT_TRUE(eventually([&] { return glasses->requestCount(kSensorDataControl) >= sent + 2; }));
        const auto held = glasses->streamConfig();
        ASSERT_TRUE(held);
        // Compares what the glasses received last with what the module computes now from all that
        // was asked; a stale send would make the two differ.
        EXPECT_EQ(*held, module->effectiveStreamConfig(kSerial));
        EXPECT_EQ(held->parameter, parameter) << "the last configuration asked for";
        EXPECT_EQ(held->enables[1], 1);
    }
    const auto last = glasses->streamConfig();
    EXPECT_EQ(last->enables[0], 1) << "client 1 still asks for it";
    EXPECT_EQ(last->enables[6], 0) << "client 3 has gone";
    EXPECT_EQ(last->enables[8], 1) << "the setting switched the text log on";
}

// Glasses whose bulk loop died are opened again while they stay plugged in:
// the streams their subscribers asked for are switched on again.
TEST_F(CtlStreamsTest, AnAutomaticReopenGivesTheGlassesTheClientsConfigurationAgain) {
    startWithStreams();
    auto reader = subscribe(proto::kSubscribeSensorData, client(1), kSerial);
    StreamConfig wanted;
    wanted.parameter = 5;
    wanted.enables[0] = 1;
    wanted.enables[2] = 1;
    ASSERT_EQ(setStreamConfig(wanted, client(1)), Code::Success);
    ASSERT_EQ(glasses->streamConfig(), wanted);

    const int configured = glasses->requestCount(kSensorDataControl);
    // Endpoint 0x81 is an IN endpoint. The call is repeated because it can only fail a read that
    // is pending at that moment.
    ASSERT_TRUE(eventually([&] { return bus->failPendingIn(*glasses, 0x81, std::make_error_code(std::errc::io_error)); }));
    // No device event is given, so the worker has to notice the dead reads by itself. A non-null
    // interface could still be the old one, hence the checks for healthy reads and a further
    // configuration.
    ASSERT_TRUE(eventually([&] {
        const auto now = module->ctlInterface(kSerial);
        return now && now->bulkReadsHealthy() && glasses->requestCount(kSensorDataControl) > configured;
    }));
    EXPECT_EQ(glasses->streamConfig(), wanted);
    EXPECT_EQ(module->effectiveStreamConfig(kSerial), wanted);

    // Unplugged and back, the glasses start from the text-log switch alone.
    bus->unplug(*glasses);
    arrive(DeviceEvent::Removal);
    ASSERT_TRUE(eventually([&] { return module->ctlInterface(kSerial) == nullptr; }));
    const int replugged = glasses->requestCount(kSensorDataControl);
    bus->plug(glasses);
    arrive();
    ASSERT_TRUE(eventually([&] { return glasses->requestCount(kSensorDataControl) > replugged; }));
    // The client is still connected, but a real removal forgets the switches it asked for; only a
    // reopening without removal keeps them.
    EXPECT_EQ(glasses->streamConfig(), StreamConfig{});
}

}  // namespace
}  // namespace host::service
