/*
 * Exercises the expansion of variables in paths, then the set-up of the service log against real
 * files in a temporary folder. A typical pass prepares the folder, calls initLogging, logs a line
 * and resets the logger before it reads anything back. The reset matters because a logger thread
 * does the writing: until it has drained its queue, the file and the recording sink may lack
 * lines. The logger and the logs folder are shared by the whole process, so the fixture restores
 * both after each test.
 */
#include "host/linux/service/service_logging.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/paths.h"
#include "core/temp_dir.h"

namespace host::service {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using core::testing::readFile;
using core::testing::TempDir;
using core::testing::writeFile;

TEST(ExpandEnvironmentStringsTest, ExpandsSetVariablesOnly) {
    ::setenv("QV_EXPAND_TEST", "/srv/q", 1);
    ::unsetenv("QV_EXPAND_UNSET");
    struct Case {
        const char* input;
        const char* expected;
    };
    // The braces in the second case end the name before "logs"; without them the name looked up
    // would be QV_EXPAND_TESTlogs. A digit cannot start a name, so "$5" stays, and an unclosed
    // brace leaves the text as written even though the variable is set.
    const Case cases[] = {
        {"$QV_EXPAND_TEST/logs", "/srv/q/logs"},
        {"${QV_EXPAND_TEST}logs", "/srv/qlogs"},
        {"a$QV_EXPAND_TEST$QV_EXPAND_TEST", "a/srv/q/srv/q"},
        {"$QV_EXPAND_UNSET/logs", "$QV_EXPAND_UNSET/logs"},
        {"${QV_EXPAND_UNSET}", "${QV_EXPAND_UNSET}"},
        {"${QV_EXPAND_TEST", "${QV_EXPAND_TEST"},
        {"${}", "${}"},
        {"cost $5 or $", "cost $5 or $"},
        {"/var/log/quorvane", "/var/log/quorvane"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(expandEnvironmentStrings(c.input), c.expected) << c.input;
}

// Records what reaches the system-log side of the sinks.
class RecordingSink : public logg::LogHandler {
public:
    // Takes no lock: read messages only after the logger has been reset, or when set-up failed and
    // the sink was never installed.
    void log(std::uint32_t, const char* message, std::size_t) override { messages.emplace_back(message); }
    std::vector<std::string> messages;
};

class InitLoggingTest : public ::testing::Test {
protected:
    void SetUp() override { core::paths::setLogsDir(logs); }
    // Runs after a failed assertion too, and before the members are destroyed, so the log file is
    // let go while the folder still stands.
    void TearDown() override {
        logg::setLogger(nullptr);
        core::paths::setLogsDir({});
    }

    // Keep this order: logs is built from dir, and logFile from logs.
    TempDir dir;
    std::filesystem::path logs = dir.path() / "quorvane" / "logs";
    std::filesystem::path logFile = logs / "service.log";
    std::shared_ptr<RecordingSink> system = std::make_shared<RecordingSink>();
};

TEST_F(InitLoggingTest, AStartKeepsTheLogOfTheRunBefore) {
    // The first pass has no logs folder, so initLogging must create it with its parent.
    for (const bool previousLog : {false, true}) {
        SCOPED_TRACE(previousLog ? "previous log" : "no logs folder yet");
        if (previousLog) {
            std::filesystem::create_directories(logs);
            writeFile(logFile, "old line\n");
        }
        initLogging(system);
        logg::logInfo("Service Started");
        // Resetting the logger writes out what is still queued.
        logg::setLogger(nullptr);
        // MatchesRegex must match the whole text, so a lost old line or an extra new one fails.
        EXPECT_THAT(readFile(logFile), MatchesRegex(std::string(previousLog ? "old line\n" : "") +
                                                    R"(\[ *[0-9]+\.[0-9]{3}\] Service Started)" "\n"));
        // The time prefix is added for the file only; the system log gets the bare message.
        EXPECT_EQ(system->messages.back(), "Service Started");
        std::filesystem::remove_all(dir.path() / "quorvane");
    }
}

TEST_F(InitLoggingTest, TheLogMovesAsideBySizeKeepingAFewFiles) {
    const LogFileLimits limits{.maxBytes = 100, .keep = 2};
    const auto numbered = [&](int i) { return logs / ("service.log." + std::to_string(i)); };
    // A file already past the limit moves aside at the start; a run that
    // passes the limit moves its file aside once its lines are out.
    std::filesystem::create_directories(logs);
    writeFile(logFile, std::string(150, 'y'));
    // Run 1 moves the file twice: at the start the 150 bytes go to .1, then its line, counted as
    // 127 + 12 = 139 bytes against a limit of 100, pushes them to .2 and takes .1 itself. Each
    // later run starts with an empty file and moves once, so after run 4 the files hold runs 4 and
    // 3.
    for (int run = 1; run <= 4; ++run) {
        initLogging(system, limits);
        logg::logInfo("run {} {}", run, std::string(120, 'x'));
        logg::setLogger(nullptr);
        if (run == 1) {
            EXPECT_EQ(readFile(numbered(2)), std::string(150, 'y'));
        }
    }
    EXPECT_FALSE(std::filesystem::exists(numbered(3)));
    EXPECT_THAT(readFile(numbered(1)), HasSubstr("run 4 "));
    EXPECT_THAT(readFile(numbered(2)), HasSubstr("run 3 "));
    EXPECT_EQ(readFile(logFile), "");

    initLogging(system, limits);
    // Counted as 6 + 12 = 18 bytes, this line stays under the limit, so nothing moves and .1 still
    // holds run 4.
    logg::logInfo("short");
    logg::setLogger(nullptr);
    EXPECT_THAT(readFile(logFile), MatchesRegex(R"(\[ *[0-9]+\.[0-9]{3}\] short)" "\n"));
    EXPECT_THAT(readFile(numbered(1)), HasSubstr("run 4 "));
}

TEST_F(InitLoggingTest, SetUpFailuresKeepStandardError) {
    struct Case {
        const char* name;
        void (*prepare)(const std::filesystem::path& logs);
        std::string message;
    };
    const std::vector<Case> cases{
        {"logs folder is a file",
         [](const std::filesystem::path& l) {
             std::filesystem::create_directories(l.parent_path());
             writeFile(l, "");
         },
         fmt::format("Failed to ensure log path exists (Errno : {:#x}) : ", static_cast<int>(std::errc::not_a_directory))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir.path() / "quorvane");
        c.prepare(logs);
        ::testing::internal::CaptureStderr();
        // Standard error is captured before this call, since the default sink writes the reason
        // for the failure there.
        initLogging(system);
        logg::logInfo("after set-up");
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_THAT(err, HasSubstr(c.message + logFile.string() + "\n"));
        EXPECT_THAT(err, HasSubstr("after set-up"));
        // Set-up gave up before it built the sinks, so both lines went to standard error and none
        // to the system log.
        EXPECT_TRUE(system->messages.empty());
    }
}

// A link, a FIFO or a folder at the log's name: the start neither waits on it
// nor writes through it; it is moved aside, and the log says so once.
TEST_F(InitLoggingTest, AnEntryThatIsNoFileAtTheLogNameIsSetAside) {
    namespace fs = std::filesystem;
    // Lies beside the service's folder, so a log line written through the link would change this
    // text.
    const fs::path outside = dir.path() / "outside";
    struct Case {
        fs::file_type type;
        const char* kind;
    };
    for (const auto& c : {Case{fs::file_type::symlink, "link"}, Case{fs::file_type::fifo, "FIFO"},
                          Case{fs::file_type::directory, "folder"}}) {
        SCOPED_TRACE(c.kind);
        // Also clears what the pass before set aside, so that the name ending in aside-1 is free
        // again.
        fs::remove_all(dir.path() / "quorvane");
        fs::create_directories(logs);
        writeFile(outside, "target");
        if (c.type == fs::file_type::symlink) fs::create_symlink(outside, logFile);
        if (c.type == fs::file_type::fifo) {
            ASSERT_EQ(::mkfifo(logFile.c_str(), 0600), 0);
        }
        if (c.type == fs::file_type::directory) fs::create_directory(logFile);
        initLogging(system);
        logg::logInfo("after set-up");
        logg::setLogger(nullptr);
        EXPECT_EQ(readFile(outside), "target");
        // symlink_status does not follow a link; status would report the regular file it points
        // to.
        EXPECT_EQ(fs::symlink_status(logs / "service.log.aside-1").type(), c.type);
        const std::string text = readFile(logFile);
        EXPECT_THAT(text, HasSubstr("after set-up"));
        const std::string warning =
            fmt::format("A {} stood at the service log name service.log; set aside as service.log.aside-1", c.kind);
        EXPECT_EQ(text.find(warning), text.rfind(warning)) << text;
        // Needed beside the check above: with no warning at all, find and rfind both give npos and
        // compare equal.
        EXPECT_NE(text.find(warning), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace host::service
