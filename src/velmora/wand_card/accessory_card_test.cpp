/*
 * Checks the card's texts as plain functions, then a whole card against a fake service channel. A
 * card sends its calls as it is made or used; the test answers them by name and compares the calls
 * recorded, the card's state and the notices to the user. A new card reads its flags first and the
 * developer mode second, both through "getIntegerSetting", so the order of the answers decides
 * which read gets which value.
 */
#include "velmora/wand_card/accessory_card.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/temp_dir.h"
#include "velmora/testing/fake_model.h"

namespace velmora::wand_card {
namespace {

using channel::FakeChannel;
using channel::Map;
using channel::Value;
using model::WandStatus;
using model::WandVersion;
using ::testing::ElementsAre;

// The session id appears in hex at the end of the settings key ("G1.1234"), and the mapped id in
// the flash call. The default flags mean calibrated.
WandStatus wand(std::int64_t major, std::int64_t minor, std::int64_t patch, std::int64_t flags = 1) {
    WandStatus w;
    w.sessionId = 0x1234;
    w.mappedId = 2;
    w.majorVersion = major;
    w.minorVersion = minor;
    w.patchVersion = patch;
    w.statusFlags = flags;
    return w;
}

TEST(WandCardTexts, TheSubtitleAndTheUpdateFollowTheVersionsAndTheCalibration) {
    struct Case {
        const char* name;
        WandStatus wand;
        std::optional<WandVersion> available;
        const char* subtitle;
        bool update;
    };
    // The first two cases differ only in the calibration flag, the next three only in one version
    // number. In the engineering case major 0x81 prints as 1 like the service's, yet counts as
    // different. The last two must give no update although the numbers differ or are not there.
    const Case cases[] = {
        {"same version, calibrated", wand(1, 2, 3, 1), WandVersion{1, 2, 3}, "Connected", false},
        {"same version, not calibrated", wand(1, 2, 3, 0), WandVersion{1, 2, 3}, "Calibration Invalid", false},
        {"older", wand(1, 2, 3), WandVersion{1, 2, 4}, "Update Available", true},
        {"newer counts as well", wand(1, 2, 5), WandVersion{1, 2, 4}, "Update Available", true},
        {"engineering build", wand(0x81, 2, 3), WandVersion{1, 2, 3}, "Update Available", true},
        {"service carries none readable", wand(1, 2, 3), WandVersion{0, 0, 0}, "Update Status Unknown", false},
        {"no list yet", wand(1, 2, 3), std::nullopt, "Update Status Unknown", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wandSubtitle(c.wand, c.available), c.subtitle);
        EXPECT_EQ(isOutOfDate(c.wand, c.available), c.update);
    }
    // The empty path shows the service's version, a picked one only "<File>"; the suffix belongs
    // to the wand's side alone.
    EXPECT_EQ(flashTargetLine(wand(0x81, 2, 3), WandVersion{1, 2, 3}, ""), QString::fromUtf8("1.2.3 ENG ⟶ 1.2.3"));
    EXPECT_EQ(flashTargetLine(wand(1, 2, 3), WandVersion{1, 2, 4}, "/tmp/w.bin"), QString::fromUtf8("1.2.3 ⟶ <File>"));
}

TEST(WandCardTexts, DetailsNameTheChipTheIdsInHexAndSplitTheSerial) {
    auto w = wand(1, 0, 7);
    // 255 and 10 come out as ff and a, which decimal output would not; chip 3 is one above the
    // highest number with a name.
    w.sessionId = 255;
    w.mappedId = 10;
    w.imuChip = 3;
    w.pcbRevision = 4;
    w.serial = "0123456789ABCDEFfedcba9876543210";
    EXPECT_THAT(wandDetailLines(w), ElementsAre("Version : 1.0.7", "Fingerprint : -", "PCB Rev : 4", "IMU : <<Unknown>>",
                                                "Stable : 0xff", "Mapped : 0xa", "0123456789ABCDEF", "fedcba9876543210"));
    // Eight characters fit on the first serial line; the second must still be there, empty, so
    // that the positions hold.
    w.serial = "SHORT123";
    w.imuChip = 2;
    w.hash = "ab01";
    auto lines = wandDetailLines(w);
    EXPECT_EQ(lines[1], "Fingerprint : ab01");
    EXPECT_EQ(lines[3], "IMU : BMI270");
    EXPECT_EQ(lines[6], "SHORT123");
    EXPECT_EQ(lines[7], "");
}

// Gives each test a model on a fake channel and the application object that timers and signal
// waits need for their event loop. QCoreApplication keeps a reference to argc and uses argv for as
// long as it lives, so both are static.
struct CardTest : ::testing::Test, testing::FakeModel {
    static inline int argc = 1;
    static inline char arg0[] = "velmora_wand_card_test";
    static inline char* argv[] = {arg0, nullptr};
    QCoreApplication app{argc, argv};
    std::vector<std::string> told;
    CardTest() {
        // Collects what the card passes to tellUser(), in order.
        config.addNoticeListener([this](const std::string& t) { told.push_back(t); });
        // Connected from the start: otherwise canEdit() is false, and preferences and updates
        // return without a call.
        serviceState(1);
    }
};

TEST_F(CardTest, PreferencesWriteAllFlagsWithTheSwitchedOneChanged) {
    AccessoryCardState card(config, "G1", wand(1, 2, 3), WandVersion{1, 2, 3});
    ASSERT_TRUE(channel.answerValue("getIntegerSetting", Value(1)));  // the wand's flags: buttons swapped
    EXPECT_TRUE(card.swapOneTwo());
    EXPECT_FALSE(card.invertY());
    // Neither write has been answered when the next toggle comes, so the second builds on the
    // value shown: 1 | 2 = 3, then 3 & ~2 = 1. The swap bit survives both.
    card.toggleInvertY(true);
    card.toggleInvertY(false);
    EXPECT_THAT(calls("setIntegerSetting"),
                ElementsAre(R"({key: "hmd.wand.accessibility.G1.1234", value: 3})",
                            R"({key: "hmd.wand.accessibility.G1.1234", value: 1})"));
}

TEST_F(CardTest, APreferenceTheServiceDidNotTakeSwitchesBack) {
    AccessoryCardState card(config, "G1", wand(1, 2, 3), WandVersion{1, 2, 3});
    ASSERT_TRUE(channel.answerValue("getIntegerSetting", Value(2)));  // Y inverted
    card.toggleSwapOneTwo(true);
    EXPECT_TRUE(card.swapOneTwo());
    // The card showed 3 while it waited; the failed write takes it back to the stored 2, so the
    // swap goes and the inverted Y stays.
    ASSERT_TRUE(channel.answerError("setIntegerSetting", "NotConnected"));
    EXPECT_FALSE(card.swapOneTwo());
    EXPECT_TRUE(card.invertY());
    EXPECT_THAT(told, ElementsAre("The wand's preferences were not saved: the service is not reachable"));
    serviceState(0);
    // The count stays at the one write from above, because writeFlags() returns before it edits
    // anything.
    card.toggleSwapOneTwo(true);
    EXPECT_EQ(calls("setIntegerSetting").size(), 1u) << "nothing while the service is away";
}

// How an update ended, once the service has answered; the dialog's own time
// does not wait for it.
TEST_F(CardTest, TheUserIsToldHowAnUpdateEndedWithItsReason) {
    core::testing::TempDir dir;
    const auto file = dir.path() / "wand.bin";
    // The content does not matter: the card only tries to open the file, and the fake service
    // never flashes it.
    core::testing::writeFile(file, "garbage");
    struct Case {
        const char* name;
        std::string path;
        // "Failed" leads to the text for a device failure, "Error" to the branch that looks at the
        // file, and "InvalidState" keeps the error's own message.
        std::optional<std::string> errorCode;  // none: flashed
        bool removeFile;
        std::string told;
    };
    const Case cases[] = {
        {"flashed", "", std::nullopt, false, "The wand's firmware was updated"},
        {"the glasses failed", file.string(), "Failed", false,
         "The wand's firmware was not updated: the glasses failed to flash it"},
        {"the file went", file.string(), "Error", true,
         "The wand's firmware was not updated: the file " + file.string() + " cannot be read"},
        {"another client holds the glasses", "", "InvalidState", false,
         "The wand's firmware was not updated: another application is using the glasses"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        told.clear();
        // A new card for each case, as one whose dialog is still open ignores a second "Ok".
        AccessoryCardState card(config, "G1", wand(1, 2, 3), WandVersion{1, 2, 4});
        card.flashFirmware(QString::fromStdString(c.path));
        // Removed between the call and its answer, since the file is tried only when the answer
        // arrives.
        if (c.removeFile) std::filesystem::remove(file);
        EXPECT_THAT(told, ::testing::IsEmpty()) << "told once the service answers";
        if (c.errorCode) {
            ASSERT_TRUE(channel.answerError("flashWand", *c.errorCode));
        } else {
            ASSERT_TRUE(channel.answerValue("flashWand", Value(std::int64_t{0})));
        }
        EXPECT_THAT(told, ElementsAre(c.told));
    }
}

TEST_F(CardTest, TheMenuOffersAlternateFirmwareInDeveloperModeOnly) {
    AccessoryCardState card(config, "G1", wand(1, 2, 3), WandVersion{1, 2, 3});
    EXPECT_THAT(card.menuEntries(), ElementsAre("Show Details", "Preferences")) << "not known yet counts as off";
    // The flags read first, then the mode.
    ASSERT_TRUE(channel.answerValue("getIntegerSetting", Value()));
    // The first answer went to the flags, so this one reaches the mode read sent when the card was
    // made. The read from the menuEntries() call above is still waiting.
    ASSERT_TRUE(channel.answerValue("getIntegerSetting", Value(1)));
    // Every showing of the menu asks for the mode again.
    EXPECT_THAT(card.menuEntries(), ElementsAre("Show Details", "Preferences", "", "Load Alternate Firmware"));
    EXPECT_TRUE(card.developer());
}

TEST_F(CardTest, OkFlashesOnceUntilTheDialogClosesAndCancelClosesAtOnce) {
    AccessoryCardState card(config, "G1", wand(1, 2, 3), WandVersion{1, 2, 4});
    // Short enough for the timer to run out within the 400 ms waited below, so the absence of a
    // second signal proves something.
    card.setFlashDialogTime(std::chrono::milliseconds(100));
    QSignalSpy closes(&card, &AccessoryCardState::closeFlashDialog);
    card.flashFirmware("/tmp/alt.bin");
    EXPECT_TRUE(card.flashing());
    card.flashFirmware("/tmp/alt.bin");  // "Ok" is disabled meanwhile
    EXPECT_THAT(calls("flashWand"), ElementsAre(R"({firmware: "/tmp/alt.bin", mappedId: 2, serial: "G1"})"));

    // The update is not answered in this test, so closing depends on the dialog alone.
    card.cancelFlashDialog();
    EXPECT_FALSE(card.flashing());
    EXPECT_EQ(closes.count(), 1);
    // The timer of that "Ok" runs out later and closes nothing more.
    EXPECT_FALSE(closes.wait(400));
    EXPECT_EQ(closes.count(), 1);

    // Opened again, "Ok" is enabled; the dialog then closes by itself.
    card.flashFirmware("");
    EXPECT_TRUE(card.flashing());
    // Returns as soon as the signal comes; the 5000 ms are only the limit for a slow machine.
    ASSERT_TRUE(closes.wait(5000));
    EXPECT_FALSE(card.flashing());
    // The second "Ok" sent its own call although the first update was never answered: the open
    // dialog is what holds it back.
    EXPECT_EQ(calls("flashWand").size(), 2u);
}

}  // namespace
}  // namespace velmora::wand_card
