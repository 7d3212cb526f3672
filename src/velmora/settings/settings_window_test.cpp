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
    EXPECT_TRUE(h.screenshot("settings.png"));

    // Enhanced logging goes to the service, which tells every client.
    ASSERT_TRUE(h.click("enhancedLogging"));
    EXPECT_TRUE(h.waitFor([&] { return h.config().enhancedLogging() == 1; })) << "the service's setting";
    ASSERT_TRUE(h.click("forceBoot"));
    EXPECT_EQ(h.config().bootFlags, 8);
    EXPECT_TRUE(switchShows(h, "forceBoot", true));
    EXPECT_TRUE(switchShows(h, "enhancedLogging", true));

    // The log package, through the save dialog.
    ASSERT_NE(dialog(h, "saveLogDialog"), nullptr);
    dialog(h, "saveLogDialog")->setProperty("currentFolder", url(h.folder()));
    ASSERT_TRUE(h.click("Save log package"));
    ASSERT_TRUE(accept(h, "saveLogDialog"));
    ASSERT_TRUE(h.waitForText("Log package saved")) << texts(h);
    EXPECT_TRUE(h.waitForText("Success"));
    ASSERT_TRUE(opened(h, "logPackageSaved"));
    EXPECT_TRUE(h.screenshot("settings_log_package_saved.png"));
    ASSERT_TRUE(h.click("OK"));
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
    // Nothing is reported missing that cannot exist here: the output is not
    // redirected into files and no tray notifier is installed.
    EXPECT_THAT(h.consoleLog(), Not(::testing::HasSubstr("Log file missing"))) << h.consoleLog();
    EXPECT_THAT(h.consoleLog(), ::testing::HasSubstr("Finished saving log bundle"));
    for (const auto& entry : std::filesystem::directory_iterator(serviceLogs)) {
        if (entry.is_regular_file()) {
            EXPECT_THAT(names, Contains(entry.path().filename().string()));
        }
    }
}

TEST(SettingsWindow, DeveloperModeShowsAutoBootAndTheOverrideFirmware) {
    WindowHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start());
    ASSERT_TRUE(developerModeOn(h));
    h.navigate("/settings");
    for (const char* text : {"Developer Settings", "Global Auto-boot", "Global Override Firmware", "<Not Specified>"})
        ASSERT_TRUE(h.waitForText(text)) << text << ": " << texts(h);
    EXPECT_TRUE(h.find("autoBoot")->property("checked").toBool()) << "every run starts with automatic boot";

    auto firmware = h.folder() / "hmd-override.bin";
    core::testing::writeFile(firmware, std::string(4096, '\x5a'));
    ASSERT_NE(dialog(h, "overrideFileDialog"), nullptr);
    dialog(h, "overrideFileDialog")->setProperty("selectedFile", url(firmware));
    ASSERT_TRUE(h.click("overrideRow"));
    ASSERT_TRUE(accept(h, "overrideFileDialog"));
    ASSERT_TRUE(h.waitForText("hmd-override.bin")) << texts(h);
    EXPECT_EQ(h.config().bootFlags, 2);
    EXPECT_EQ(h.config().bootOverrideFile, firmware.string());
    EXPECT_TRUE(h.screenshot("settings_developer.png"));

    ASSERT_TRUE(h.click("autoBoot"));
    EXPECT_EQ(h.config().bootFlags, 3);
    EXPECT_TRUE(switchShows(h, "autoBoot", false));

    ASSERT_TRUE(h.click("overrideRow"));
    ASSERT_TRUE(h.waitForText("Pick New")) << texts(h);
    ASSERT_TRUE(opened(h, "overrideMenu"));
    EXPECT_TRUE(h.screenshot("settings_override_menu.png"));
    ASSERT_TRUE(h.click("Clear Current"));
    ASSERT_TRUE(h.waitForText("<Not Specified>")) << texts(h);
    EXPECT_EQ(h.config().bootFlags, 1);
    EXPECT_FALSE(h.config().bootOverrideFile.has_value());
}


// Settings stored before the application starts show as the service holds
// them, and a switch keeps the flag bits it does not own.
TEST(SettingsWindow, SwitchesShowWhatTheServiceHoldsAndKeepTheOtherBits) {
    WindowHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start());
    h.otherClient({"set-integer", "ui.notifier.flags", "6", "set-integer", "ctl.enhanced_logging", "1"});
    ASSERT_TRUE(h.closeApplication());
    ASSERT_NO_FATAL_FAILURE(h.startApplication());
    h.navigate("/settings");
    ASSERT_TRUE(h.waitForText("Show on startup")) << texts(h);
    EXPECT_TRUE(switchShows(h, "enhancedLogging", true)) << "stored as 1";
    EXPECT_TRUE(switchShows(h, "showOnStartup", false)) << "bit 0 of 6 is clear";
    EXPECT_TRUE(h.screenshot("settings_stored.png"));

    ASSERT_TRUE(h.click("showOnStartup"));
    EXPECT_TRUE(switchShows(h, "showOnStartup", true));
    EXPECT_TRUE(h.waitFor([&] { return h.storedSetting("integer", "ui.notifier.flags") == "7"; })) << "flags 6 -> 7";
    ASSERT_TRUE(h.click("enhancedLogging"));
    EXPECT_TRUE(switchShows(h, "enhancedLogging", false));
    EXPECT_TRUE(h.waitFor([&] { return h.storedSetting("integer", "ctl.enhanced_logging") == "0"; }));
    EXPECT_TRUE(h.screenshot("settings_switched.png"));
}

// The service forgets a client's boot configuration when it restarts (its
// owner's connection ends); the application sends what the screen shows again
// once the service is back, so that glasses that arrive then are booted as
// the switches say.
TEST(SettingsWindow, TheBootSwitchesHoldAfterTheServiceRestarts) {
    WindowHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start());
    const auto serviceLog = h.folder() / "service" / "logs" / "service.log";
    // The boot configuration the service's latest run holds, as it logs it.
    const auto heldSinceStart = [&](const std::string& line) {
        const auto log = core::testing::readFile(serviceLog);
        const auto started = log.rfind("Loaded module : BootloaderModule");
        return started != std::string::npos && log.find(line, started) != std::string::npos;
    };
    h.navigate("/settings");
    ASSERT_TRUE(h.click("forceBoot"));
    EXPECT_TRUE(switchShows(h, "forceBoot", true));
    EXPECT_TRUE(h.waitFor([&] { return heldSinceStart("Speed error override flags : [ BOOT-ANYWAY ]"); }));

    ASSERT_NO_FATAL_FAILURE(h.restartService("glasses:QV000002"));
    ASSERT_TRUE(h.waitFor([&] { return h.config().serviceState() == 1; }));
    EXPECT_TRUE(h.waitFor([&] { return heldSinceStart("Speed error override flags : [ BOOT-ANYWAY ]"); }))
        << "the restarted service holds the switch's flag again:\n" << core::testing::readFile(serviceLog);
    EXPECT_TRUE(switchShows(h, "forceBoot", true));
    EXPECT_TRUE(h.screenshot("settings_boot_after_restart.png"));
}

// The save dialog keeps the name it suggested, or the one typed, while the
// user moves between folders, and saves as soon as a name is typed.
TEST(SettingsWindow, TheSaveDialogKeepsItsNameAcrossFoldersAndSavesATypedNameAtOnce) {
    WindowHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start());
    const auto start = h.folder() / "pick";
    std::filesystem::create_directories(start / "inner");
    h.navigate("/settings");
    ASSERT_NE(dialog(h, "saveLogDialog"), nullptr);
    dialog(h, "saveLogDialog")->setProperty("currentFolder", url(start));
    ASSERT_TRUE(h.click("Save log package"));
    ASSERT_TRUE(opened(h, "saveLogDialog"));
    auto* field = h.find("fileNameTextField");
    ASSERT_NE(field, nullptr) << texts(h);
    const auto name = [&] { return field->property("text").toString().toStdString(); };
    const auto folder = [&] { return h.find("folderPath")->property("text").toString().toStdString(); };
    const std::string suggested = name();
    EXPECT_THAT(suggested, ::testing::MatchesRegex("QuorvaneLogs_[0-9]{8}-[0-9]{6}\\.zip"));

    ASSERT_TRUE(h.click("folderEntry_inner"));
    EXPECT_TRUE(h.waitFor([&] { return folder() == (start / "inner").string(); })) << folder();
    EXPECT_EQ(name(), suggested) << "the suggested name stays in another folder";
    EXPECT_TRUE(h.screenshot("settings_save_dialog_folder.png"));
    ASSERT_TRUE(h.click("folderUp"));
    EXPECT_TRUE(h.waitFor([&] { return folder() == start.string(); })) << folder();
    EXPECT_EQ(name(), suggested);

    // Typed, a name can be saved at once: no Enter is needed first.
    ASSERT_TRUE(h.click(field));
    h.pressKey(Qt::Key_A, Qt::ControlModifier);
    h.pressKey(Qt::Key_Backspace);
    auto* save = h.find("saveButton");
    ASSERT_NE(save, nullptr);
    EXPECT_TRUE(h.waitFor([&] { return !save->isEnabled(); })) << "no name, no package";
    h.typeText("bench.zip");
    EXPECT_TRUE(h.waitFor([&] { return save->isEnabled(); })) << "Save waits for nothing more";
    ASSERT_TRUE(h.click("folderEntry_inner"));
    EXPECT_TRUE(h.waitFor([&] { return folder() == (start / "inner").string(); })) << folder();
    EXPECT_EQ(name(), "bench.zip") << "the typed name stays too";
    EXPECT_TRUE(h.screenshot("settings_save_dialog_typed.png"));
    ASSERT_TRUE(h.click(save));
    ASSERT_TRUE(h.waitForText("Log package saved")) << texts(h);
    EXPECT_THAT(zipNames(start / "inner" / "bench.zip"), Contains("vlm_console.log"));
}

// The name box of the save dialog takes a path: one that cannot be written is
// told to the user, an absolute one is taken as it is.
TEST(SettingsWindow, TheLogPackageGoesWhereTheUserTypedOrTellsWhyItCannot) {
    WindowHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start());
    const auto start = h.folder() / "start";
    std::filesystem::create_directories(start);
    const auto typeName = [&](const QString& name) {
        ASSERT_TRUE(h.click("Save log package"));
        QObject* d = dialog(h, "saveLogDialog");
        ASSERT_TRUE(h.waitFor([&] { return d->property("visible").toBool(); }));
        ASSERT_TRUE(h.settle());
        auto* field = h.find("fileNameTextField");
        ASSERT_NE(field, nullptr) << texts(h);
        ASSERT_TRUE(h.click(field));
        h.pressKey(Qt::Key_End);
        for (int i = field->property("text").toString().size(); i > 0; --i) h.pressKey(Qt::Key_Backspace);
        h.typeText(name);
    };
    h.navigate("/settings");
    ASSERT_NE(dialog(h, "saveLogDialog"), nullptr);
    dialog(h, "saveLogDialog")->setProperty("currentFolder", url(start));

    ASSERT_NO_FATAL_FAILURE(typeName("/proc/nope.zip"));
    EXPECT_TRUE(h.waitForText("Save")) << "the button of a save dialog: " << texts(h);
    EXPECT_TRUE(h.screenshot("settings_save_dialog.png"));
    ASSERT_TRUE(h.click("Save"));
    ASSERT_TRUE(h.waitForText("Log package not saved")) << texts(h);
    EXPECT_TRUE(h.waitForTextContaining("Cannot create /proc/nope.zip : ")) << texts(h);
    EXPECT_EQ(h.find("Log package saved"), nullptr);
    EXPECT_TRUE(h.screenshot("settings_log_package_not_saved.png"));
    ASSERT_TRUE(h.click("OK"));
    ASSERT_TRUE(h.waitForNoText("Log package not saved"));

    const auto elsewhere = h.folder() / "elsewhere.zip";
    ASSERT_NO_FATAL_FAILURE(typeName(QString::fromStdString(elsewhere.string())));
    ASSERT_TRUE(h.click("Save"));
    ASSERT_TRUE(h.waitForText("Log package saved")) << texts(h);
    EXPECT_FALSE(zipNames(elsewhere).empty()) << "saved at the path as typed";
    EXPECT_TRUE(std::filesystem::is_empty(start)) << "nothing under the dialog's folder";
}

}  // namespace
}  // namespace velmora::settings
