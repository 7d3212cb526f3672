// A test process that crashes takes the processes its window harness started
// along: the real service and the virtual display.
#include "velmora/testing/linux/crash_guard.h"

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/temp_dir.h"
#include "host/linux/service/service_child.h"
#include "velmora/testing/window_harness.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

bool gone(int pid) {
    // Killed and reaped, or killed and left as a zombie for its new parent.
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, name, state;
    stat >> pidText >> name >> state;
    return state == "Z";
}

// Run only as the child of the test below: starts a harness, says what it
// started and crashes.
TEST(WindowHarnessCrash, Crashes) {
    const char* report = std::getenv("VELMORA_HARNESS_CRASH_REPORT");
    if (!report) GTEST_SKIP() << "run by ACrashedTestProcessLeavesNoServiceOrDisplayRunning";
    WindowHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start());
    std::ofstream(report) << h.servicePid() << " " << h.displayPid() << "\n";
    ::raise(SIGSEGV);
}

TEST(WindowHarness, ACrashedTestProcessLeavesNoServiceOrDisplayRunning) {
    core::testing::TempDir dir;
    const auto report = dir.path() / "started";
    ::host::service::test::ServiceChild child;
    ASSERT_EQ(child.spawn(std::filesystem::read_symlink("/proc/self/exe"), {"--gtest_filter=WindowHarnessCrash.*"},
                          {{"VELMORA_HARNESS_CRASH_REPORT", report.string()}}, dir.path() / "out", dir.path() / "err"),
              0);
    const pid_t crashed = child.pid();
    EXPECT_EQ(child.waitExit(60s), -1) << "ended by its signal";
    int service = -1, display = -1;
    std::ifstream(report) >> service >> display;
    ASSERT_GT(service, 0) << core::testing::readFile(dir.path() / "out");
    ASSERT_GT(display, 0);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!(gone(service) && gone(display)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(gone(service)) << "the service " << service << " still runs";
    EXPECT_TRUE(gone(display)) << "the display " << display << " still runs";
    // Not to be left behind when the guard failed.
    if (!gone(service)) ::kill(service, SIGKILL);
    if (!gone(display)) ::kill(display, SIGKILL);
    // The folders of its harness, which its crash left behind, once nothing writes there.
    const std::string left = "quorvane-WindowHarnessCrash.Crashes-" + std::to_string(crashed) + "-";
    std::vector<std::filesystem::path> folders;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), ec)) {
        if (entry.path().filename().string().starts_with(left)) folders.push_back(entry.path());
    }
    for (const auto& folder : folders) std::filesystem::remove_all(folder, ec);
}

}  // namespace
}  // namespace velmora::testing
