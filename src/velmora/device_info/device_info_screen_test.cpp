/*
 * Checks the logic behind the device info screen without a window: first the free functions that
 * turn values into texts and limits, then DeviceInfoScreenState on top of a fake channel. Creating
 * the state sends its reads, and nothing completes until a test answers the waiting request by
 * hand, with a value or an error. That lets a test look at the screen while a write is still out,
 * and choose how it ends. Service state and device lists are pushed in the same way, and each test
 * checks both what is shown and which calls went out.
 */
#include "velmora/device_info/device_info_screen.h"

#include <QSignalSpy>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velmora/testing/fake_model.h"

namespace velmora::device_info {
namespace {

using channel::FakeChannel;
using channel::Value;
using model::ConnectedDevice;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Values are in metres. 0.0585 is 58.5 mm and shows as 59, 0.0634 is 63.4 mm and shows as 63. The
// text is not limited, so 0.09 reads 90 mm, while clampIpd brings it down to 0.08. The slider gets
// one division per millimetre: 0.08 - 0.04 gives 40.
TEST(Ipd, MillimetresRoundHalvesUpAndTheDialogStaysWithinTheLimits) {
    EXPECT_EQ(ipdText(0.0585), "59 mm");
    EXPECT_EQ(ipdText(0.09), "90 mm");
    EXPECT_EQ(ipdText(0.0634), "63 mm");
    EXPECT_EQ(ipdDivisions(0.04, 0.08), 40);
    EXPECT_EQ(ipdDivisions(0.0, 0.0), 0);
    EXPECT_DOUBLE_EQ(clampIpd(0.09, 0.04, 0.08), 0.08);
    EXPECT_DOUBLE_EQ(clampIpd(0.0585, 0.04, 0.08), 0.0585);
    // With both limits at zero a plain clamp would turn any distance into 0, so the value has to
    // pass through unchanged.
    EXPECT_DOUBLE_EQ(clampIpd(0.0585, 0.0, 0.0), 0.0585) << "limits not read yet";
}

TEST(FriendlyName, ALongNameIsCutBetweenCharactersToWhatTheServiceKeeps) {
    EXPECT_EQ(cutToStoredName("Lab1"), "Lab1");
    EXPECT_EQ(cutToStoredName(std::string(300, 'a')), std::string(261, 'a'));
    // A two-byte character across the limit goes whole.
    EXPECT_EQ(cutToStoredName(std::string(260, 'a') + "\u00e9b"), std::string(260, 'a'));
    // 259 bytes plus the two of the accented letter make exactly 261, so the letter stays and only
    // the "b" is dropped. With 260 before it, the letter would end at byte 262 and is left out.
    EXPECT_EQ(cutToStoredName(std::string(259, 'a') + "\u00e9b"), std::string(259, 'a') + "\u00e9");
}

TEST(StatusTab, TextsFollowTheDeviceKind) {
    struct Case {
        std::optional<ConnectedDevice> device;
        std::optional<model::BootloaderStatus> status;
        StatusTexts want;
    };
    // Only kind 2 is tried with and without a bootloader status, as its text depends on it. A
    // missing device leaves the revision empty, whereas a connected one shows "0".
    const Case cases[] = {
        {ConnectedDevice{0, "X"}, {}, {"", "Unknown", "0", "X"}},
        {ConnectedDevice{1, "X"}, {}, {"", "Glasses (Unflashed)", "0", "X"}},
        {ConnectedDevice{2, "X"}, {}, {"Initializing...", "Glasses", "0", "X"}},
        {ConnectedDevice{2, "X"}, model::BootloaderStatus{1, 0, "X"}, {"Ready to boot", "Glasses", "0", "X"}},
        {ConnectedDevice{3, "X"}, {}, {"Connected", "Glasses", "0", "X"}},
        {ConnectedDevice{4, "X"}, {}, {"Starting", "Glasses", "0", "X"}},
        {std::nullopt, {}, {"", "Disconnected", "", ""}},
    };
    for (const auto& c : cases) {
        // An absent status is passed as a null pointer, otherwise the pointer refers to the
        // table's own entry.
        auto t = statusTexts(c.device, c.status ? &*c.status : nullptr);
        SCOPED_TRACE(t.type.toStdString());
        EXPECT_EQ(t.status, c.want.status);
        EXPECT_EQ(t.type, c.want.type);
        EXPECT_EQ(t.revision, c.want.revision);
        EXPECT_EQ(t.serial, c.want.serial);
    }
}

// The service is up and G1 is in the model's device list before a test body creates its screen.
// Each connect() hands over a whole new list, so a test replaces G1 simply by leaving it out.
struct DeviceInfoTest : ::testing::Test, testing::FakeModel {
    std::vector<std::string> told;
    DeviceInfoTest() {
        config.addNoticeListener([this](const std::string& t) { told.push_back(t); });
        serviceState(1);
        connect({{3, "G1"}});
    }
};

TEST_F(DeviceInfoTest, OpeningWritesNothingBackAndOnlyTheUsersEditsAreWritten) {
    DeviceInfoScreenState info(config, ConnectedDevice{3, "G1"});
    // The reads: a name read that fails, glasses without their own IPD (the
    // model answers with the default), the limits.
    ASSERT_TRUE(channel.answerError("getStringSetting", "Failed"));
    // Answers until no floating read is waiting, so the test doesn't depend on how many there are.
    while (channel.answerValue("getFloatingSetting", Value(0.0634))) {}
    EXPECT_EQ(info.friendlyNameText(), "<Not Set>");
    EXPECT_EQ(info.ipdValueText(), "63 mm");
    EXPECT_THAT(calls("setStringSetting"), IsEmpty()) << "a failed read must not erase the stored name";
    EXPECT_THAT(calls("setFloatingSetting"), IsEmpty()) << "the default IPD is not the glasses' own";

    // Each differing text is a write of its own, four in all. None has been answered yet, so the
    // repeated "Lab1" is recognised by comparing with the name shown, not with one the service
    // confirmed.
    for (const char* typed : {"L", "La", "Lab", "Lab1"}) info.setFriendlyName(typed);
    info.setFriendlyName("Lab1");  // unchanged: nothing more to write
    EXPECT_EQ(calls("setStringSetting").size(), 4u);
    EXPECT_EQ(info.friendlyNameText(), "Lab1");
    info.adjustIpd(0.065);
    info.adjustIpd(0.065);
    EXPECT_EQ(calls("setFloatingSetting").size(), 1u);
    EXPECT_EQ(info.ipdValueText(), "65 mm");
}

// A write the service did not take shows what it holds again, and says why.
TEST_F(DeviceInfoTest, AFailedWriteReturnsToTheStoredValueAndTellsTheUser) {
    DeviceInfoScreenState info(config, ConnectedDevice{3, "G1"});
    ASSERT_TRUE(channel.answerValue("getStringSetting", Value("Lab Glasses")));
    for (double v : {0.04, 0.08, 0.066}) ASSERT_TRUE(channel.answerValue("getFloatingSetting", Value(v)));  // min, max, own
    info.setFriendlyName("Offline Name");
    EXPECT_EQ(info.friendlyNameText(), "Offline Name") << "shown while its write is out";
    info.adjustIpd(0.056);
    EXPECT_EQ(info.ipdValueText(), "56 mm");
    ASSERT_TRUE(channel.answerError("setStringSetting", "NotConnected"));
    ASSERT_TRUE(channel.answerError("setFloatingSetting", "Error"));
    EXPECT_EQ(info.friendlyNameText(), "Lab Glasses");
    EXPECT_EQ(info.ipdValueText(), "66 mm");
    EXPECT_DOUBLE_EQ(info.dialogIpd(), 0.066) << "the dialog's slider goes back too";
    // One notice per failed write, in the order the failures arrived, with the reason worded from
    // the error code.
    EXPECT_THAT(told, ElementsAre("The friendly name was not saved: the service is not reachable",
                                  "The pupillary distance was not saved: the request to the service failed"));

    // Two edits in a row, the first refused: what shows is the last one the service took.
    info.adjustIpd(0.060);
    // Both writes are out when the first is refused. Going back to the stored 66 mm at that point
    // would hide the newer edit, so 61 mm stays until its own answer arrives.
    info.adjustIpd(0.061);
    ASSERT_TRUE(channel.answerError("setFloatingSetting", "Error"));
    EXPECT_EQ(info.ipdValueText(), "61 mm") << "the later edit is still out";
    ASSERT_TRUE(channel.answerValue("setFloatingSetting", Value()));
    EXPECT_EQ(info.ipdValueText(), "61 mm");
}

// While the service is away the screen says so and takes no edit; back, it
// shows what the service holds.
TEST_F(DeviceInfoTest, WhileTheServiceIsAwayNothingIsEditedAndBackItReadsAgain) {
    DeviceInfoScreenState info(config, ConnectedDevice{3, "G1"});
    ASSERT_TRUE(channel.answerValue("getStringSetting", Value("Lab Glasses")));
    while (channel.answerValue("getFloatingSetting", Value(0.066))) {}
    EXPECT_TRUE(info.canEdit());
    serviceState(0);
    EXPECT_FALSE(info.serviceConnected());
    EXPECT_FALSE(info.canEdit());
    EXPECT_EQ(info.statusText(), "Service disconnected");
    // The setters themselves must drop the edit, not just canEdit() report false: no write goes
    // out and the shown name doesn't change.
    info.setFriendlyName("Offline Name");
    info.adjustIpd(0.056);
    EXPECT_THAT(calls("setStringSetting"), IsEmpty());
    EXPECT_THAT(calls("setFloatingSetting"), IsEmpty());
    EXPECT_EQ(info.friendlyNameText(), "Lab Glasses");

    serviceState(1);
    EXPECT_TRUE(info.canEdit());
    // The earlier name read was already answered, so this succeeds only if the reconnection sent a
    // new one.
    ASSERT_TRUE(channel.answerValue("getStringSetting", Value("Bench 2"))) << "the name is read again";
    while (channel.answerValue("getFloatingSetting", Value(0.061))) {}
    EXPECT_EQ(info.friendlyNameText(), "Bench 2");
    EXPECT_EQ(info.ipdValueText(), "61 mm");
    EXPECT_EQ(info.statusText(), "Connected");
}

TEST_F(DeviceInfoTest, OnlyAListFromTheServiceWithoutTheDeviceLeavesForHomeAndOnlyOnce) {
    connect({{3, "OTHER"}});  // the cache at creation does not hold the device
    DeviceInfoScreenState info(config, ConnectedDevice{3, "G1"});
    QSignalSpy home(&info, &DeviceInfoScreenState::returnHome);
    EXPECT_EQ(home.count(), 0);
    EXPECT_FALSE(info.connected());
    EXPECT_EQ(info.typeText(), "Disconnected");

    connect({{3, "G1"}, {3, "OTHER"}});
    EXPECT_TRUE(info.connected());
    EXPECT_EQ(info.statusText(), "Connected");
    // The device is matched by its serial, so a changed kind updates the type and doesn't count as
    // a loss.
    connect({{2, "G1"}});  // rebooted into its bootloader: the same glasses, another kind
    EXPECT_EQ(info.deviceType(), 2);
    EXPECT_EQ(home.count(), 0);

    connect({{3, "OTHER"}});
    EXPECT_EQ(home.count(), 1);
    connect({});
    EXPECT_EQ(home.count(), 1) << "one return, however many lists follow";
}

TEST_F(DeviceInfoTest, BootIsOfferedToGlassesReadyToBootOnly) {
    connect({{2, "G1"}});
    DeviceInfoScreenState info(config, ConnectedDevice{2, "G1"});
    EXPECT_FALSE(info.bootAvailable()) << "no status yet";
    // Delivers a status the way the service does, as a list whose entries are JSON strings.
    auto status = [&](int s) {
        ASSERT_EQ(channel.call("onBootloaderStatus",
                               channel::Map{{"statuses", channel::List{Value(R"({"status":)" + std::to_string(s) +
                                                                             R"(,"errorCode":0,"id":"G1"})")}}}),
                  std::nullopt);
    };
    // A status has arrived now, but one other than 1 still doesn't offer the boot.
    status(0x2000);
    EXPECT_FALSE(info.bootAvailable());
    status(1);
    EXPECT_TRUE(info.bootAvailable());
    info.boot();
    EXPECT_THAT(calls("bootBootloader"), ElementsAre(R"("G1")"));
}

}  // namespace
}  // namespace velmora::device_info
