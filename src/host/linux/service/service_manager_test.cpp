/*
 * Drives the service manager, and the install and uninstall commands built on it, without a
 * running systemd. The manager gets its command runner, clock and sleep as functions that lead
 * back into one fake object, which records the calls, plays out a script of unit states and moves
 * time on when the manager sleeps. The unit files are real ones in a temporary folder, so what is
 * on disk can be checked next to what was called. Tests that loop over a table have to reset the
 * fake or the folder between rows, because both outlive a row. The unit's text is checked on its
 * own too, once with the real systemd-analyze.
 */
#include "host/linux/service/service_manager.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/temp_dir.h"
#include "host/linux/service/service_commands.h"
#include "logg/log_capture.h"

namespace host::service {
namespace {

using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::Ge;
using ::testing::HasSubstr;
using core::testing::readFile;
using core::testing::TempDir;
using core::testing::writeFile;

// Written as the fake records a call: the arguments after the program name, joined by single
// spaces. It is compared as a whole, so a changed order of arguments would count as no stop at
// all.
const std::string kStop = "stop --no-block quorvane.service";

// systemd as the manager sees it through systemctl, with a clock that only the
// manager's sleeps move.
struct FakeSystemd {
    std::vector<std::string> calls;
    // Must not be empty when a show arrives, since the fake reads the front without a check.
    std::deque<std::string> states{"inactive"};  // answers to show; the last one repeats
    std::set<std::string> failingVerbs;           // exit with status 1
    std::error_code spawnError;
    // Starts at the clock's epoch, so the distance from a default time_point is the total time
    // slept.
    std::chrono::steady_clock::time_point now{};
    std::vector<std::chrono::milliseconds> sleeps;

    // The three functions capture this, so the fake has to stay at its address for as long as a
    // manager or command uses the options.
    ServiceManager::Options options(const std::filesystem::path& unitDir, std::filesystem::path executable = "/opt/q/bin/quorvane-service") {
        ServiceManager::Options o;
        o.unitDir = unitDir;
        o.executablePath = std::move(executable);
        o.run = [this](const std::vector<std::string>& argv, bool captureOutput) -> core::Result<ProgramOutput> {
            std::string call;
            for (std::size_t i = 1; i < argv.size(); ++i) call += (i > 1 ? " " : "") + argv[i];
            // Recorded before the failures are looked at, so a call that fails or cannot be run
            // still shows up in calls.
            calls.push_back(call);
            // An error here means that no program ran. A failing verb is different: it gives a
            // valid result with exit status 1.
            if (spawnError) return spawnError;
            ProgramOutput out;
            out.exitStatus = failingVerbs.count(argv.at(1)) ? 1 : 0;
            if (argv.at(1) == "show" && captureOutput) {
                out.output = states.front() + "\n";
                // The last state stays, so a script that ends in "deactivating" describes a unit
                // that never stops.
                if (states.size() > 1) states.pop_front();
            }
            return out;
        };
        o.clock = [this] { return now; };
        o.sleep = [this](std::chrono::milliseconds d) {
            sleeps.push_back(d);
            // Time moves here and nowhere else. Ten seconds of waiting cost no real time, but a
            // wait loop that polled without sleeping would never reach its timeout.
            now += d;
        };
        return o;
    }
};

class ServiceManagerTest : public ::testing::Test {
protected:
    // Makes a manager on the temporary folder and the fixture's fake. A failed creation is
    // reported here and gives null, so callers assert the pointer before they use it.
    std::unique_ptr<ServiceManager> manager(std::filesystem::path executable = "/opt/q/bin/quorvane-service") {
        auto created = ServiceManager::create("quorvane", systemd.options(dir.path(), std::move(executable)));
        EXPECT_TRUE(created) << created.error().message();
        return created ? std::move(*created) : nullptr;
    }
    std::filesystem::path unitFile() const { return dir.path() / "quorvane.service"; }

    TempDir dir;
    FakeSystemd systemd;
};

// Writes out a script from pairs of state and count: {{"active", 1}, {"deactivating", 100},
// {"inactive", 1}} becomes 102 answers.
std::vector<std::string> answers(std::initializer_list<std::pair<const char*, int>> runs) {
    std::vector<std::string> states;
    for (const auto& [state, count] : runs) states.insert(states.end(), count, state);
    return states;
}

// One row: the states to play, whether a stop must be sent, the expected error (a default
// error_code stands for success) and the exact number of sleeps.
struct StopCase {
    const char* name;
    std::vector<std::string> states;
    bool stopSent;
    std::error_code error;
    std::size_t sleeps;
};

TEST_F(ServiceManagerTest, StopWaitsForTheServiceToStop) {
    // In the running case the first show says active and the stop is sent, the second says
    // deactivating and costs one sleep, the third says inactive. In the timeout case the poll at
    // exactly 10 s is still within the limit, so a 101st sleep follows and the poll at 10.1 s
    // gives up.
    const std::vector<StopCase> cases{
        {"stopped: no stop, no sleep", answers({{"inactive", 1}}), false, {}, 0},
        {"failed counts as stopped", answers({{"failed", 1}}), false, {}, 0},
        {"stop in progress: waited for, not sent again", answers({{"deactivating", 3}, {"inactive", 1}}), false, {}, 3},
        {"running: stopped and waited for", answers({{"active", 1}, {"deactivating", 1}, {"inactive", 1}}), true, {}, 1},
        // Start time is taken after the stop; the 100th poll is at exactly 10 s.
        {"stops at the last poll within 10 s", answers({{"active", 1}, {"deactivating", 100}, {"inactive", 1}}), true, {}, 100},
        {"never stops: times out after 10 s", answers({{"active", 1}, {"deactivating", 1}}), true,
         std::make_error_code(std::errc::timed_out), 101},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystemd fresh;
        // Assigning into the fixture's fake clears calls, sleeps and clock but keeps its address,
        // which the functions in the options rely on.
        systemd = fresh;
        systemd.states.assign(c.states.begin(), c.states.end());
        // The file only has to exist: the stop looks for it before it asks systemctl, and this
        // text is no valid unit.
        writeFile(unitFile(), "unit");
        auto m = manager();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->stopServiceAndWait().error(), c.error ? c.error : core::successCode());
        EXPECT_EQ(std::count(systemd.calls.begin(), systemd.calls.end(), kStop), c.stopSent ? 1 : 0);
        EXPECT_EQ(systemd.sleeps.size(), c.sleeps);
        // Holds for an empty list as well, so the rows without a sleep pass. For the others it
        // rules out polling faster than kStopPollInterval.
        EXPECT_THAT(systemd.sleeps, Each(Ge(100ms)));
    }
}

TEST_F(ServiceManagerTest, StopFailuresArePassedUp) {
    const std::error_code spawnFailed(ENOENT, std::system_category());
    struct Case {
        const char* name;
        bool unitPresent;
        std::string failingVerb;
        std::error_code spawnError;
        std::error_code expected;
    };
    const std::vector<Case> cases{
        {"no unit file", false, "", {}, ServiceManagerError::ServiceDoesNotExist},
        {"state query fails", true, "show", {}, ServiceManagerError::CommandFailed},
        {"stop fails", true, "stop", {}, ServiceManagerError::CommandFailed},
        {"systemctl cannot run", true, "", spawnFailed, spawnFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystemd fresh;
        systemd = fresh;
        // The unit has to be running, or the row with the failing stop would return after the
        // first query and never send one.
        systemd.states = {"active"};
        if (!c.failingVerb.empty()) systemd.failingVerbs.insert(c.failingVerb);
        systemd.spawnError = c.spawnError;
        // The rows share one folder, so a file left by an earlier row must go before a row that
        // expects none.
        std::filesystem::remove(unitFile());
        if (c.unitPresent) writeFile(unitFile(), "unit");
        auto m = manager();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->stopServiceAndWait().error(), c.expected);
        // Each of these failures ends the stop at once; none is retried or waited out.
        EXPECT_TRUE(systemd.sleeps.empty());
        // Without a unit file the answer comes from the folder alone, and systemctl is not run.
        if (!c.unitPresent) {
            EXPECT_TRUE(systemd.calls.empty());
        }
    }
}

// A stop that times out is logged and the removal goes on, so the command still exits with 0.
TEST_F(ServiceManagerTest, UninstallOfAServiceThatNeverStopsStillDeletesIt) {
    writeFile(unitFile(), "unit");
    systemd.states = {"active", "deactivating"};
    logg::testing::LogCapture log;
    EXPECT_EQ(uninstallService(systemd.options(dir.path())), 0);
    EXPECT_TRUE(log.contains("Failed to stop service: " + std::make_error_code(std::errc::timed_out).message()));
    // The fake clock began at the epoch, so this is the time slept: 10.1 s against a limit of 10
    // s.
    EXPECT_GT(systemd.now - std::chrono::steady_clock::time_point{}, ServiceManager::kStopTimeout);
    EXPECT_EQ(systemd.calls.back(), "daemon-reload");
    // The disable comes before the final daemon-reload, which lets systemd notice that the unit is
    // gone.
    EXPECT_EQ(systemd.calls.at(systemd.calls.size() - 2), "disable quorvane.service");
    EXPECT_FALSE(std::filesystem::exists(unitFile()));
}

// With the unit file still in place a later uninstall finds the service and can try again.
TEST_F(ServiceManagerTest, FailedDisableKeepsTheUnit) {
    writeFile(unitFile(), "unit");
    systemd.failingVerbs = {"disable"};
    auto m = manager();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->deleteService().error(), ServiceManagerError::CommandFailed);
    EXPECT_EQ(readFile(unitFile()), "unit");
}

// The number of restarts systemd grants a unit whose service fails `runFor`
// after each start, by the unit's start limit: every start, the first one
// too, counts in a window that opens at the first start after the previous
// window ended; a start past the burst is refused.
int restartsOf(const std::string& unit, std::chrono::milliseconds runFor) {
    // Reads a whole number from the unit. The leading newline makes the name match only at the
    // start of a line, and the 2 skips that newline and the equals sign; stoi stops at the first
    // character that is no digit.
    auto setting = [&](const std::string& name) {
        const auto at = unit.find("\n" + name + "=");
        EXPECT_NE(at, std::string::npos) << name;
        return at == std::string::npos ? 0 : std::stoi(unit.substr(at + name.size() + 2));
    };
    // The simulation below has these two settings built in: it restarts after each failure and
    // adds 1 ms per restart. A unit with other values would make its result meaningless.
    EXPECT_THAT(unit, HasSubstr("\nRestart=on-failure\n"));
    EXPECT_THAT(unit, HasSubstr("\nRestartSec=1ms\n"));
    const std::chrono::milliseconds interval = std::chrono::seconds(setting("StartLimitIntervalSec"));
    const int burst = setting("StartLimitBurst");
    std::chrono::milliseconds now{0}, windowStart{0};
    int startsInWindow = 0;
    // The bound ends the loop for a unit whose start limit is never hit; that case returns -1.
    for (int starts = 0; starts < 100; ++starts) {
        if (starts == 0 || now - windowStart > interval) {
            windowStart = now;
            startsInWindow = 0;
        }
        // With a burst of 3, an interval of 60 s and a run of 10 s, starts fall at 0, 10.001 and
        // 20.002 s. The fourth, at 30.003 s, is refused with starts at 3, so the result is 2: the
        // first start is no restart.
        if (startsInWindow == burst) return starts - 1;
        ++startsInWindow;
        now += runFor + 1ms;
    }
    return -1;
}

TEST(ServiceUnit, AServiceFailingSoonAfterItsStartIsRestartedTwice) {
    auto unit = ServiceManager::unitText("/opt/q/bin/quorvane-service");
    ASSERT_TRUE(unit);
    // The longest run matters most: if the starts were spread wider than the interval, the window
    // would reopen and the restarts would not end.
    for (const auto runFor : {1ms, 100ms, 10000ms}) {
        EXPECT_EQ(restartsOf(*unit, runFor), 2) << runFor.count() << " ms";
    }
}

TEST_F(ServiceManagerTest, ExecutablePathIsQuotedForSystemd) {
    struct Case {
        std::string executable;
        std::string execStart;  // empty: refused, nothing written
    };
    // systemd expands % in a unit, so it is doubled; a space or semicolon is covered by the
    // quotes. Quotes of either kind, a backslash and a newline are refused instead of escaped.
    const std::vector<Case> cases{
        {"/opt/q/bin/quorvane-service", R"(ExecStart="/opt/q/bin/quorvane-service")"},
        {"/opt/my q/quorvane-service", R"(ExecStart="/opt/my q/quorvane-service")"},
        {"/opt/100%q/s", R"(ExecStart="/opt/100%%q/s")"},
        {"/opt/a;b$c/s", R"(ExecStart="/opt/a;b$c/s")"},
        {R"(/opt/a"b/s)", ""},
        {R"(/opt/a\b/s)", ""},
        {"/opt/a'b/s", ""},
        {"/opt/a\nb/s", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable);
        // A unit left by the row before would make this install fail because the service exists,
        // whatever the path.
        std::filesystem::remove(unitFile());
        systemd.calls.clear();
        auto m = manager(c.executable);
        // Creating the manager succeeds even for a path that is refused; the path is judged when
        // the service is created.
        ASSERT_TRUE(m);
        const auto created = m->createService();
        if (c.execStart.empty()) {
            EXPECT_EQ(created.error(), std::errc::invalid_argument);
            EXPECT_FALSE(std::filesystem::exists(unitFile()));
            EXPECT_TRUE(systemd.calls.empty());
        } else {
            ASSERT_TRUE(created);
            // The newlines on both sides pin the whole line, so nothing may follow the closing
            // quote.
            EXPECT_THAT(readFile(unitFile()), HasSubstr("\n" + c.execStart + "\n"));
        }
    }
}

TEST_F(ServiceManagerTest, InstallStepFailures) {
    struct Case {
        const char* failingVerb;
        int exitCode;
        const char* message;
        // A unit systemd has loaded stays, as a created service stays
        // registered; one it never loaded goes, so that a retry can install.
        bool unitKept;
    };
    // A failed start still exits with 0, because by then the service is installed and enabled. The
    // two earlier steps make the install itself fail.
    const std::vector<Case> cases{
        {"daemon-reload", 1, "Failed to install service: systemctl failed", false},
        {"enable", 1, "Failed to install service: systemctl failed", true},
        {"start", 0, "Failed to start service: systemctl failed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failingVerb);
        std::filesystem::remove(unitFile());
        FakeSystemd fresh;
        systemd = fresh;
        systemd.failingVerbs = {c.failingVerb};
        logg::testing::LogCapture log;
        EXPECT_EQ(installService(systemd.options(dir.path())), c.exitCode);
        EXPECT_TRUE(log.contains(c.message)) << c.message;
        EXPECT_EQ(std::filesystem::exists(unitFile()), c.unitKept);
        // A second install on a kept unit would stop at the existing file, so only the removed one
        // is retried.
        if (c.unitKept) continue;
        // Once systemd reloads again, the same install goes through.
        systemd.failingVerbs.clear();
        systemd.calls.clear();
        EXPECT_EQ(installService(systemd.options(dir.path())), 0);
        // The capture covers both installs of this row, so neither may have met an existing unit.
        EXPECT_FALSE(log.contains("already exists"));
        EXPECT_EQ(systemd.calls, (std::vector<std::string>{"daemon-reload", "enable quorvane.service",
                                                           "start quorvane.service"}));
        EXPECT_TRUE(std::filesystem::exists(unitFile()));
    }
}

// The unit runs the executable where it was installed from: the sandbox must
// not hide that place.
TEST(ServiceUnit, TheSandboxLeavesTheExecutableReachable) {
    struct Case {
        const char* executable;
        const char* protectHome;
        bool privateTmp;
    };
    // ProtectHome=yes empties /home, /root and /run/user for the service, and PrivateTmp gives it
    // its own /tmp and /var/tmp, so an executable there needs the weaker setting. "/homestead"
    // shows that whole path components are compared, and "/opt/../tmp" that the dots are resolved
    // first.
    const std::vector<Case> cases{
        {"/opt/q/bin/quorvane-service", "yes", true},
        {"/usr/local/bin/quorvane-service", "yes", true},
        {"/home/ann/quorvane/build/bin/quorvane-service", "read-only", true},
        {"/root/build/bin/quorvane-service", "read-only", true},
        {"/run/user/1000/q/quorvane-service", "read-only", true},
        {"/homestead/bin/quorvane-service", "yes", true},
        {"/tmp/build/bin/quorvane-service", "yes", false},
        {"/var/tmp/q/quorvane-service", "yes", false},
        {"/opt/../tmp/q/quorvane-service", "yes", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable);
        auto unit = ServiceManager::unitText(c.executable);
        ASSERT_TRUE(unit);
        EXPECT_THAT(*unit, HasSubstr(std::string("\nProtectHome=") + c.protectHome + "\n"));
        EXPECT_EQ(unit->find("\nPrivateTmp=yes\n") != std::string::npos, c.privateTmp);
    }
}

// What systemd's own analysis says of the unit, where systemd-analyze is
// installed and can judge a unit file without a running systemd (252 on).
TEST(ServiceUnit, SystemdFindsTheUnitSoundAndConfined) {
    // Complaints on stderr are folded into the captured output, so the checks below see them too.
    const auto shell = [](const std::string& command) {
        return runProgram({"sh", "-c", command + " 2>&1"}, true);
    };
    auto version = shell("systemd-analyze --version");
    if (!version || version->exitStatus != 0) GTEST_SKIP() << "no systemd-analyze here";
    int major = 0;
    // The output begins like "systemd 252 (...)", from which this takes 252. Output of another
    // form skips the test as well.
    if (std::sscanf(version->output.c_str(), "systemd %d", &major) != 1 || major < 252) {
        GTEST_SKIP() << "systemd-analyze before 252 cannot judge a unit file offline: " << version->output;
    }
    TempDir dir;
    const std::string executable = std::filesystem::canonical(QUORVANE_SERVICE_EXE).string();
    struct Case {
        std::string executable;
        bool verify;  // verify looks for the executable itself
    };
    // The last two paths need not exist on this machine. They bring in the weaker home and
    // temporary settings, so that the exposure of those variants is measured too.
    for (const Case& c : {Case{executable, true}, Case{"/home/ann/build/bin/quorvane-service", false},
                          Case{"/tmp/build/bin/quorvane-service", false}}) {
        SCOPED_TRACE(c.executable);
        auto unit = ServiceManager::unitText(c.executable);
        ASSERT_TRUE(unit);
        // The name matters: the security report names the unit after its file, and the search
        // below expects that name.
        const auto file = dir.path() / "quorvane.service";
        writeFile(file, *unit);
        if (c.verify) {
            auto verified = shell("systemd-analyze verify '" + file.string() + "'");
            ASSERT_TRUE(verified);
            EXPECT_EQ(verified->exitStatus, 0);
            // A warning can come with exit status 0, so the output must be empty as well.
            EXPECT_EQ(verified->output, "") << "verify is clean";
        }
        auto security = shell("systemd-analyze security --no-pager --offline=true '" + file.string() + "'");
        ASSERT_TRUE(security);
        const std::string overall = "Overall exposure level for quorvane.service: ";
        const auto at = security->output.find(overall);
        ASSERT_NE(at, std::string::npos) << security->output;
        const double exposure = std::strtod(security->output.c_str() + at + overall.size(), nullptr);
        std::printf("systemd-analyze security, executable %s: exposure %.1f\n", c.executable.c_str(), exposure);
        // strtod gives 0 when it finds no number, so this also catches a report that could not be
        // read.
        EXPECT_GT(exposure, 0.0);
        // systemd scores from 0 to 10, lower being more confined. A setting dropped from the unit
        // raises the score towards this limit.
        EXPECT_LE(exposure, 4.5) << security->output;
    }
}

TEST_F(ServiceManagerTest, MissingUnitFolderFailsCreation) {
    // The folder is checked when the manager is made, so a missing one fails before any unit file
    // or systemctl call comes into it.
    auto created = ServiceManager::create("quorvane", systemd.options(dir.path() / "absent"));
    EXPECT_EQ(created.error(), std::error_code(ENOENT, std::system_category()));
}

}  // namespace
}  // namespace host::service
