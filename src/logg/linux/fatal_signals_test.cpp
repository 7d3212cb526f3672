// A process that dies of a fatal signal or aborts with lines still in the
// asynchronous log's queue: each case runs in a child process and the test
// reads what reached the log file.
#include "logg/linux/fatal_signals.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/temp_dir.h"
#include "logg/async_log_handler.h"
#include "logg/log.h"

namespace logg {
namespace {

using namespace std::chrono_literals;
using core::testing::readFile;
using ::testing::MatchesRegex;

// Holds the logger thread inside its first line for good: every line stays queued.
class StuckSink final : public LogHandler {
public:
    void log(std::uint32_t, const char*, std::size_t) override { std::this_thread::sleep_for(24h); }
};

// Writes each line to its file, slowly, as a loaded disk would.
class SlowFileSink final : public LogHandler {
public:
    explicit SlowFileSink(std::FILE* file) : lines_(FormattingLogHandler::kTimePrefix, file) {}
    void log(std::uint32_t level, const char* message, std::size_t size) override {
        std::this_thread::sleep_for(20ms);
        lines_.log(level, message, size);
    }
    void flush() override { lines_.flush(); }

private:
    FormattingLogHandler lines_;
};

void noCoreDump() {
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
}

// Child: a crash ring of `ring` lines, `lines` lines logged that never reach
// the sink, then the way to die.
void crashWithQueuedLines(const std::string& file, std::size_t ring, int lines, void (*die)()) {
    noCoreDump();
    AsyncLogHandler::Options options;
    options.crashRing = ring;
    auto handler = std::make_shared<AsyncLogHandler>(std::make_shared<StuckSink>(), options);
    handler->setCrashOutput(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    handler->makeCrashTarget();
    writeQueuedLinesOnFatalSignals();
    setLogger(handler);
    for (int i = 1; i <= lines; ++i) logInfo("line {} of {}", i, lines);
    logError("{}", std::string(700, 'x'));
    die();
}

void segfault() {
    // A page that may not be written rather than a null pointer, which the
    // undefined-behaviour sanitizer would report before the fault.
    void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    volatile int* readOnly = static_cast<volatile int*>(page);
    *readOnly = 1;
}
void abortNow() { std::abort(); }
void killedFromOutside() { ::kill(::getpid(), SIGBUS); }

// One file line as the service log writes it.
std::string fileLine(const std::string& text) { return R"(\[ *[0-9]+\.[0-9]{3}\] )" + text + "\n"; }

TEST(FatalSignals, QueuedLinesAreWrittenBeforeTheSignalEndsTheProcess) {
    struct Case {
        const char* name;
        void (*die)();
        int signal;
        std::size_t ring;
        int lines;
        const char* lost;  // the notice before the lines the ring still had
        int firstKept;
    };
    const std::vector<Case> cases{
        {"a fault", segfault, SIGSEGV, 64, 10, "", 1},
        {"an abort", abortNow, SIGABRT, 64, 10, "", 1},
        {"a signal from another process", killedFromOutside, SIGBUS, 64, 10, "", 1},
        // Ten lines and the long one: the ring keeps the newest four.
        {"more lines than the ring holds", segfault, SIGSEGV, 4, 10, "\\(log lines lost in the crash: 7\\)\n", 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::testing::TempDir dir;
        const std::string file = (dir.path() / "service.log").string();
        EXPECT_EXIT(crashWithQueuedLines(file, c.ring, c.lines, c.die), ::testing::KilledBySignal(c.signal), "");
        std::string expected = c.lost;
        for (int i = c.firstKept; i <= c.lines; ++i) expected += fileLine("line " + std::to_string(i) + " of 10");
        // A line longer than the ring keeps is cut, and still ends its line.
        expected += fileLine("x+");
        expected += fileLine("Fatal signal " + std::to_string(c.signal) + " \\(SIG" + sigabbrev_np(c.signal) + "\\)");
        const std::string written = readFile(file);
        EXPECT_THAT(written, MatchesRegex(expected));
        EXPECT_EQ(written.find(std::string(AsyncLogHandler::kCrashLineBytes, 'x')), std::string::npos);
    }
}

// Child: lines queued for a slow sink, then the process gives up.
void fatalErrorAfterLines(const std::string& file) {
    noCoreDump();
    auto handler = std::make_shared<AsyncLogHandler>(std::make_shared<SlowFileSink>(std::fopen(file.c_str(), "ae")));
    setLogger(handler);
    for (int i = 1; i <= 5; ++i) logInfo("line {} of 5", i);
    fatalError(LOGG_HERE, "Cannot go on");
}

TEST(FatalSignals, AFatalErrorWritesOutEveryLineBeforeItAborts) {
    core::testing::TempDir dir;
    const std::string file = (dir.path() / "service.log").string();
    EXPECT_EXIT(fatalErrorAfterLines(file), ::testing::KilledBySignal(SIGABRT), "");
    std::string expected;
    for (int i = 1; i <= 5; ++i) expected += fileLine("line " + std::to_string(i) + " of 5");
    expected += fileLine(R"(\[[0-9]+:[^:]*logg/linux/fatal_signals_test\.cpp:[0-9]+\] Cannot go on)");
    EXPECT_THAT(readFile(file), MatchesRegex(expected));
}

}  // namespace
}  // namespace logg
