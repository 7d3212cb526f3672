// The executable as systemd and an administrator run it: a child process with
// a stand-in systemctl that records its calls, and a temporary unit folder.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/linux/service/temp_dir.h"

extern char** environ;

namespace host::service {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using test::readFile;
using test::TempDir;
using test::writeFile;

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
        std::filesystem::permissions(standIn, std::filesystem::perms::owner_all);
        writeFile(dir.path() / "states", "inactive\n");
    }
    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    void spawn(std::vector<std::string> args) {
        args.insert(args.begin(), QUORVANE_SERVICE_EXE);
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            const auto eq = entry.find('=');
            if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        env["QUORVANE_UNIT_DIR"] = unitDir.string();
        env["QUORVANE_SYSTEMCTL"] = systemctl;
        env["QUORVANE_LOG_DIR"] = logs.string();
        std::vector<std::string> envStrings;
        for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(rc, 0) << argv[0];
    }

    // Waits for the child to end, at most until the deadline; it never sleeps
    // that long unless the child hangs.
    Outcome wait(std::chrono::milliseconds deadline = 10s) {
        Outcome outcome;
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                ADD_FAILURE() << "the service did not exit";
                return outcome;
            }
            std::this_thread::sleep_for(5ms);
        }
        pid = -1;
        if (WIFEXITED(status)) outcome.exitStatus = WEXITSTATUS(status);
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
    std::string systemctl = standIn.string();
    std::filesystem::path logs = dir.path() / "logs";
    std::filesystem::path outFile = dir.path() / "stdout";
    std::filesystem::path errFile = dir.path() / "stderr";
    pid_t pid = -1;
};

TEST_F(ServiceProcessTest, HelpPrintsTheCommandLine) {
    const Outcome o = run({"--help"});
    EXPECT_EQ(o.exitStatus, 0);
    for (const char* text : {"Quorvane Service", "-h,--help", "install", "Install the service", "uninstall",
                             "Uninstall the service"}) {
        EXPECT_THAT(o.out, HasSubstr(text));
    }
    EXPECT_THAT(calls(), IsEmpty());
}

TEST_F(ServiceProcessTest, BadArgumentsAreRejectedAndChangeNothing) {
    const std::vector<std::vector<std::string>> cases{
        {"bogus"}, {"--bogus"}, {"install", "uninstall"}, {"uninstall", "install"}, {"install", "extra"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const Outcome o = run(args);
        EXPECT_NE(o.exitStatus, 0);
        EXPECT_NE(o.exitStatus, -1);
        EXPECT_THAT(o.err, Not(IsEmpty()));
        EXPECT_THAT(calls(), IsEmpty());
        EXPECT_FALSE(std::filesystem::exists(unitFile));
    }
}

TEST_F(ServiceProcessTest, InstallWritesTheUnitThenEnablesAndStartsIt) {
    const Outcome o = run({"install"});
    EXPECT_EQ(o.exitStatus, 0);
    EXPECT_THAT(o.err, IsEmpty());
    EXPECT_EQ(calls(), "daemon-reload\nenable quorvane.service\nstart quorvane.service\n");
    const std::string unit = readFile(unitFile);
    const std::string executable = std::filesystem::canonical(QUORVANE_SERVICE_EXE).string();
    for (const std::string& line : std::vector<std::string>{
             "Description=Provides management and control of Quorvane holographic glasses.",
             "ExecStart=\"" + executable + "\"",
             "User=root",
             "Restart=on-failure",
             "RestartSec=1ms",
             "StartLimitIntervalSec=60",
             "StartLimitBurst=2",
             "RuntimeDirectory=quorvane",
             "StateDirectory=quorvane",
             "LogsDirectory=quorvane",
             "WantedBy=multi-user.target",
         }) {
        EXPECT_THAT(unit, HasSubstr("\n" + line + "\n"));
    }
}

TEST_F(ServiceProcessTest, InstallWhenTheServiceExistsChangesNothing) {
    writeFile(unitFile, "[Unit]\nDescription=someone else's\n");
    const Outcome o = run({"install"});
    EXPECT_EQ(o.exitStatus, 1);
    EXPECT_EQ(o.err, "Cannot install - Service already exists\n");
    EXPECT_EQ(readFile(unitFile), "[Unit]\nDescription=someone else's\n");
    EXPECT_THAT(calls(), IsEmpty());
}

TEST_F(ServiceProcessTest, InstallOrUninstallWithoutAUnitFolderFails) {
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
    systemctl = (dir.path() / "no-such-systemctl").string();
    const Outcome o = run({"install"});
    EXPECT_EQ(o.exitStatus, 1);
    EXPECT_THAT(o.err, HasSubstr("Failed to install service: No such file or directory"));
}

TEST_F(ServiceProcessTest, UninstallWhenTheServiceIsAbsent) {
    const Outcome o = run({"uninstall"});
    EXPECT_EQ(o.exitStatus, 1);
    EXPECT_EQ(o.err, "Cannot stop service for install - Service doesn't exist\n");
    EXPECT_THAT(calls(), IsEmpty());
}

TEST_F(ServiceProcessTest, UninstallStopsTheRunningServiceThenRemovesIt) {
    writeFile(unitFile, "unit");
    writeFile(dir.path() / "states", "active\ndeactivating\ninactive\n");
    const Outcome o = run({"uninstall"});
    EXPECT_EQ(o.exitStatus, 0);
    EXPECT_THAT(o.err, IsEmpty());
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
    EXPECT_TRUE(std::filesystem::exists(unitFile));
}

TEST_F(ServiceProcessTest, ServiceRunsUntilSigtermWithAFreshLog) {
    std::filesystem::create_directories(logs);
    writeFile(logs / "service.log", "line of the previous run\n");
    spawn({});
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (readFile(logs / "service.log").find("Service Started") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "the service did not start";
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const Outcome o = wait(5s);
    EXPECT_EQ(o.exitStatus, 0);
    const std::string log = readFile(logs / "service.log");
    EXPECT_THAT(log, Not(HasSubstr("previous run")));
    EXPECT_THAT(log, HasSubstr("] Service Started\n"));
    EXPECT_THAT(log, HasSubstr("] Service stopped\n"));
}

}  // namespace
}  // namespace host::service
