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

TEST(Ipd, MillimetresRoundHalvesUpAndTheDialogStaysWithinTheLimits) {
    EXPECT_EQ(ipdText(0.0585), "59 mm");
    EXPECT_EQ(ipdText(0.09), "90 mm");
    EXPECT_EQ(ipdText(0.0634), "63 mm");
    EXPECT_EQ(ipdDivisions(0.04, 0.08), 40);
    EXPECT_EQ(ipdDivisions(0.0, 0.0), 0);
    EXPECT_DOUBLE_EQ(clampIpd(0.09, 0.04, 0.08), 0.08);
    EXPECT_DOUBLE_EQ(clampIpd(0.0585, 0.04, 0.08), 0.0585);
    EXPECT_DOUBLE_EQ(clampIpd(0.0585, 0.0, 0.0), 0.0585) << "limits not read yet";
}

TEST(FriendlyName, ALongNameIsCutBetweenCharactersToWhatTheServiceKeeps) {
    EXPECT_EQ(cutToStoredName("Lab1"), "Lab1");
    EXPECT_EQ(cutToStoredName(std::string(300, 'a')), std::string(261, 'a'));
    // A two-byte character across the limit goes whole.
    EXPECT_EQ(cutToStoredName(std::string(260, 'a') + "\u00e9b"), std::string(260, 'a'));
    EXPECT_EQ(cutToStoredName(std::string(259, 'a') + "\u00e9b"), std::string(259, 'a') + "\u00e9");
}

TEST(StatusTab, TextsFollowTheDeviceKind) {
    struct Case {
        std::optional<ConnectedDevice> device;
        std::optional<model::BootloaderStatus> status;
        StatusTexts want;
    };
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
        auto t = statusTexts(c.device, c.status ? &*c.status : nullptr);
        SCOPED_TRACE(t.type.toStdString());
        EXPECT_EQ(t.status, c.want.status);
        EXPECT_EQ(t.type, c.want.type);
        EXPECT_EQ(t.revision, c.want.revision);
        EXPECT_EQ(t.serial, c.want.serial);
    }
}

struct DeviceInfoTest : ::testing::Test, testing::FakeModel {};

TEST_F(DeviceInfoTest, OpeningWritesNothingBackAndOnlyTheUsersEditsAreWritten) {
    DeviceInfoScreenState info(config, ConnectedDevice{3, "G1"});
    // The reads: a name read that fails, glasses without their own IPD (the
    // model answers with the default), the limits.
    ASSERT_TRUE(channel.answerError("getStringSetting", "Failed"));
    while (channel.answerValue("getFloatingSetting", Value(0.0634))) {}
    EXPECT_EQ(info.friendlyNameText(), "<Not Set>");
    EXPECT_EQ(info.ipdValueText(), "63 mm");
    EXPECT_THAT(calls("setStringSetting"), IsEmpty()) << "a failed read must not erase the stored name";
    EXPECT_THAT(calls("setFloatingSetting"), IsEmpty()) << "the default IPD is not the glasses' own";

    for (const char* typed : {"L", "La", "Lab", "Lab1"}) info.setFriendlyName(typed);
    info.setFriendlyName("Lab1");  // unchanged: nothing more to write
    EXPECT_EQ(calls("setStringSetting").size(), 4u);
    EXPECT_EQ(info.friendlyNameText(), "Lab1");
    info.adjustIpd(0.065);
    info.adjustIpd(0.065);
    EXPECT_EQ(calls("setFloatingSetting").size(), 1u);
    EXPECT_EQ(info.ipdValueText(), "65 mm");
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
    auto status = [&](int s) {
        ASSERT_EQ(channel.call("onBootloaderStatus",
                               channel::Map{{"statuses", channel::List{Value(R"({"status":)" + std::to_string(s) +
                                                                             R"(,"errorCode":0,"id":"G1"})")}}}),
                  std::nullopt);
    };
    status(0x2000);
    EXPECT_FALSE(info.bootAvailable());
    status(1);
    EXPECT_TRUE(info.bootAvailable());
    info.boot();
    EXPECT_THAT(calls("bootBootloader"), ElementsAre(R"("G1")"));
}

}  // namespace
}  // namespace velmora::device_info
