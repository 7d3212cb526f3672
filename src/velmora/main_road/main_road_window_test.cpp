// The system's main job end to end: the real service on simulated glasses that
// arrive in their bootloader, the real client library and the application's
// window, with other clients of the service beside it. Each step is checked by
// what the user sees in the window, or by what another client reads from the
// service; each step's screenshot is saved beside the test program.
#include <algorithm>
#include <csignal>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QQuickItem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/temp_dir.h"
#include "host/linux/service/load_clients.h"
#include "host/linux/service/stream_subscribers.h"
#include "host/proto/error.h"
#include "host/proto/packet_header.h"
#include "host/proto/proto.h"
#include "host/proto/request_ids.h"
#include "ostrivel/service_test.h"
#include "utils/pipe/pipe.h"
#include "velmora/model/config.h"
#include "velmora/testing/page_steps.h"
#include "velmora/testing/window_harness.h"

namespace velmora::main_road {
namespace {

using namespace std::chrono_literals;
using namespace velmora::testing;
namespace proto = host::proto;
using Code = proto::ServiceErrorCodes;

#if defined(QUORVANE_SANITIZE_ADDRESS) || defined(QUORVANE_SANITIZE_THREAD)
// A sanitized service neither flashes a wand within the library's fixed request
// time-out nor keeps the wands' stream at the glasses' pace: the plain build
// walks those parts of the road in full.
constexpr bool kFullRun = false;
#else
constexpr bool kFullRun = true;
#endif

// What scripts/run starts on a machine without glasses.
constexpr const char* kRunDevices = "bootloader:QV000001:wands=2:pairable,movidius";
constexpr const char* kSerial = "QV000001";

std::string texts(const WindowHarness& h) { return h.visibleTexts().join(" | ").toStdString(); }

// The visible item below root whose text is exactly text.
QQuickItem* findIn(QQuickItem* root, const QString& text) {
    if (!root || !root->isVisible()) return nullptr;
    if (root->property("text").toString() == text) return root;
    for (QQuickItem* child : root->childItems())
        if (auto* found = findIn(child, text)) return found;
    return nullptr;
}

// A client of the service beside the application, on a connection of its own
// from this process, speaking the raw protocol.
class OtherClient {
public:
    bool connect() {
        pipe_ = host::service::test::connectWithRetry("QuorvaneUnicast");
        return pipe_ != nullptr;
    }

    Code lockCtl() { return simple(proto::kLockCtlInterface); }
    Code unlockCtl() { return simple(proto::kUnlockCtlInterface); }

    // Mapped wand ID to the wand's firmware version, as major.minor.patch.
    std::map<int, std::string> wandVersions() {
        proto::WandDescriptions1Packet wands;
        std::map<int, std::string> versions;
        if (!proto::decodeRecord(std::span<const std::uint8_t>(transact(proto::kGetWands1, serialPayload())), wands))
            return versions;
        for (std::size_t i = 0; i < wands.count; ++i) {
            const auto& w = wands.wands[i];
            versions[w.mappedId] = std::to_string(w.majorVersion) + "." + std::to_string(w.minorVersion) + "." +
                                   std::to_string(w.patchVersion);
        }
        return versions;
    }

    std::optional<std::uint64_t> integerSetting(const std::string& key) {
        proto::Setting0Packet setting;
        proto::setText(setting.key, key);
        setting.type = static_cast<std::uint8_t>(proto::SettingType::Integer);
        std::vector<std::uint8_t> payload(proto::kWireSize<proto::Setting0Packet>);
        if (!proto::encodeRecord(std::span(payload), setting)) return std::nullopt;
        proto::Setting0Packet got;
        if (!proto::decodeRecord(std::span<const std::uint8_t>(transact(proto::kGetSetting, payload)), got) ||
            got.type != static_cast<std::uint8_t>(proto::SettingType::Integer))
            return std::nullopt;
        return got.integerValue;
    }

    // Locks the glasses' HMD interface as an application named name; the
    // reply's status, and the device's descriptor held while the lock is.
    Code lockHmd(const std::string& name) {
        const auto payload = hmdRequest(name);
        const auto message = proto::requestMessage(proto::kLockHmdInterface, payload);
        if (!pipe_->write(message.data(), message.size(), kWait)) return Code::InvalidRequest;
        std::vector<std::uint8_t> buffer(4096);
        auto received = pipe_->readWithHandles(buffer.data(), buffer.size(), kWait);
        proto::HmdLockResult0Packet result;
        if (!received || received->size < proto::PacketHeader::kSize ||
            !proto::decodeRecord(std::span<const std::uint8_t>(buffer).subspan(
                                     proto::PacketHeader::kSize, received->size - proto::PacketHeader::kSize),
                                 result))
            return Code::InvalidRequest;
        if (!received->handles.empty()) hmdDevice_ = std::move(received->handles.front());
        return static_cast<Code>(result.status);
    }
    Code unlockHmd(const std::string& name) {
        proto::SimpleData0Packet reply;
        const auto code = proto::decodeRecord(
                              std::span<const std::uint8_t>(transact(proto::kUnlockHmdInterface, hmdRequest(name))), reply)
                              ? static_cast<Code>(reply.code)
                              : Code::InvalidRequest;
        hmdDevice_.reset();
        return code;
    }
    bool holdsHmdDevice() const { return hmdDevice_.valid(); }

private:
    static constexpr std::chrono::milliseconds kWait{15'000};

    // The reply's payload; empty when there was none, or an error reply.
    std::vector<std::uint8_t> transact(std::uint16_t id, std::span<const std::uint8_t> payload) {
        const auto message = proto::requestMessage(id, payload);
        std::vector<std::uint8_t> reply(16384);
        auto n = pipe_->transact(message.data(), message.size(), reply.data(), reply.size(), kWait);
        if (!n || *n < proto::PacketHeader::kSize ||
            (proto::decodeHeader(reply.data()).flags & proto::PacketHeader::kErrorFlag))
            return {};
        return {reply.begin() + proto::PacketHeader::kSize, reply.begin() + static_cast<std::ptrdiff_t>(*n)};
    }
    static std::vector<std::uint8_t> serialPayload() {
        proto::GenericSerial0Packet packet;
        proto::setText(packet.serial, kSerial);
        std::vector<std::uint8_t> payload(proto::kWireSize<proto::GenericSerial0Packet>);
        EXPECT_TRUE(proto::encodeRecord(std::span(payload), packet));
        return payload;
    }
    static std::vector<std::uint8_t> hmdRequest(const std::string& name) {
        proto::HmdLockRequest0Packet request;
        proto::setText(request.serial, kSerial);
        // The process at the other end of the connection: this one.
        request.processId = static_cast<std::uint64_t>(QCoreApplication::applicationPid());
        proto::setText(request.name, name);
        proto::setText(request.sdkVersion, "4.1.0");
        std::vector<std::uint8_t> payload(proto::kWireSize<proto::HmdLockRequest0Packet>);
        EXPECT_TRUE(proto::encodeRecord(std::span(payload), request));
        return payload;
    }
    Code simple(std::uint16_t id) {
        proto::SimpleData0Packet reply;
        if (!proto::decodeRecord(std::span<const std::uint8_t>(transact(id, serialPayload())), reply))
            return Code::InvalidRequest;
        return static_cast<Code>(reply.code);
    }

    std::unique_ptr<utils::pipe::Pipe> pipe_;
    core::UniqueFd hmdDevice_;
};

// Boot -> CTL lock -> pairing -> flash -> wand-state stream -> settings ->
// HMD lock -> stop, in the order a user meets them.
TEST(MainRoad, BootedGlassesPairAndUpdateAWandThatStreamsWhileOtherClientsShareTheLocksUntilTheServiceStops) {
    WindowHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start(kRunDevices));

    // Boot: the glasses arrive in their bootloader and the service boots them;
    // the vision processor's boot ROM takes its image and leaves.
    ASSERT_TRUE(h.waitForText("Ready (standby)")) << texts(h);
    EXPECT_TRUE(h.waitForNoText("Glasses (Unflashed)")) << texts(h);
    EXPECT_NE(h.find("glassesCard_QV000001"), nullptr);
    // The service's log is written behind its work: the line may come after
    // the glasses it tells of.
    const auto serviceLog = [&] { return core::testing::readFile(h.service().logs / "service.log"); };
    EXPECT_TRUE(h.waitFor([&] {
        return serviceLog().find("QV Bootloader : HMD reports firmware valid - Booting...") != std::string::npos;
    })) << serviceLog();
    EXPECT_TRUE(h.screenshot("main_road_booted.png"));

    OtherClient other;
    ASSERT_TRUE(other.connect());
    EXPECT_THAT(other.wandVersions(), ::testing::SizeIs(2)) << "the booted glasses' paired wands";

    // Pairing, from the glasses' card: the wizard holds the CTL lock from the
    // code until the user is done, and the other client is refused meanwhile.
    ASSERT_TRUE(h.click("glassesCard_QV000001")) << texts(h);
    ASSERT_TRUE(h.waitFor([&] { return h.find("wandCard_0") && h.find("wandCard_1"); })) << texts(h);
    ASSERT_TRUE(h.click("pairButton")) << texts(h);
    ASSERT_TRUE(h.waitForText("Getting Started")) << texts(h);
    ASSERT_TRUE(h.click("Ok, it's solid blue"));
    // A sanitized service on a loaded machine may outlast the library's fixed
    // request time-outs: the pairing's start or a poll of it fails, and the user
    // takes the wizard's way out. The plain build must pair.
    const auto pairingWait = kFullRun ? WindowHarness::kTimeout : std::chrono::milliseconds(5000);
    QQuickItem* code = nullptr;
    const bool coded = h.waitFor(
        [&] {
            code = h.find("pairingCode");
            return code && !code->property("text").toString().isEmpty();
        },
        pairingWait);
    if (kFullRun) {
        ASSERT_TRUE(coded) << texts(h);
    }
    bool paired = false;
    if (coded) {
        EXPECT_EQ(code->property("text").toString().size(), 7) << code->property("text").toString().toStdString();
        EXPECT_TRUE(h.screenshot("main_road_pairing_code.png"));
        EXPECT_EQ(other.lockCtl(), Code::Unavailable) << "the application pairs under the CTL lock";
        paired = h.waitForText("Connected", kFullRun ? WindowHarness::kTimeout : 3 * pairingWait);
    }
    if (kFullRun) {
        ASSERT_TRUE(paired) << texts(h);
    }
    if (paired) {
        EXPECT_TRUE(h.waitForTextContaining("Go slay dragons!"));
        EXPECT_TRUE(h.screenshot("main_road_pairing_connected.png"));
        EXPECT_EQ(other.lockCtl(), Code::Unavailable) << "held until the user is done";
        ASSERT_TRUE(h.click("Done"));
    } else {
        // The wizard's back arrow leaves it from any of its pages.
        ASSERT_TRUE(h.click("back")) << texts(h);
    }
    ASSERT_TRUE(h.waitFor([&] { return h.find("pairWandScreen") == nullptr; })) << texts(h);
    // The wizard gives the lock back as it goes, through the library's own thread.
    EXPECT_TRUE(h.waitFor([&] { return other.lockCtl() == Code::Success; })) << "the application let go";
    EXPECT_EQ(other.unlockCtl(), Code::Success);

    // Flash: the wand just paired carries other firmware than the service's own
    // and its card offers the update, which the service carries out.
    const int flashed = paired ? 2 : 0;
    const QString card = QString("wandCard_%1").arg(flashed);
    ASSERT_TRUE(h.waitFor([&] { return h.find(card) != nullptr; })) << "the new wand's card: " << texts(h);
    // A pairing the wizard gave up on may still have paired the wand.
    ASSERT_GE(other.wandVersions().size(), paired ? 3u : 2u);
    const std::string pairedVersion = other.wandVersions().at(flashed);
    QQuickItem* update = nullptr;
    ASSERT_TRUE(h.waitFor([&] { return (update = findIn(h.find(card), "Update")) != nullptr; })) << texts(h);
    EXPECT_NE(findIn(h.find(card), "Update Available"), nullptr);
    ASSERT_TRUE(h.click(update));
    ASSERT_TRUE(h.waitFor([&] {
        auto* dialog = h.find(card)->findChild<QObject*>("flashDialog");
        return dialog && dialog->property("opened").toBool();
    })) << texts(h);
    EXPECT_TRUE(h.waitForTextContaining(QString::fromStdString(pairedVersion) + QString::fromUtf8(" ⟶ ")));
    EXPECT_TRUE(h.waitForText("Your wand may turn off and on several times."));
    EXPECT_TRUE(h.screenshot("main_road_flash_dialog.png"));
    if (kFullRun) {
        ASSERT_TRUE(h.click("flashOk"));
        ASSERT_TRUE(h.waitFor([&] { return h.consoleLog().find("FLASH RESULT: ") != std::string::npos; }))
            << h.consoleLog();
        EXPECT_THAT(h.consoleLog(), ::testing::HasSubstr("Request wand flash : QV000001 /  / 2"));
        ASSERT_TRUE(h.waitForNoText("Update Firmware")) << "the dialog closes by itself: " << texts(h);
        EXPECT_NE(other.wandVersions().at(2), pairedVersion) << "the service flashed it";
        EXPECT_TRUE(h.waitFor([&] { return findIn(h.find(card), "Update") == nullptr; }))
            << "the card sees the wand up to date: " << texts(h);
        EXPECT_EQ(other.lockCtl(), Code::Success) << "the flash gave the CTL lock back";
        EXPECT_EQ(other.unlockCtl(), Code::Success);
        EXPECT_TRUE(h.screenshot("main_road_flashed.png"));
    } else {
        ASSERT_TRUE(h.click("Cancel"));
        ASSERT_TRUE(h.waitForNoText("Update Firmware")) << texts(h);
    }

    // Wand-state stream: a subscriber process gets every wand's states, the
    // paired and the flashed one among them, in numbered order.
    {
        host::service::test::SubscriberProcess subscriber;
        const auto& service = h.service();
        ASSERT_TRUE(subscriber.start(service.runtime, h.folder(), "wands", "QuorvaneUnicast", kSerial,
                                     kFullRun ? 3000ms : 8000ms, {"wand"}))
            << subscriber.diagnostics();
        // The window goes on while the subscriber reads.
        ASSERT_TRUE(h.waitFor([&] { return !subscriber.running(); })) << "the subscriber ends after its time";
        EXPECT_EQ(subscriber.finish(), 0);
        std::map<int, std::vector<std::uint32_t>> sequences;
        for (const auto& record : subscriber.records()) {
            proto::WandStateStream0Packet packet;
            if (record.stream != 1 || !proto::decodeRecord(std::span<const std::uint8_t>(record.bytes), packet))
                continue;
            sequences[packet.mappedId].push_back(packet.sequence);
        }
        // A sanitized service reads the glasses' packets behind their pace, and
        // the wand paired last joins their stream behind all that is queued.
        // Glasses whose pairing the library gave up on stay in pairing mode,
        // and a sanitized service has been seen to stream nothing then.
        if (kFullRun || paired) {
            ASSERT_THAT(sequences, ::testing::AllOf(::testing::Contains(::testing::Key(0)),
                                                    ::testing::Contains(::testing::Key(1))))
                << core::testing::readFile(service.logs / "service.log");
        }
        if (kFullRun) {
            ASSERT_THAT(sequences, ::testing::Contains(::testing::Key(2))) << "the wand paired and flashed";
        }
        for (const auto& [mappedId, numbers] : sequences) {
            SCOPED_TRACE(mappedId);
            EXPECT_GT(numbers.size(), kFullRun ? 10u : 0u);
            EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()) &&
                        std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end());
        }
    }

    // Settings, through the drawer: enhanced logging reaches the service, where
    // the other client reads it.
    ASSERT_TRUE(h.click("backButton")) << texts(h);
    ASSERT_TRUE(h.waitForText("Ready (standby)")) << texts(h);
    ASSERT_TRUE(h.click("drawerButton"));
    ASSERT_TRUE(h.click("Settings")) << texts(h);
    ASSERT_TRUE(h.waitForText("Enhanced logging")) << texts(h);
    EXPECT_EQ(other.integerSetting("ctl.enhanced_logging"), std::optional<std::uint64_t>(0));
    ASSERT_TRUE(h.click("enhancedLogging"));
    ASSERT_TRUE(h.waitFor([&] { return h.find("enhancedLogging")->property("checked").toBool(); }));
    EXPECT_TRUE(h.waitFor([&] { return other.integerSetting("ctl.enhanced_logging") == 1u; }));
    EXPECT_TRUE(h.screenshot("main_road_settings.png"));
    ASSERT_TRUE(h.click("back")) << texts(h);

    // HMD lock: another application takes the glasses, and their card shows it
    // by name until it lets go.
    ASSERT_TRUE(h.waitForText("Ready (standby)")) << texts(h);
    ASSERT_EQ(other.lockHmd("Quorvane Sandbox"), Code::Success) << serviceLog();
    EXPECT_TRUE(other.holdsHmdDevice()) << "the glasses' device came with the lock";
    ASSERT_TRUE(h.waitForText("Quorvane Sandbox")) << texts(h);
    EXPECT_TRUE(h.waitForNoText("Ready (standby)"));
    EXPECT_TRUE(h.screenshot("main_road_hmd_lock.png"));
    EXPECT_EQ(other.unlockHmd("Quorvane Sandbox"), Code::Success);
    EXPECT_TRUE(h.waitForText("Ready (standby)")) << texts(h);

    // Stop, as a stop of the service's unit would: the service ends cleanly and
    // the application shows it gone, then closes.
    ASSERT_TRUE(h.service().child.signal(SIGTERM));
    // A sanitized service on a loaded machine may still be finishing its
    // workers' device polls.
    EXPECT_EQ(h.service().child.waitExit(kFullRun ? WindowHarness::kTimeout : 3 * WindowHarness::kTimeout),
              std::optional<int>(0));
    ASSERT_TRUE(h.waitForText("Service disconnected")) << texts(h);
    EXPECT_TRUE(h.waitForNoText("Quorvane Sandbox"));
    EXPECT_TRUE(h.screenshot("main_road_stopped.png"));
    ASSERT_TRUE(h.closeApplication());
    // A pairing that went wrong (only a sanitized run may take that way) has logged why.
    if (paired) {
        EXPECT_THAT(h.consoleLog(), ::testing::Not(::testing::HasSubstr(" | E | "))) << "no step went wrong on the way";
    }
}

// At the window's smallest size every screen and dialog shows its texts whole
// (a view that scrolls may hold more than it shows), and the device page's
// "+" keeps clear of the wand cards' menus.
TEST(MainRoad, EveryScreenFitsWholeAtTheWindowsSmallestSize) {
    WindowHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start());
    const QSize smallest = h.window().minimumSize();
    ASSERT_GT(smallest.width(), 0);
    ASSERT_GT(smallest.height(), 0);
    h.window().resize(smallest);
    ASSERT_TRUE(h.waitFor([&] { return h.window().size() == smallest; }));
    ASSERT_TRUE(h.waitForText("Ready (standby)")) << texts(h);
    const auto fits = [&](const std::string& screen) {
        SCOPED_TRACE(screen);
        ASSERT_TRUE(h.settle() && h.drawFrame());
        const QStringList cut = cutTexts(h);
        EXPECT_TRUE(cut.isEmpty()) << cut.join("\n").toStdString();
        EXPECT_TRUE(h.screenshot("smallest_" + screen + ".png"));
    };
    // Each wand card has dialogs of the same names, the card's own (a list's
    // rows are not the window's children): the one that shows counts.
    const auto shows = [&](const char* name, const char* state) {
        auto all = h.window().findChildren<QObject*>(name);
        for (const char* card : {"wandCard_0", "wandCard_1"})
            if (auto* item = h.find(card)) all += item->findChildren<QObject*>(name);
        return std::any_of(all.begin(), all.end(), [&](QObject* d) { return d->property(state).toBool(); });
    };
    const auto dialog = [&](const char* opener, const char* name, const std::string& screen) {
        ASSERT_TRUE(h.click(opener)) << texts(h);
        ASSERT_TRUE(h.waitFor([&] { return shows(name, "opened"); })) << texts(h);
        ASSERT_NO_FATAL_FAILURE(fits(screen));
        h.pressKey(Qt::Key_Escape);
        ASSERT_TRUE(h.waitFor([&] { return !shows(name, "visible"); })) << screen << " closes on Escape";
    };
    ASSERT_NO_FATAL_FAILURE(fits("home"));
    ASSERT_TRUE(h.click("drawerButton"));
    ASSERT_TRUE(h.waitForText("Release Notes")) << texts(h);
    ASSERT_NO_FATAL_FAILURE(fits("drawer"));
    ASSERT_NO_FATAL_FAILURE(dialog("About", "aboutDialog", "about"));

    h.navigate("/settings");
    ASSERT_TRUE(h.waitForText("Save log package")) << texts(h);
    ASSERT_NO_FATAL_FAILURE(fits("settings"));
    ASSERT_NO_FATAL_FAILURE(dialog("Save log package", "saveLogDialog", "save_dialog"));
    h.pressKey(Qt::Key_Escape);
    h.navigate("/releaseNotes");
    ASSERT_TRUE(h.waitFor([&] { return h.find("releaseNotesView") != nullptr; }));
    ASSERT_NO_FATAL_FAILURE(fits("release_notes"));
    h.pressKey(Qt::Key_Escape);

    ASSERT_TRUE(h.click("glassesCard_QV000001")) << texts(h);
    ASSERT_TRUE(h.waitFor([&] { return h.find("wandCard_0") && h.find("wandCard_1"); })) << texts(h);
    ASSERT_NO_FATAL_FAILURE(fits("wands"));
    const auto scene = [](QQuickItem* item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); };
    for (const char* menu : {"wandMenu_0", "wandMenu_1"})
        EXPECT_FALSE(scene(h.find("pairButton")).intersects(scene(h.find(menu)))) << "\"+\" covers " << menu;
    ASSERT_TRUE(h.click("wandMenu_0"));
    ASSERT_NO_FATAL_FAILURE(dialog("Show Details", "detailsDialog", "wand_details"));
    ASSERT_TRUE(h.click("wandMenu_0"));
    ASSERT_NO_FATAL_FAILURE(dialog("Preferences", "preferencesDialog", "wand_preferences"));
    ASSERT_TRUE(h.click(h.find("wandCard_0")->findChild<QQuickItem*>("updateButton"))) << texts(h);
    ASSERT_TRUE(h.waitForText("Update Firmware")) << texts(h);
    ASSERT_NO_FATAL_FAILURE(fits("wand_update"));
    ASSERT_TRUE(h.click("Cancel"));
    ASSERT_TRUE(h.waitForNoText("Update Firmware")) << texts(h);
    ASSERT_TRUE(h.click("statusTab"));
    ASSERT_NO_FATAL_FAILURE(fits("status"));
    ASSERT_TRUE(h.click("actionsTab"));
    ASSERT_TRUE(h.waitForText("Adjust Pupillary Distance")) << texts(h);
    ASSERT_NO_FATAL_FAILURE(fits("actions"));
    ASSERT_NO_FATAL_FAILURE(dialog("Set Friendly Name", "nameDialog", "name_dialog"));
    ASSERT_NO_FATAL_FAILURE(dialog("Adjust Pupillary Distance", "ipdDialog", "ipd_dialog"));
    ASSERT_TRUE(h.click("wandsTab"));
    ASSERT_TRUE(h.click("pairButton"));
    ASSERT_TRUE(h.waitForText("Getting Started")) << texts(h);
    ASSERT_NO_FATAL_FAILURE(fits("pair_wand"));
}

}  // namespace
}  // namespace velmora::main_road
