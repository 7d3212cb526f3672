// The executable as systemd and an administrator run it: a child process with
// a stand-in systemctl that records its calls, and a temporary unit folder.
#include <signal.h>
#include <string.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/temp_dir.h"
#include "host/linux/service/service_child.h"

namespace host::service {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using core::testing::readFile;
using core::testing::TempDir;
using core::testing::writeFile;

// Records each call's arguments, answers "show" with the next line of the
// states file (the last one repeats), and fails the verbs that have a fail-VERB file.
constexpr const char* kStandIn = R"sh(#!/bin/sh
dir=$(dirname "$0")
echo "$*" >> "$dir/calls"
[ -e "$dir/fail-$1" ] && exit 1
if [ "$1" = show ]; then
    head -n 1 "$dir/states"
    [ "$(wc -l < "$dir/states")" -gt 1 ] && sed -i 1d "$dir/states"
fi
exit 0
)sh";

const std::string kShow = "show -p ActiveState --value quorvane.service\n";

struct Outcome {
    int exitStatus = -1;  // -1: ended by a signal, or still running at the deadline
    std::string out;
    std::string err;
};

class ServiceProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(unitDir);
        writeFile(standIn, kStandIn);
        // The file is written as plain data, and without the execute permission the service could
        // not run it.
        std::filesystem::permissions(standIn, std::filesystem::perms::owner_all);
        writeFile(dir.path() / "states", "inactive\n");
    }
    // Starts the service with its unit folder, systemctl and log folder pointed into the temporary
    // folder. The assertion returns from this function only, so after a failed spawn run() still
    // goes on to wait.
    void spawn(std::vector<std::string> args) {
        ASSERT_EQ(child.spawn(QUORVANE_SERVICE_EXE, std::move(args),
                              {{"QUORVANE_UNIT_DIR", unitDir.string()},
                               {"QUORVANE_SYSTEMCTL", systemctl},
                               {"QUORVANE_LOG_DIR", logs.string()}},
                              outFile, errFile),
                  0);
    }

    // Waits for the exit before it reads the two files, so they hold all that the process wrote.
    // It returns a value, which a gtest ASSERT does not allow, so a missed deadline is added as a
    // failure and the default outcome is returned.
    Outcome wait() {
        Outcome outcome;
        const auto status = child.waitExit(10s);
        if (!status) {
            ADD_FAILURE() << "the service did not exit";
            return outcome;
        }
        outcome.exitStatus = *status;
        outcome.out = readFile(outFile);
        outcome.err = readFile(errFile);
        return outcome;
    }

    Outcome run(std::vector<std::string> args) {
        spawn(std::move(args));
        return wait();
    }

    std::string calls() const { return readFile(dir.path() / "calls"); }

    TempDir dir;
    std::filesystem::path unitDir = dir.path() / "units";
    std::filesystem::path unitFile = unitDir / "quorvane.service";
    std::filesystem::path standIn = dir.path() / "systemctl";
    // Kept apart from standIn so that a test can name another program before it spawns the
    // service.
    std::string systemctl = standIn.string();
    std::filesystem::path logs = dir.path() / "logs";
    std::filesystem::path outFile = dir.path() / "stdout";
    std::filesystem::path errFile = dir.path() / "stderr";
    test::ServiceChild child;
};

TEST_F(ServiceProcessTest, HelpPrintsTheCommandLine) {
    const Outcome o = run({"--help"});
    EXPECT_EQ(o.exitStatus, 0);
    for (const char* text : {"Quorvane Service", "-h,--help", "install", "Install the service", "uninstall",
                             "Uninstall the service", "Without a subcommand it runs the service in the foreground"}) {
        EXPECT_THAT(o.out, HasSubstr(text));
    }
    // Every variable the executable reads, each at the start of its entry.
    for (const char* variable : {"QUORVANE_USB ", "QUORVANE_USB_SIM ", "QUORVANE_RUNTIME_DIR ", "QUORVANE_STATE_DIR ",
                                 "QUORVANE_LOG_DIR ", "RUNTIME_DIRECTORY, STATE_DIRECTORY, LOGS_DIRECTORY\n",
                                 "NOTIFY_SOCKET ", "QV_WAND_BOOTSTRAP_CSV ", "QUORVANE_UNIT_DIR ",
                                 "QUORVANE_SYSTEMCTL ", "QUORVANE_MAX_CONNECTIONS\n",
                                 "QUORVANE_MAX_CONNECTIONS_PER_USER\n", "QUORVANE_START_TIMEOUT_MS\n",
                                 "QUORVANE_MAX_STREAMS_PER_CONNECTION, QUORVANE_MAX_STREAMS_PER_USER\n",
                                 "QUORVANE_MAX_UNKNOWN_SERIALS_PER_CONNECTION\n",
                                 "QUORVANE_UPLOAD_MIB_PER_USER, QUORVANE_UPLOAD_MIB\n"}) {
        // The newline and two spaces tie the name to the start of an entry, and the character
        // after each name ends it: "QUORVANE_USB " is not satisfied by the entry for
        // QUORVANE_USB_SIM.
        EXPECT_THAT(o.out, HasSubstr(std::string("\n  ") + variable));
    }
    // Asking for help must not touch systemd.
    EXPECT_THAT(calls(), IsEmpty());
}

TEST_F(ServiceProcessTest, BadArgumentsAreRejectedAndChangeNothing) {
    // Unknown words and options, both subcommands in either order, and a surplus argument after a
    // valid subcommand. The last three contain a valid install or uninstall, which must not be
    // carried out before the rest is rejected.
    const std::vector<std::vector<std::string>> cases{
        {"bogus"}, {"--bogus"}, {"install", "uninstall"}, {"uninstall", "install"}, {"install", "extra"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const Outcome o = run(args);
        EXPECT_NE(o.exitStatus, 0);
        // A crash or a hang gives -1, which the line above would accept as a rejection.
        EXPECT_NE(o.exitStatus, -1);
        EXPECT_THAT(o.err, Not(IsEmpty()));
        // The calls add up over the rows, so a call made in an earlier row would still show here.
        EXPECT_THAT(calls(), IsEmpty());
        EXPECT_FALSE(std::filesystem::exists(unitFile));
    }
}

TEST_F(ServiceProcessTest, InstallWritesTheUnitThenEnablesAndStartsIt) {
    const Outcome o = run({"install"});
    EXPECT_EQ(o.exitStatus, 0);
    EXPECT_THAT(o.err, IsEmpty());
    // systemd has to load the new file before it can enable or start the unit, so the reload comes
    // first.
    EXPECT_EQ(calls(), "daemon-reload\nenable quorvane.service\nstart quorvane.service\n");
    const std::string unit = readFile(unitFile);
    // The unit names the running executable by its resolved path, so symbolic links in the build
    // path have to be resolved here as well.
    const std::string executable = std::filesystem::canonical(QUORVANE_SERVICE_EXE).string();
    // Each entry must be a whole line of its own. For "CapabilityBoundingSet=" this means that
    // nothing follows the equals sign: the service is left without capabilities.
    for (const std::string& line : std::vector<std::string>{
             "Description=Provides management and control of Quorvane holographic glasses.",
             "ExecStart=\"" + executable + "\"",
             "User=root",
             "Restart=on-failure",
             "RestartSec=1ms",
             "StartLimitIntervalSec=60",
             "StartLimitBurst=3",
             "LimitNOFILE=8192",
             "RuntimeDirectory=quorvane",
             "StateDirectory=quorvane",
             "LogsDirectory=quorvane",
             "NoNewPrivileges=yes",
             "CapabilityBoundingSet=",
             "ProtectSystem=strict",
             "DevicePolicy=closed",
             "DeviceAllow=char-usb_device rw",
             "ProtectKernelTunables=yes",
             "ProtectKernelModules=yes",
             "ProtectControlGroups=yes",
             "RestrictAddressFamilies=AF_UNIX AF_NETLINK",
             "RestrictNamespaces=yes",
             "LockPersonality=yes",
             "MemoryDenyWriteExecute=yes",
             "SystemCallFilter=@system-service",
             "WantedBy=multi-user.target",
         }) {
        EXPECT_THAT(unit, HasSubstr("\n" + line + "\n"));
    }
    // Where the build stands decides how far home and temporary folders are
    // hidden (each place has its row in the sandbox's own table).
    const auto under = [&](const char* folder) { return executable.starts_with(std::string(folder) + "/"); };
    // These are the places that ProtectHome=yes would hide. The slash added by the helper keeps a
    // folder such as /homestead from counting as /home.
    const bool inHome = under("/home") || under("/root") || under("/run/user");
    const bool inTemporary = under("/tmp") || under("/var/tmp");
    EXPECT_THAT(unit, HasSubstr(inHome ? "\nProtectHome=read-only\n" : "\nProtectHome=yes\n"));
    if (inTemporary) {
        // In this case no PrivateTmp line of any value may appear, as the private folder would
        // hide the executable.
        EXPECT_THAT(unit, Not(HasSubstr("PrivateTmp=")));
    } else {
        EXPECT_THAT(unit, HasSubstr("\nPrivateTmp=yes\n"));
    }
}

TEST_F(ServiceProcessTest, InstallWhenTheServiceExistsChangesNothing) {
    // The text differs from what an install writes, so an overwritten file would be noticed below.
    writeFile(unitFile, "[Unit]\nDescription=someone else's\n");
    const Outcome o = run({"install"});
    EXPECT_EQ(o.exitStatus, 1);
    // The whole of stderr is compared, so a second message after the refusal would fail the test.
    EXPECT_EQ(o.err, "Cannot install - Service already exists\n");
    EXPECT_EQ(readFile(unitFile), "[Unit]\nDescription=someone else's\n");
    EXPECT_THAT(calls(), IsEmpty());
}

TEST_F(ServiceProcessTest, InstallOrUninstallWithoutAUnitFolderFails) {
    // Both commands need the folder before they do anything else, so they fail in the same way and
    // with the same message.
    std::filesystem::remove(unitDir);
    for (const char* command : {"install", "uninstall"}) {
        SCOPED_TRACE(command);
        const Outcome o = run({command});
        EXPECT_EQ(o.exitStatus, 1);
        EXPECT_THAT(o.err, HasSubstr("Failed to create service manager: No such file or directory"));
        EXPECT_THAT(calls(), IsEmpty());
    }
}

TEST_F(ServiceProcessTest, InstallWithoutSystemctlFails) {
    // The path lies in the temporary folder, where nothing creates it. The unit folder does exist,
    // so the missing file in the message can only be the program.
    systemctl = (dir.path() / "no-such-systemctl").string();
    const Outcome o = run({"install"});
    EXPECT_EQ(o.exitStatus, 1);
    // The prefix tells this apart from a missing unit folder, which is reported as a failure to
    // create the service manager with the same system message.
    EXPECT_THAT(o.err, HasSubstr("Failed to install service: No such file or directory"));
}

// Whether the service exists is decided by its unit file, so the command ends with 1 and never
// asks systemctl.
TEST_F(ServiceProcessTest, UninstallWhenTheServiceIsAbsent) {
    const Outcome o = run({"uninstall"});
    EXPECT_EQ(o.exitStatus, 1);
    EXPECT_EQ(o.err, "Cannot stop service for install - Service doesn't exist\n");
    EXPECT_THAT(calls(), IsEmpty());
}

TEST_F(ServiceProcessTest, UninstallStopsTheRunningServiceThenRemovesIt) {
    writeFile(unitFile, "unit");
    // The first show reads active and leads to the stop, the second reads deactivating and leads
    // to one wait, the third reads inactive and ends it. Here the wait is a real one.
    writeFile(dir.path() / "states", "active\ndeactivating\ninactive\n");
    const Outcome o = run({"uninstall"});
    EXPECT_EQ(o.exitStatus, 0);
    EXPECT_THAT(o.err, IsEmpty());
    // Three queries in all, one before the stop and two after it. The stop is sent with
    // --no-block, so systemctl returns at once and the service manager does the waiting.
    EXPECT_EQ(calls(), kShow + "stop --no-block quorvane.service\n" + kShow + kShow +
                           "disable quorvane.service\ndaemon-reload\n");
    EXPECT_FALSE(std::filesystem::exists(unitFile));
}

TEST_F(ServiceProcessTest, UninstallWhenRemovalFails) {
    writeFile(unitFile, "unit");
    writeFile(dir.path() / "fail-disable", "");
    const Outcome o = run({"uninstall"});
    EXPECT_EQ(o.exitStatus, 1);
    EXPECT_THAT(o.err, HasSubstr("Failed to uninstall service: systemctl failed"));
    // The unit is kept when disable fails, so that the uninstall can be repeated.
    EXPECT_TRUE(std::filesystem::exists(unitFile));
}

// The service run as a user who may not write where its folders are to be:
// the failure names the folder and where it stops.
TEST_F(ServiceProcessTest, AStartThatCannotUseItsFoldersNamesThem) {
    using std::filesystem::perms;
    const auto locked = dir.path() / "locked";
    const auto open = dir.path() / "open";
    for (const auto& d : {locked, open, logs}) {
        std::filesystem::create_directories(d);
        // Set explicitly, because the umask would otherwise take bits away. The locked folder can
        // be entered by anyone but written by its owner only; the other two are open to all, the
        // logs among them because the service has to write its log there.
        std::filesystem::permissions(d, d == locked ? perms(0755) : perms::all);
    }
    // The other user must be able to pass through the temporary folder to reach anything inside
    // it; otherwise the failure would name the wrong place.
    std::filesystem::permissions(dir.path(), perms(0755));
    struct Case {
        const char* name;
        std::filesystem::path runtime;
        std::filesystem::path state;
        std::string expected;
    };
    // In the first row the folder is missing and its parent refuses, so the message names both. In
    // the second the folder itself exists and cannot be written, so there is no parent to name.
    const std::vector<Case> cases{
        {"a runtime folder it cannot make", locked / "run", open / "state",
         "Service failed: Permission denied: the runtime folder " + (locked / "run").string() + " (making it in " +
             locked.string() + ")\n"},
        {"a state folder it cannot write", open / "run", locked,
         "Service failed: Permission denied: the state folder " + locked.string() + "\n"},
    };
    test::ChildLimits asNobody;
    // The user ID that Linux systems commonly give to nobody. The test folders belong to another
    // user, so the permissions for others apply.
    asNobody.user = 65534;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(child.spawn(QUORVANE_SERVICE_EXE, {},
                              {{"QUORVANE_RUNTIME_DIR", c.runtime.string()},
                               {"QUORVANE_STATE_DIR", c.state.string()},
                               {"QUORVANE_LOG_DIR", logs.string()},
                               {"QUORVANE_USB", "sim"},
                               {"NOTIFY_SOCKET", ""}},
                              outFile, errFile, asNobody),
                  0);
        const Outcome o = wait();
        EXPECT_EQ(o.exitStatus, 1);
        EXPECT_EQ(o.err, c.expected);
        // The log has the same reason in another frame. The 16 drops "Service failed: ", and 17 is
        // that length plus the final newline, so what remains is the text from "Permission denied"
        // to the end of the line.
        EXPECT_THAT(readFile(logs / "service.log"), HasSubstr("The service cannot use its folders: " +
                                                              c.expected.substr(16, c.expected.size() - 17)));
    }
}

// Only the service takes systemd's folders from the environment.
TEST_F(ServiceProcessTest, UnderSystemdTheServiceUsesTheFoldersItIsGiven) {
    // Has to be bound before the service starts, or the ready report would have nowhere to go.
    test::NotifyListener notifications(dir.path() / "notify");
    ASSERT_TRUE(notifications.bound());
    const auto run = dir.path() / "run";
    const auto state = dir.path() / "state";
    // systemd makes these folders before it starts a service, so the test does the same.
    for (const auto& d : {run, state, logs}) std::filesystem::create_directories(d);
    ASSERT_EQ(child.spawn(QUORVANE_SERVICE_EXE, {},
                          {{"RUNTIME_DIRECTORY", run.string()},
                           {"STATE_DIRECTORY", state.string()},
                           {"LOGS_DIRECTORY", logs.string()},
                           {"QUORVANE_RUNTIME_DIR", ""},
                           {"QUORVANE_STATE_DIR", ""},
                           {"QUORVANE_LOG_DIR", ""},
                           {"QUORVANE_USB", "sim"},
                           {"NOTIFY_SOCKET", notifications.path().string()}},
                          outFile, errFile),
              0);
    // The checks that follow rely on this wait: the sockets and the settings must be there once
    // the service has reported that it is ready.
    ASSERT_THAT(notifications.until("READY=1\nSTATUS=Running", 10s), Contains("READY=1\nSTATUS=Running"));
    EXPECT_TRUE(std::filesystem::is_socket(run / "QuorvaneUnicast"));
    EXPECT_TRUE(std::filesystem::is_socket(run / "QuorvaneBroadcast"));
    EXPECT_TRUE(std::filesystem::exists(state / "settings"));
    // The signal that systemd sends by default to stop a unit.
    EXPECT_TRUE(child.signal(SIGTERM));
    // An exit status of 0 matters to the unit: with Restart=on-failure, systemd would take any
    // other status for a failure and start the service again.
    EXPECT_EQ(child.waitExit(10s), 0);
    EXPECT_THAT(readFile(logs / "service.log"), HasSubstr("Service stopped"));
}

// A service that dies of a fatal signal says so as the last line of its log,
// after the lines it had logged.
TEST_F(ServiceProcessTest, AFatalSignalIsTheLastLineOfTheLog) {
    // No core file of the service in the test's folder.
    rlimit previous{};
    ::getrlimit(RLIMIT_CORE, &previous);
    // Only the soft limit drops to 0, and the child inherits it. The hard limit stays as it was,
    // because a process without privileges could not raise it again when the old limits are
    // restored at the end.
    const rlimit none{0, previous.rlim_max};
    ::setrlimit(RLIMIT_CORE, &none);
    for (const int signal : {SIGSEGV, SIGABRT}) {
        // Gives the name without its prefix, "SEGV" for SIGSEGV, which is why the pattern below
        // adds SIG itself.
        SCOPED_TRACE(sigabbrev_np(signal));
        // A new listener for each round, so that the ready report of the first service cannot end
        // the wait for the second.
        test::NotifyListener notifications(dir.path() / "notify");
        ASSERT_TRUE(notifications.bound());
        // The log of the first round already contains "Service Started" and would end the polling
        // below too early.
        std::filesystem::remove_all(logs);
        ASSERT_EQ(child.spawn(QUORVANE_SERVICE_EXE, {},
                              {{"QUORVANE_RUNTIME_DIR", (dir.path() / "run").string()},
                               {"QUORVANE_STATE_DIR", (dir.path() / "state").string()},
                               {"QUORVANE_LOG_DIR", logs.string()},
                               {"QUORVANE_USB", "sim"},
                               {"NOTIFY_SOCKET", notifications.path().string()}},
                              outFile, errFile),
                  0);
        ASSERT_THAT(notifications.until("READY=1\nSTATUS=Running", 10s), Contains("READY=1\nSTATUS=Running"));
        // The line that follows the ready report.
        const auto giveUp = std::chrono::steady_clock::now() + 10s;
        // The ready report goes out before this line is logged, so a signal sent right after the
        // report could arrive first. If the line never comes, the loop ends after 10 s and the
        // check for it below fails.
        while (readFile(logs / "service.log").find("Service Started") == std::string::npos &&
               std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(child.signal(signal));
        // Here -1 means that the process was ended by a signal. Having logged the line, the
        // service must still die of the signal and not exit normally, so that systemd sees a
        // failure.
        EXPECT_EQ(child.waitExit(10s), -1);
        const std::string log = readFile(logs / "service.log");
        EXPECT_THAT(log, HasSubstr("Service Started"));
        // The pattern has to match the whole log: any earlier lines, then a time stamp in brackets
        // and, for SIGSEGV, "Fatal signal 11 (SIGSEGV)". Nothing may follow that line.
        EXPECT_THAT(log, ::testing::MatchesRegex(std::string("(.*\n)?\\[ *[0-9]+\\.[0-9]{3}\\] Fatal signal ") +
                                                 std::to_string(signal) + " \\(SIG" + sigabbrev_np(signal) + "\\)\n"));
    }
    ::setrlimit(RLIMIT_CORE, &previous);
}

}  // namespace
}  // namespace host::service
