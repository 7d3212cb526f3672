// The store across real processes: a clean restart, and writers killed with
// SIGKILL in the middle of their writebacks.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include "core/paths.h"
#include "core/temp_dir.h"
#include "logg/log_capture.h"
#include "utils/persistent_storage/file_registry.h"
#include "utils/persistent_storage/persistent_storage.h"
#include "utils/persistent_storage/settings_file.h"
#include "utils/persistent_storage/test_support.h"

namespace utils::persistent_storage {
namespace {

using namespace std::chrono_literals;

// Runs body in a child process; returns the child's pid. The child never
// returns into the test framework.
pid_t spawn(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    return pid;
}

int exitCodeOf(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override { core::paths::setStateDir(dir.path()); }
    void TearDown() override { core::paths::setStateDir({}); }

    logg::testing::LogCapture logs;
    core::testing::TempDir dir;
};

TEST_F(ProcessTest, SettingsSurviveARestartOfTheProcess) {
    const pid_t first = spawn([] {
        auto store = PersistentStorage::create([](PersistentStorage& s) {
            if (!s.set("seed", std::uint64_t{1}, WriteMode::Deferred)) ::_exit(10);
        });
        if (!store) return 1;
        PersistentStorage& s = **store;
        if (!s.set("signal", "by signal", WriteMode::Signal)) return 2;
        if (!s.set("deferred", 0.25, WriteMode::Deferred)) return 3;
        if (!s.set("immediate", std::uint64_t{99}, WriteMode::Immediate)) return 4;
        if (!s.erase("seed", WriteMode::Signal)) return 5;
        return 0;  // the store's destructor runs the last writeback
    });
    ASSERT_EQ(exitCodeOf(first), 0);

    int defaultsRuns = 0;
    auto store = PersistentStorage::create([&](PersistentStorage&) { ++defaultsRuns; });
    ASSERT_TRUE(store);
    EXPECT_EQ(defaultsRuns, 0);
    std::string s;
    double d = 0;
    std::uint64_t u = 0;
    ASSERT_TRUE((*store)->get("signal", s));
    ASSERT_TRUE((*store)->get("deferred", d));
    ASSERT_TRUE((*store)->get("immediate", u));
    EXPECT_EQ(s, "by signal");
    EXPECT_EQ(d, 0.25);
    EXPECT_EQ(u, 99u);
    EXPECT_EQ((*store)->get("seed", u).error(), Error::KeyNotFound);
}

// The exit code of a child that ends within the time; none for one that does
// not, which is killed.
std::optional<int> exitWithin(pid_t pid, std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            (void)exitCodeOf(pid);
            return std::nullopt;
        }
        std::this_thread::sleep_for(10ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A link, a FIFO or a folder at the settings file's name or its temporary's:
// nothing is read or written through it, no open waits on it, it is moved
// aside with one warning, and the settings written are there at the next start.
TEST_F(ProcessTest, WhatIsNoRegularFileAtTheSettingsNamesIsSetAside) {
    namespace fs = std::filesystem;
    const fs::path outside = dir.path() / "outside";
    for (const char* name : {"settings", "settings.tmp"}) {
        for (const auto kind : {fs::file_type::symlink, fs::file_type::fifo, fs::file_type::directory}) {
            SCOPED_TRACE(::testing::Message() << name << " as " << static_cast<int>(kind));
            fs::remove_all(dir.path());
            fs::create_directories(dir.path());
            std::ofstream(outside) << "target";
            const fs::path at = dir.path() / name;
            if (kind == fs::file_type::symlink) fs::create_symlink(outside, at);
            if (kind == fs::file_type::fifo) {
                ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
            }
            if (kind == fs::file_type::directory) fs::create_directory(at);

            const pid_t child = spawn([&] {
                auto store = PersistentStorage::create([](PersistentStorage& s) {
                    (void)s.set("default", std::uint64_t{1}, WriteMode::Deferred);
                });
                if (!store || !(*store)->set("kept", "value", WriteMode::Signal)) return 1;
                store->reset();
                return logs.count("; set aside as ") == 1 ? 0 : 2;
            });
            ASSERT_EQ(exitWithin(child, 10s), 0) << "no hang, one warning";
            EXPECT_EQ(core::testing::readFile(outside), "target") << "nothing written through";
            EXPECT_EQ(fs::symlink_status(dir.path() / (std::string(name) + ".aside-1")).type(), kind);
            EXPECT_EQ(fs::symlink_status(dir.path() / "settings").type(), fs::file_type::regular);
            auto store = PersistentStorage::create({});
            ASSERT_TRUE(store);
            std::string value;
            EXPECT_TRUE((*store)->get("kept", value));
            EXPECT_EQ(value, "value");
        }
    }
}

constexpr int kKeys = 48;
constexpr std::size_t kValueSize = 1024;

std::string keyName(int i) { return fmt::format("wand.{:02d}", i); }

// A value that names its generation and is long enough for a torn write to show.
std::string generationValue(std::uint64_t generation) {
    std::string v = fmt::format("{};", generation);
    v.resize(kValueSize, static_cast<char>('a' + generation % 26));
    return v;
}

std::optional<std::uint64_t> generationOf(const std::string& value) {
    std::uint64_t g = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), g);
    if (ec != std::errc() || value != generationValue(g)) return std::nullopt;
    return g;
}

// Rewrites every key with the next generation and commits, until killed.
[[noreturn]] void writeGenerations(int ready) {
    auto store = PersistentStorage::create({}, {{}, std::chrono::hours(1), 1ms});
    if (!store) ::_exit(1);
    PersistentStorage& s = **store;
    std::string first;
    if (!s.get(keyName(0), first) || !generationOf(first)) ::_exit(2);
    const char byte = 1;
    if (::write(ready, &byte, 1) != 1) ::_exit(3);
    for (std::uint64_t g = *generationOf(first) + 1;; ++g) {
        for (int i = 0; i < kKeys; ++i) {
            if (!s.set(keyName(i), generationValue(g), WriteMode::Deferred)) ::_exit(4);
        }
        if (!s.commit()) ::_exit(5);
    }
}

// Every writeback happens under the store's lock while the writer raises keys
// in ascending order to a new generation, so any state the writer ever held
// has generations that never rise from one key to the next; a file that is
// cut, torn or mixed from two writebacks shows otherwise.
TEST_F(ProcessTest, AWriterKilledDuringWritebackLeavesTheOldOrTheNewValues) {
    // Seeds the file, and times a generation so that the kills fall anywhere
    // across one or two of them, whatever the build's and the disk's speed.
    std::chrono::microseconds generationTime{};
    {
        auto store = PersistentStorage::create([](PersistentStorage& s) {
            for (int i = 0; i < kKeys; ++i) (void)s.set(keyName(i), generationValue(0), WriteMode::Deferred);
        });
        ASSERT_TRUE(store);
        constexpr int kTimed = 3;
        const auto start = std::chrono::steady_clock::now();
        for (std::uint64_t g = 1; g <= kTimed; ++g) {
            for (int i = 0; i < kKeys; ++i) ASSERT_TRUE((*store)->set(keyName(i), generationValue(g), WriteMode::Deferred));
            ASSERT_TRUE((*store)->commit());
        }
        generationTime =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start) / kTimed;
    }
    const std::uint32_t seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::int64_t> delayUs(0, 2 * std::max<std::int64_t>(generationTime.count(), 100));

    std::uint64_t last = 0;
    int advanced = 0;
    int cutShort = 0;  // kills that left a half-made replacement behind
    // As many trials as fit in the budget, within bounds: a writeback's
    // fsyncs and a fork under the sanitizers take very different times on
    // different machines.
    constexpr int kMinTrials = 10;
    constexpr int kMaxTrials = 100;
    const auto budgetEnd = std::chrono::steady_clock::now() + 2s;
    int trial = 0;
    for (; trial < kMaxTrials && (trial < kMinTrials || std::chrono::steady_clock::now() < budgetEnd); ++trial) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = spawn([&]() -> int {
            ::close(ready[0]);
            writeGenerations(ready[1]);
        });
        ::close(ready[1]);
        char byte = 0;
        const ssize_t got = ::read(ready[0], &byte, 1);
        ::close(ready[0]);
        ASSERT_EQ(got, 1) << "writer failed to start, exit " << exitCodeOf(child);
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        ::kill(child, SIGKILL);
        ASSERT_EQ(exitCodeOf(child), 128 + SIGKILL);

        if (std::filesystem::exists(FileRegistry::defaultFile().string() + ".tmp")) ++cutShort;
        std::ifstream in(FileRegistry::defaultFile(), std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        const auto decoded = settings_file::decode(bytes, "after kill");
        ASSERT_TRUE(decoded.intact) << "trial " << trial;
        ASSERT_EQ(decoded.values.size(), static_cast<std::size_t>(kKeys)) << "trial " << trial;
        std::vector<std::uint64_t> generations;
        for (int i = 0; i < kKeys; ++i) {
            const auto& v = decoded.values[static_cast<std::size_t>(i)];
            ASSERT_EQ(v.name, keyName(i));
            const auto g = generationOf(std::string(v.data.begin(), v.data.end()));
            ASSERT_TRUE(g) << "trial " << trial << " key " << v.name;
            generations.push_back(*g);
        }
        ASSERT_TRUE(std::is_sorted(generations.rbegin(), generations.rend())) << "trial " << trial;
        ASSERT_GE(generations.back(), last) << "trial " << trial;  // never back to an older file
        if (generations.front() > last) ++advanced;
        last = generations.back();
    }
    RecordProperty("trials", trial);
    RecordProperty("killed_mid_write", cutShort);
    // The writers did get through writebacks, so the kills did fall among them.
    EXPECT_GT(advanced, 0);
    EXPECT_FALSE(logs.contains("Settings file"));
}

}  // namespace
}  // namespace utils::persistent_storage
