#include <minizip/unzip.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QUrl>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/paths.h"
#include "core/temp_dir.h"
#include "velmora/model/config.h"
#include "velmora/testing/page_steps.h"
#include "velmora/testing/window_harness.h"

namespace velmora::settings {
namespace {

using namespace velmora::testing;
using ::testing::Contains;
using ::testing::Not;

std::string texts(const WindowHarness& h) { return h.visibleTexts().join(" | ").toStdString(); }

// A switch that has finished moving to where it shows.
bool switchShows(WindowHarness& h, const char* name, bool on) {
    return h.waitFor([&] {
        auto* item = h.find(name);
        return item && item->property("checked").toBool() == on &&
               item->property("visualPosition").toDouble() == (on ? 1.0 : 0.0);
    });
}

QUrl url(const std::filesystem::path& p) { return QUrl::fromLocalFile(QString::fromStdString(p.string())); }

// A file dialog of the page: what it starts with is set before it opens, as a
// user's last choice would be.
QObject* dialog(WindowHarness& h, const char* name) { return h.window().findChild<QObject*>(name); }
// Accepts the dialog once it shows, as the user confirms its choice.
bool accept(WindowHarness& h, const char* name) {
    QObject* d = nullptr;
    if (!h.waitFor([&] { return (d = dialog(h, name)) && d->property("visible").toBool(); })) return false;
    return QMetaObject::invokeMethod(d, "accept");
}

std::vector<std::string> zipNames(const std::filesystem::path& file) {
    std::vector<std::string> names;
    unzFile zip = unzOpen64(file.c_str());
    if (!zip) return names;
    for (int r = unzGoToFirstFile(zip); r == UNZ_OK; r = unzGoToNextFile(zip)) {
        char name[512] = {};
        unzGetCurrentFileInfo64(zip, nullptr, name, sizeof name, nullptr, 0, nullptr, 0);
        names.emplace_back(name);
    }
    unzClose(zip);
    return names;
}

TEST(SettingsWindow, SwitchesReachTheServiceAndTheLogPackageIsSaved) {
    WindowHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start());
    // The application finds the service's log folder where the harness's service has it.
    const auto serviceLogs = h.folder() / "service" / "logs";
    ASSERT_TRUE(std::filesystem::is_directory(serviceLogs));
    core::paths::setLogsDir(serviceLogs);
    h.navigate("/settings");
    for (const char* text : {"Quorvane - Velmora", "System tray icon", "Show on startup", "Diagnostics",
                             "Save log package", "Enhanced logging", "Experimental", "Force Boot Unsupported USB"})
        ASSERT_TRUE(h.waitForText(text)) << text << ": " << texts(h);
    EXPECT_EQ(h.find("Developer Settings"), nullptr);
    EXPECT_TRUE(screenshotSettled(h, "settings.png"));

    // Enhanced logging goes to the service, which tells every client.
    ASSERT_TRUE(clickSettled(h, "enhancedLogging"));
    EXPECT_TRUE(h.waitFor([&] { return h.config().enhancedLogging() == 1; })) << "the service's setting";
    ASSERT_TRUE(clickSettled(h, "forceBoot"));
    EXPECT_EQ(h.config().bootFlags, 8);
    EXPECT_TRUE(switchShows(h, "forceBoot", true));
    EXPECT_TRUE(switchShows(h, "enhancedLogging", true));

    // The log package, through the save dialog.
    ASSERT_NE(dialog(h, "saveLogDialog"), nullptr);
    dialog(h, "saveLogDialog")->setProperty("currentFolder", url(h.folder()));
    ASSERT_TRUE(clickSettled(h, "Save log package"));
    ASSERT_TRUE(accept(h, "saveLogDialog"));
    ASSERT_TRUE(h.waitForText("Log package saved")) << texts(h);
    EXPECT_TRUE(h.waitForText("Success"));
    ASSERT_TRUE(opened(h, "logPackageSaved"));
    EXPECT_TRUE(screenshotSettled(h, "settings_log_package_saved.png"));
    ASSERT_TRUE(clickSettled(h, "OK"));
    EXPECT_TRUE(h.waitForNoText("Log package saved"));

    // Saved under the name the dialog suggested.
    std::filesystem::path target;
    for (const auto& entry : std::filesystem::directory_iterator(h.folder())) {
        if (entry.path().extension() == ".zip") target = entry.path();
    }
    EXPECT_THAT(target.filename().string(), ::testing::MatchesRegex("QuorvaneLogs_[0-9]{8}-[0-9]{6}\\.zip"));
    auto names = zipNames(target);
    ASSERT_FALSE(names.empty()) << "no zip at " << target;
    EXPECT_THAT(names[0], ::testing::MatchesRegex("[0-9]{8}T[0-9]{6}\\.[0-9]{6}"));
    EXPECT_EQ(names.back(), "vlm_console.log");
    EXPECT_THAT(names, Not(Contains("tray.log"))) << "the tray notifier never ran";
    for (const auto& entry : std::filesystem::directory_iterator(serviceLogs)) {
        if (entry.is_regular_file()) {
            EXPECT_THAT(names, Contains(entry.path().filename().string()));
        }
    }
}

TEST(SettingsWindow, DeveloperModeShowsAutoBootAndTheOverrideFirmware) {
    WindowHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start());
    h.config().toggleDeveloperMode();
    ASSERT_TRUE(h.waitFor([&] {
        bool on = false;
        h.config().getDeveloperMode().then([&](std::optional<bool> m) { on = m == std::optional<bool>(true); });
        return on;
    }));
    h.navigate("/settings");
    for (const char* text : {"Developer Settings", "Global Auto-boot", "Global Override Firmware", "<Not Specified>"})
        ASSERT_TRUE(h.waitForText(text)) << text << ": " << texts(h);
    EXPECT_TRUE(h.find("autoBoot")->property("checked").toBool()) << "every run starts with automatic boot";

    auto firmware = h.folder() / "hmd-override.bin";
    core::testing::writeFile(firmware, std::string(4096, '\x5a'));
    ASSERT_NE(dialog(h, "overrideFileDialog"), nullptr);
    dialog(h, "overrideFileDialog")->setProperty("selectedFile", url(firmware));
    ASSERT_TRUE(clickSettled(h, "overrideRow"));
    ASSERT_TRUE(accept(h, "overrideFileDialog"));
    ASSERT_TRUE(h.waitForText("hmd-override.bin")) << texts(h);
    EXPECT_EQ(h.config().bootFlags, 2);
    EXPECT_EQ(h.config().bootOverrideFile, firmware.string());
    EXPECT_TRUE(screenshotSettled(h, "settings_developer.png"));

    ASSERT_TRUE(clickSettled(h, "autoBoot"));
    EXPECT_EQ(h.config().bootFlags, 3);
    EXPECT_TRUE(switchShows(h, "autoBoot", false));

    ASSERT_TRUE(clickSettled(h, "overrideRow"));
    ASSERT_TRUE(h.waitForText("Pick New")) << texts(h);
    ASSERT_TRUE(opened(h, "overrideMenu"));
    EXPECT_TRUE(screenshotSettled(h, "settings_override_menu.png"));
    ASSERT_TRUE(clickSettled(h, "Clear Current"));
    ASSERT_TRUE(h.waitForText("<Not Specified>")) << texts(h);
    EXPECT_EQ(h.config().bootFlags, 1);
    EXPECT_FALSE(h.config().bootOverrideFile.has_value());
}

}  // namespace
}  // namespace velmora::settings
