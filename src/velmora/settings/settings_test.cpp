/*
 * Tests the log package and the save dialog on real temporary folders, and the settings screen
 * against a fake service channel. The package tests write log files, call saveLogs() and compare
 * both the zip read back and the lines logged. The screen tests share a fixture that first makes
 * the service reachable; a test then opens a screen, answers its reads with serve(), flips
 * switches and looks at the calls the channel recorded. A write stays unanswered unless the test
 * answers it, which is how the state in between is checked.
 */
#include <time.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <minizip/unzip.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/temp_dir.h"
#include "velmora/channel/fake_channel.h"
#include "velmora/settings/log_package.h"
#include "velmora/settings/save_file_chooser.h"
#include "velmora/settings/settings_screen.h"

namespace velmora::settings {
namespace {

using channel::FakeChannel;
using channel::Map;
using channel::Value;
using core::testing::TempDir;
using core::testing::writeFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct ZipEntry {
    std::string name;
    // No zip method has the number -1, so an entry left unfilled equals neither a stored one (0)
    // nor a deflated one (8).
    int method = -1;
    std::string content;
    friend bool operator==(const ZipEntry&, const ZipEntry&) = default;
    // Lets a failed comparison print the entry in words instead of raw bytes.
    friend std::ostream& operator<<(std::ostream& o, const ZipEntry& e) {
        return o << e.name << " (method " << e.method << "): " << e.content;
    }
};

// The package as any zip reader sees it.
std::vector<ZipEntry> readZip(const std::filesystem::path& file) {
    std::vector<ZipEntry> out;
    unzFile zip = unzOpen64(file.c_str());
    if (!zip) {
        ADD_FAILURE() << "not a zip: " << file;
        return out;
    }
    // At the end of the archive unzGoToNextFile() returns a code other than UNZ_OK, which ends the
    // loop; an error ends it in the same way.
    for (int r = unzGoToFirstFile(zip); r == UNZ_OK; r = unzGoToNextFile(zip)) {
        unz_file_info64 info{};
        // Room for names of up to 511 characters and their terminating zero.
        char name[512] = {};
        EXPECT_EQ(unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0), UNZ_OK);
        ZipEntry e{name, static_cast<int>(info.compression_method), {}};
        EXPECT_EQ(unzOpenCurrentFile(zip), UNZ_OK);
        char buffer[4096];
        // The read gives 0 at the end of the entry and a negative number on an error, and both
        // stop the loop.
        for (int n; (n = unzReadCurrentFile(zip, buffer, sizeof buffer)) > 0;) e.content.append(buffer, n);
        // minizip compares the checksum when a fully read entry is closed, so damaged content
        // shows up here and not in the reads.
        EXPECT_EQ(unzCloseCurrentFile(zip), UNZ_OK) << "CRC of " << name;
        out.push_back(std::move(e));
    }
    unzClose(zip);
    return out;
}

struct Logged {
    std::vector<std::string> lines;
    // The returned function keeps a pointer to this object, so the object must stay in place and
    // outlive the call that logs through it.
    LogLine fn() {
        return [this](model::Loglevel level, std::string_view m) {
            // The level's number is the index, so the letters must stand in the enum's order: 0
            // gives E, 1 gives W, 2 gives D and 3 gives I.
            static constexpr const char* letters[] = {"E", "W", "D", "I"};
            lines.push_back(std::string(letters[static_cast<int>(level)]) + " " + std::string(m));
        };
    }
};

// A machine's log folders: the application's, the service's, the installation's.
struct LogFolders {
    // Must be declared before sources, whose initialiser builds its paths from this folder.
    TempDir dir;
    LogSources sources{dir.path() / "app", dir.path() / "service", dir.path() / "install" / "InstallLogs",
                       dir.path() / "app" / "vlm_console.log"};
    // The installation's folder is not created here, so a test that expects no warning about it
    // has to make it first.
    LogFolders() {
        std::filesystem::create_directories(sources.appFolder);
        std::filesystem::create_directories(sources.serviceLogs);
        writeFile(sources.consoleLog, "console\n");
    }
};

TEST(LogPackage, HoldsTheTimeStampThenEveryLogFileInItsPlace) {
    LogFolders f;
    writeFile(f.sources.appFolder / "notifications_ui.log", "tray\n");
    writeFile(f.sources.appFolder / "vlm_stderr.log", "stderr\n");
    // One letter repeated 100,000 times shrinks to a tiny part of its size, which gives the size
    // check at the end a wide margin below 10,000 bytes.
    writeFile(f.sources.serviceLogs / "service.log", std::string(100'000, 's'));  // compresses well
    std::filesystem::create_directories(f.sources.serviceLogs / "old");
    std::filesystem::create_directories(f.sources.installLogs);
    writeFile(f.sources.installLogs / "setup.log", "installed\n");

    Logged log;
    auto target = f.dir.path() / "QuorvaneLogs_20240305-090807.zip";
    // The time is fixed here and passed in, so that the expected name of the first entry can be
    // worked out from the same value.
    auto now = std::chrono::system_clock::now();
    ASSERT_EQ(saveLogs(target, f.sources, log.fn(), now), std::nullopt);

    auto entries = readZip(target);
    // Six entries: the time stamp, the tray's log, the error output, one service log, one
    // installation log and the console log. The standard output file was not written and the
    // sub-folder is skipped, so neither adds one.
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[0], (ZipEntry{timestampEntryName(now), 0, ""})) << "stored, empty";
    // The tray's log is stored under another name than the notifications_ui.log it is read from.
    EXPECT_EQ(entries[1], (ZipEntry{"tray.log", Z_DEFLATED, "tray\n"}));
    EXPECT_EQ(entries[2], (ZipEntry{"vlm_stderr.log", Z_DEFLATED, "stderr\n"}));
    EXPECT_EQ(entries[3], (ZipEntry{"service.log", Z_DEFLATED, std::string(100'000, 's')}));
    EXPECT_EQ(entries[4], (ZipEntry{"setup.log", Z_DEFLATED, "installed\n"}));
    EXPECT_EQ(entries[5], (ZipEntry{"vlm_console.log", Z_DEFLATED, "console\n"}));
    EXPECT_LT(std::filesystem::file_size(target), 10'000u);

    // A sub-folder of a log folder is listed but is no file.
    EXPECT_THAT(log.lines, ElementsAre("I Saving log bundle : " + target.string(),
                                       "W Log file missing : " + (f.sources.appFolder / "vlm_stdout.log").string(),
                                       "W Log file missing : " + (f.sources.serviceLogs / "old").string(),
                                       "I Finished saving log bundle"));
}

TEST(LogPackage, SkipsWhatIsMissingOrUnreadableAndStillWritesTheRest) {
    LogFolders f;
    writeFile(f.sources.serviceLogs / "drovel_QV000001_0.log", "glasses\n");
    // A file that opens but cannot be read, whoever runs the test.
    std::filesystem::create_symlink("/proc/self/mem", f.sources.serviceLogs / "unreadable.log");

    Logged log;
    auto target = f.dir.path() / "logs.zip";
    // Skipped files do not count as a failure: the result is still empty, and the log lines alone
    // tell what was left out.
    ASSERT_EQ(saveLogs(target, f.sources, log.fn()), std::nullopt);

    std::map<std::string, std::string> contents;
    // The entries are looked up by name because a folder's files are listed in no fixed order.
    for (const auto& e : readZip(target)) contents[e.name] = e.content;
    EXPECT_EQ(contents["drovel_QV000001_0.log"], "glasses\n");
    EXPECT_EQ(contents["vlm_console.log"], "console\n");
    // count() is used for an absent entry, since the brackets would add an empty one and hide the
    // difference.
    EXPECT_EQ(contents.count("tray.log"), 0u);

    const std::string joined = fmt::format("{}", fmt::join(log.lines, "\n"));
    EXPECT_THAT(joined, HasSubstr("W Log file missing : " + (f.sources.appFolder / "notifications_ui.log").string()));
    EXPECT_THAT(joined, HasSubstr("W Path doesn't exist for saving to log : Directory: '" +
                                  f.sources.installLogs.string() + "'"));
    EXPECT_THAT(joined, HasSubstr("E Cannot read " + (f.sources.serviceLogs / "unreadable.log").string() + " : "));
    EXPECT_EQ(log.lines.back(), "I Finished saving log bundle");
}

TEST(LogPackage, ATargetThatCannotBeWrittenIsNoSuccess) {
    LogFolders f;
    Logged log;
    // The parent folder does not exist and saveLogs() does not create it, so opening the target
    // fails.
    auto target = f.dir.path() / "no-such-folder" / "logs.zip";
    const auto failure = saveLogs(target, f.sources, log.fn());
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, "Cannot create " + target.string() + " : No such file or directory") << "what the user is told";
    EXPECT_FALSE(std::filesystem::exists(target));
    // With fewer than two lines the index size() - 2 below would wrap around, so the test stops
    // here instead.
    ASSERT_GE(log.lines.size(), 2u);
    // The failure is logged just before the closing line, which is written even when no package
    // was made.
    EXPECT_EQ(log.lines[log.lines.size() - 2], "E " + *failure);
    EXPECT_EQ(log.lines.back(), "I Finished saving log bundle");
}

// Where the application's output is not redirected and no tray notifier is
// installed (Linux), the package names no files that cannot exist.
TEST(LogPackage, WithoutRedirectedOutputOrTrayNotifierNoFileIsReportedMissingThatCannotExist) {
    LogFolders f;
    f.sources.outputRedirected = false;
    f.sources.trayNotifier = false;
    // The installation's folder is made so that its absence adds no warning to the two lines
    // expected below.
    std::filesystem::create_directories(f.sources.installLogs);
    Logged log;
    auto target = f.dir.path() / "logs.zip";
    ASSERT_EQ(saveLogs(target, f.sources, log.fn()), std::nullopt);
    EXPECT_THAT(log.lines, ElementsAre("I Saving log bundle : " + target.string(), "I Finished saving log bundle"));
    std::vector<std::string> names;
    for (const auto& e : readZip(target)) names.push_back(e.name);
    // The first name is the time stamp, which differs from run to run, so the check below looks at
    // the second.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1], "vlm_console.log");

    // A notifier that wrote its log after all: it is taken.
    writeFile(f.sources.appFolder / "notifications_ui.log", "tray\n");
    // The same target is written a second time and must be replaced: if the new entries were added
    // to the old zip, the list would hold five names instead of three.
    ASSERT_EQ(saveLogs(target, f.sources, log.fn()), std::nullopt);
    names.clear();
    for (const auto& e : readZip(target)) names.push_back(e.name);
    EXPECT_THAT(names, ElementsAre(::testing::_, "tray.log", "vlm_console.log"));
}

TEST(LogPackage, NamesCarryTheLocalTime) {
    const char* saved = std::getenv("TZ");
    // The text is copied because setenv() may change or free what getenv() pointed to.
    std::string tz = saved ? saved : "";
    ::setenv("TZ", "UTC-1", 1);  // one hour east of UTC
    ::tzset();
    // 2024-03-05 08:08:07.123456 UTC
    auto t = std::chrono::sys_days(std::chrono::year(2024) / 3 / 5) + std::chrono::hours(8) + std::chrono::minutes(8) +
             std::chrono::seconds(7) + std::chrono::microseconds(123456);
    // One hour east of UTC turns 08:08:07 into 09:08:07, so both names carry 090807; the entry
    // name adds the 123456 microseconds.
    EXPECT_EQ(suggestedLogFileName(t), "QuorvaneLogs_20240305-090807.zip");
    EXPECT_EQ(timestampEntryName(t), "20240305T090807.123456");
    // The time zone belongs to the whole process, so it is put back for the tests that follow. The
    // checks above use EXPECT, which lets a failing run still reach this line.
    if (saved) ::setenv("TZ", tz.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
}

// The save dialog: the name survives moving between folders, saving needs a
// name only, and a typed path from the root is taken as it is.
TEST(SaveDialog, KeepsTheNameAcrossFoldersAndSavesOnceANameIsTyped) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "b-folder" / "inner");
    std::filesystem::create_directories(dir.path() / "A-folder");
    std::filesystem::create_directories(dir.path() / ".hidden");
    writeFile(dir.path() / "old.zip", "");
    writeFile(dir.path() / "notes.txt", "");
    SaveFileChooser chooser;
    chooser.setCurrentFolder(QUrl::fromLocalFile(QString::fromStdString(dir.path().string())));
    // Gives each listed name as text, with a slash after folders, so that one comparison covers
    // names, kinds and order.
    const auto names = [&] {
        std::vector<std::string> out;
        for (const auto& e : chooser.entries()) {
            const auto m = e.toMap();
            out.push_back(m["name"].toString().toStdString() + (m["folder"].toBool() ? "/" : ""));
        }
        return out;
    };
    // The hidden folder and the text file were created too, but the dialog does not offer them.
    EXPECT_THAT(names(), ElementsAre("A-folder/", "b-folder/", "old.zip")) << "folders first, then the packages";
    EXPECT_FALSE(chooser.canSave()) << "no name yet";

    chooser.setFileName("QuorvaneLogs_20240305-090807.zip");
    EXPECT_TRUE(chooser.canSave());
    // Index 1 counts in the sorted listing: A-folder is 0, b-folder is 1 and old.zip is 2.
    chooser.choose(1);  // into b-folder
    EXPECT_EQ(chooser.folder().toStdString(), (dir.path() / "b-folder").string());
    EXPECT_THAT(names(), ElementsAre("inner/"));
    EXPECT_EQ(chooser.fileName(), "QuorvaneLogs_20240305-090807.zip") << "the name stays";
    EXPECT_EQ(chooser.target().toStdString(), (dir.path() / "b-folder" / "QuorvaneLogs_20240305-090807.zip").string());
    chooser.up();
    EXPECT_EQ(chooser.folder().toStdString(), dir.path().string());
    EXPECT_EQ(chooser.fileName(), "QuorvaneLogs_20240305-090807.zip");
    // Going up has read the first folder again, so index 2 is old.zip once more. A file changes
    // the name and leaves the folder.
    chooser.choose(2);  // a package there: its name is taken
    EXPECT_EQ(chooser.fileName(), "old.zip");
    EXPECT_EQ(chooser.folder().toStdString(), dir.path().string());

    struct Case {
        const char* typed;
        std::string target;
        bool canSave;
    };
    // A plain name and one with a folder in it are both joined to the folder shown, while the path
    // from the root ignores that folder. Blank names have no target to compare, since they cannot
    // be saved.
    for (const auto& c : {Case{"logs.zip", (dir.path() / "logs.zip").string(), true},
                          Case{"b-folder/logs.zip", (dir.path() / "b-folder" / "logs.zip").string(), true},
                          Case{"/proc/nope.zip", "/proc/nope.zip", true}, Case{"   ", "", false}, Case{"", "", false}}) {
        chooser.setFileName(c.typed);
        EXPECT_EQ(chooser.canSave(), c.canSave) << c.typed;
        if (c.canSave) {
            EXPECT_EQ(chooser.target().toStdString(), c.target) << c.typed;
        }
    }
    chooser.setCurrentFolder(QUrl::fromLocalFile(QString::fromStdString((dir.path() / "gone").string())));
    EXPECT_EQ(chooser.folder().toStdString(), dir.path().string()) << "a folder that does not exist is not shown";
}

TEST(LogPackage, InstallationLogsAreTwoFoldersAboveTheExecutables) {
    // Two steps up from bin lead past app to /opt/quorvane, where InstallLogs is added.
    EXPECT_EQ(installLogsFolder("/opt/quorvane/app/bin"), "/opt/quorvane/InstallLogs");
}

struct SettingsScreenTest : ::testing::Test {
    // The order of these members matters: the client holds on to the channel and the model to the
    // client, so each is made after what it uses and destroyed before it.
    FakeChannel channel;
    service::UiServiceClient client{channel, [](const std::string&) {}, [] {}};
    // The factory hands out no timers, so nothing polls by itself and the calls recorded come from
    // the test's own steps.
    model::Config config{client, [](auto, auto) { return std::unique_ptr<model::PollTimer>(); }};
    // The switches are used while the service is reachable.
    // The model's own reads on reaching it find nothing stored.
    SettingsScreenTest() {
        // State 1 makes the service reachable; a later test sends 0 to take it away.
        EXPECT_EQ(channel.call("onServiceState", Value(std::int64_t{1})), std::nullopt);
        // Answers the model's pending reads until none is left, so that serve() later finds the
        // reads that opening a screen has started.
        while (channel.answerError("getIntegerSetting", "KeyNotFound")) {}
    }

    // The settings as the service holds them when the screen opens.
    void serve(std::int64_t uiFlags, std::int64_t enhancedLogging, std::int64_t developerMode) {
        for (auto* c : channel.pending("getIntegerSetting")) {
            const auto& key = *c->argument.get<std::string>();
            // The key decides which value a read gets; a key other than the first two is answered
            // with the developer mode.
            std::int64_t v = key == "ui.notifier.flags" ? uiFlags : key == "ctl.enhanced_logging" ? enhancedLogging
                                                                                                  : developerMode;
            c->answered = true;
            c->reply.set(channel::Reply{Value(v)});
        }
    }
    // What the last setBootConfig sent: flags and firmware path.
    std::pair<std::int64_t, std::string> lastBootConfig() {
        // The search runs backwards, so the newest call is found even when several were sent.
        for (auto it = channel.calls.rbegin(); it != channel.calls.rend(); ++it) {
            if (it->method == "setBootConfig")
                return {*it->argument.find("flags")->get<std::int64_t>(), *it->argument.find("firmware")->get<std::string>()};
        }
        // Flags of -1 match no expected step, so a call that was not sent shows up as a failed
        // comparison.
        return {-1, "none sent"};
    }
    std::optional<std::int64_t> lastWrite(const std::string& key) {
        for (auto it = channel.calls.rbegin(); it != channel.calls.rend(); ++it) {
            if (it->method == "setIntegerSetting" && *it->argument.find("key")->get<std::string>() == key)
                return *it->argument.find("value")->get<std::int64_t>();
        }
        // No write at all gives an empty result, which differs from a write of 0.
        return std::nullopt;
    }
};

TEST_F(SettingsScreenTest, TraySwitchKeepsTheOtherFlagBits) {
    SettingsScreen screen(config, {});
    // 6 has bits 2 and 4 set and bit 1, the tray's, clear.
    serve(6, 1, 0);
    EXPECT_FALSE(screen.showOnStartup());
    EXPECT_TRUE(screen.enhancedLogging());
    screen.toggleSystrayOnStartup(true);
    // Setting bit 1 makes 6 into 7, and clearing it below gives 6 again. Neither write is
    // answered, so the second switch starts from the value shown, not from the one stored.
    EXPECT_EQ(lastWrite("ui.notifier.flags"), 7);
    EXPECT_TRUE(screen.showOnStartup());
    screen.toggleSystrayOnStartup(false);
    EXPECT_EQ(lastWrite("ui.notifier.flags"), 6);
    screen.toggleEnhancedLogging(false);
    EXPECT_EQ(lastWrite("ctl.enhanced_logging"), 0);
}

// A switch whose write the service did not take shows what it holds again
// and says why; while the service is away no switch writes anything.
TEST_F(SettingsScreenTest, ASwitchTheServiceDidNotTakeGoesBackAndSaysWhy) {
    std::vector<std::string> told;
    config.addNoticeListener([&](const std::string& t) { told.push_back(t); });
    SettingsScreen screen(config, {});
    serve(6, 0, 0);
    screen.toggleSystrayOnStartup(true);
    EXPECT_TRUE(screen.showOnStartup()) << "shown while its write is out";
    ASSERT_TRUE(channel.answerError("setIntegerSetting", "NoRoom"));
    // The refused write leaves 6 as the stored value, so the tray bit is clear again.
    EXPECT_FALSE(screen.showOnStartup());
    screen.toggleSpeedOverrideBootAnyway(true);
    EXPECT_TRUE(screen.forceBoot());
    ASSERT_TRUE(channel.answerError("setBootConfig", "NotConnected"));
    EXPECT_FALSE(screen.forceBoot());
    EXPECT_EQ(config.bootFlags, 0) << "the model sends the switch's old state to a service started anew";
    // The two error codes reach the user as sentences, each with the name of the setting that was
    // not saved.
    EXPECT_THAT(told, ElementsAre("The tray icon setting was not saved: the service has no room for it now",
                                  "The boot setting was not saved: the service is not reachable"));

    EXPECT_EQ(channel.call("onServiceState", Value(std::int64_t{0})), std::nullopt);
    EXPECT_FALSE(screen.serviceConnected());
    // The count is taken after the service has gone, so a single extra call from the three
    // switches would change it.
    const auto before = channel.calls.size();
    screen.toggleSystrayOnStartup(true);
    screen.toggleEnhancedLogging(true);
    screen.toggleSpeedOverrideBootAnyway(true);
    EXPECT_EQ(channel.calls.size(), before);
    EXPECT_FALSE(screen.showOnStartup());
    EXPECT_FALSE(screen.forceBoot());
}

TEST_F(SettingsScreenTest, BootSwitchesSendTheWholeConfiguration) {
    SettingsScreen screen(config, {});
    // The boot flags are not among these values: they start at 0 in the model, which leaves auto
    // boot on and forced boot off.
    serve(0, 0, 1);
    EXPECT_TRUE(screen.autoBoot());
    EXPECT_FALSE(screen.forceBoot());

    struct Step {
        std::function<void()> act;
        std::int64_t flags;
        std::string firmware;
        QString shown;
    };
    const std::string fw = "/home/u/firmware/hmd-override.bin";
    // The steps build on one another: the flags go from 0 to 8, 10, 11, 10, 8 and back to 0. Here
    // 8 forces the boot, 2 marks an override file and 1 turns auto boot off.
    const Step steps[] = {
        {[&] { screen.toggleSpeedOverrideBootAnyway(true); }, 8, "", "<Not Specified>"},
        {[&] { screen.pickOverride(QUrl::fromLocalFile(QString::fromStdString(fw))); }, 10, fw, "hmd-override.bin"},
        {[&] { screen.toggleAutoBoot(false); }, 11, fw, "hmd-override.bin"},
        {[&] { screen.toggleAutoBoot(true); }, 10, fw, "hmd-override.bin"},
        {[&] { screen.clearOverride(); }, 8, "", "<Not Specified>"},
        {[&] { screen.toggleSpeedOverrideBootAnyway(false); }, 0, "", "<Not Specified>"},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        // Adds the number of the step to a failure, since all steps share the checks below.
        SCOPED_TRACE(i);
        steps[i].act();
        EXPECT_EQ(lastBootConfig(), std::make_pair(steps[i].flags, steps[i].firmware));
        // No write is answered in this test, so this shows that the model takes the new flags at
        // once and not after the reply.
        EXPECT_EQ(config.bootFlags, steps[i].flags);
        EXPECT_EQ(screen.overrideName(), steps[i].shown);
        EXPECT_EQ(screen.forceBoot(), (steps[i].flags & 8) != 0);
        EXPECT_EQ(screen.autoBoot(), (steps[i].flags & 1) == 0);
    }
}

TEST_F(SettingsScreenTest, DeveloperSectionFollowsTheModeAsTheScreenLastBuiltIt) {
    {
        SettingsScreen screen(config, {});
        serve(0, 0, 0);
        // A switch rebuilds the screen, which makes it ask the model for the developer mode again.
        screen.toggleEnhancedLogging(true);
        EXPECT_FALSE(screen.developerSection()) << "developer mode off";
    }
    // Turns the mode on in the model while no screen is open, so the next screen has to pick it up
    // when it is built.
    config.toggleDeveloperMode();
    SettingsScreen screen(config, {});
    serve(0, 0, 0);
    // The 0 passed to serve() does not matter for the mode here: the screen shows what the model
    // already knows.
    EXPECT_TRUE(screen.developerSection());
}

TEST_F(SettingsScreenTest, AValueForAClosedScreenIsDropped) {
    // The screen is held by a pointer so that it can be destroyed while its reads are still
    // waiting for an answer.
    auto screen = std::make_unique<SettingsScreen>(config, [] { return LogSources{}; });
    screen.reset();
    // The listeners find their screen gone and return before touching it.
    serve(1, 1, 0);  // the fetches answer after the screen has gone
    EXPECT_EQ(channel.count("setIntegerSetting"), 0u);
    SettingsScreen again(config, {});
    // This screen's own reads are not answered, so it shows the starting value 0 although the
    // earlier reads were answered with 1.
    EXPECT_FALSE(again.showOnStartup()) << "fetched values go to their subscriber only";
}

}  // namespace
}  // namespace velmora::settings
