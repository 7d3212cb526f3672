#include <cstdlib>
#include <fstream>

#include <QCoreApplication>
#include <QImage>
#include <QProcess>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/paths.h"
#include "core/temp_dir.h"
#include "velmora/channel/fake_channel.h"
#include "velmora/shell/app.h"
#include "velmora/shell/logging.h"
#include "velmora/shell/palette.h"

namespace velmora::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

using core::testing::readFile;

struct StartResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Starts the application in a real window on a virtual X display (with the
// Material style's shadows, which need OpenGL), lets it save its first frame and
// quit.
StartResult startApplication(const std::filesystem::path& stateHome, const std::string& screenshot) {
    QProcess process;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_STATE_HOME", QString::fromStdString(stateHome.string()));
    env.insert("QT_QPA_PLATFORM", "xcb");
    // Qt and the libraries it loads (fontconfig, D-Bus, ICU) keep allocations until
    // exit, some of which the fast unwinder cannot trace to a library (and the
    // full one makes a start take minutes), so the child is not leak-checked;
    // the application's own objects are, in this test program.
    env.insert("LSAN_OPTIONS", "detect_leaks=0");
    process.setProcessEnvironment(env);
    process.start("xvfb-run", {"-a", "-s", "-screen 0 1280x1024x24", VELMORA_OFFLINE_EXE, "--grab",
                               QString::fromStdString(screenshot)});
    StartResult r;
    // A generous bound for a loaded machine under the sanitizers; a healthy start takes about a second.
    if (!process.waitForFinished(120'000)) {
        process.kill();
        process.waitForFinished();
        ADD_FAILURE() << "the application did not finish";
    }
    r.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    r.out = process.readAllStandardOutput().toStdString();
    r.err = process.readAllStandardError().toStdString();
    return r;
}

TEST(ApplicationWindow, StartsWritesItsLogAndShowsItsWindow) {
    core::testing::TempDir dir;
    const std::string banner = "---=== Velmora started [1.0.0 - Ambrevo] ===---";
    auto log = dir.path() / "Quorvane" / "vlm_console.log";
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        std::filesystem::remove(VELMORA_SCREENSHOT);
        auto r = startApplication(dir.path(), VELMORA_SCREENSHOT);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        // Once: standard output and error share the terminal here.
        EXPECT_THAT(r.out, HasSubstr(banner + "\n"));
        EXPECT_THAT(r.err, Not(HasSubstr(banner)));

        // Each start truncates the console log.
        auto lines = readFile(log);
        EXPECT_THAT(lines, MatchesRegex(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}([0-9]{3})?Z \| I \| )" +
                                        std::string(R"(---=== Velmora started \[1\.0\.0 - Ambrevo\] ===---)") + "\n$"));

        QImage shot(VELMORA_SCREENSHOT);
        ASSERT_FALSE(shot.isNull());
        EXPECT_EQ(shot.size(), QSize(960, 640));
        // The tool bar in the theme's orange across the top, the page below.
        EXPECT_EQ(shot.pixelColor(5, 5).rgb(), QColor(0xF1, 0x59, 0x22).rgb());
        EXPECT_NE(shot.pixelColor(480, 400).rgb(), QColor(0xF1, 0x59, 0x22).rgb());
    }
}

TEST(LogFolder, IsTheUserStateFolderAndIsCreatedWhenMissing) {
    const char* savedState = std::getenv("XDG_STATE_HOME");
    const char* savedHome = std::getenv("HOME");
    std::string state = savedState ? savedState : "", home = savedHome ? savedHome : "";
    core::testing::TempDir dir;

    ::unsetenv("XDG_STATE_HOME");
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(logFolder(), "/home/u/.local/state/Quorvane");

    ::setenv("HOME", dir.path().c_str(), 1);
    EXPECT_TRUE(ensureDirectoryExists(logFolder()));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / ".local/state/Quorvane"));

    ::setenv("XDG_STATE_HOME", (dir.path() / "state").c_str(), 1);
    EXPECT_EQ(logFolder(), dir.path() / "state/Quorvane");

    if (savedState) ::setenv("XDG_STATE_HOME", state.c_str(), 1); else ::unsetenv("XDG_STATE_HOME");
    if (savedHome) ::setenv("HOME", home.c_str(), 1); else ::unsetenv("HOME");
}

struct ShowHideTest : ::testing::Test {
    channel::FakeChannel channel;
    service::UiServiceClient client{channel, [](const std::string&) {}, [] {}};
    model::Config config{client, [](auto, auto) { return std::unique_ptr<model::PollTimer>(); }};
    int exits = 0;
    App app{config, [this] { ++exits; }};
};

TEST_F(ShowHideTest, ShownRequestsRebuildAndRaiseTheWindowAndAHideExits) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(channel.call("onUiShowHide", channel::Value(1)), std::nullopt);
    EXPECT_EQ(app.showCount(), 3);
    EXPECT_EQ(channel.count("bringToForeground"), 3u);
    EXPECT_EQ(channel.count("requestShowUi"), 0u);

    ASSERT_EQ(channel.call("onUiShowHide", channel::Value(3)), std::nullopt);  // shown and synthetic
    EXPECT_EQ(channel.count("bringToForeground"), 4u);
    EXPECT_EQ(channel.count("requestShowUi"), 1u);
    EXPECT_EQ(exits, 0);

    ASSERT_EQ(channel.call("onUiShowHide", channel::Value(0)), std::nullopt);
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(app.showCount(), 4);
}

TEST(Palette, OrangeSwatch) {
    auto swatch = createMaterialColor(QVColors::orange);
    EXPECT_EQ(swatch.size(), 10u);
    EXPECT_EQ(swatch.at(50), 0xFFF7A485u);
    EXPECT_EQ(swatch.at(500), 0xFFF15922u);
    EXPECT_EQ(swatch.at(900), 0xFF913514u);
}

}  // namespace
}  // namespace velmora::shell
