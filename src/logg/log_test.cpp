/*
 * Exercises the logging library through its public calls: tests install a handler with setLogger,
 * log through the level functions or the error helpers, then compare what arrived. Handlers are
 * mostly locals installed through unowned, so a test takes them out of use before they leave scope
 * if other threads may still log. The LogTest fixture resets the global handler after each of its
 * tests and gives file-writing tests a folder of their own. Two tests run threads against handler
 * changes, to check that setLogger neither returns while the old handler is in use nor waits for
 * threads that have ended.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logg/log.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Copies each message into a Line, so a test can compare it after the log call has returned. The
// vector has no lock, so use this handler only where one thread logs at a time.
class RecordingHandler final : public logg::LogHandler {
public:
    struct Line {
        std::uint32_t level;
        std::string text;
        std::size_t sizeWithNul;
    };
    void log(std::uint32_t level, const char* message, std::size_t sizeWithNul) override {
        lines.push_back({level, message, sizeWithNul});
    }
    std::vector<Line> lines;
};

// Restores the default handler after each test, whatever the test installed.
class LogTest : public testing::Test {
protected:
    // Runs after the test body and before the fixture's destructor, so a file handler that is
    // still installed is let go before its folder is removed.
    void TearDown() override { logg::setLogger(nullptr); }

    // A file in a fresh temporary folder, for handlers that own their stream.
    std::string tempFile(const char* name) {
        // The first call creates the folder and later calls reuse it, so one test can hold several
        // files side by side.
        if (dir_.empty()) {
            dir_ = fs::temp_directory_path() /
                   ("logg_test_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
            // A run that ended early may have left this folder behind; clearing it keeps old files
            // out of the comparisons.
            fs::remove_all(dir_);
            fs::create_directories(dir_);
        }
        return (dir_ / name).string();
    }
    // Reads in binary mode, so line ends are compared byte for byte. A file that cannot be opened
    // gives an empty string, not a failure.
    static std::string contents(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    ~LogTest() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    fs::path dir_;
};

// Needs the state without a handler, which is also what TearDown leaves behind. The expected text
// has neither time prefix nor colour, just the message and a newline.
TEST_F(LogTest, WithoutAHandlerMessagesGoToStandardError) {
    testing::internal::CaptureStderr();
    logg::logWarning("value {} of {}", 3, "x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "value 3 of x\n");
}

TEST_F(LogTest, LevelsAndWholeLongMessagesReachTheHandler) {
    RecordingHandler handler;
    logg::setLogger(logg::unowned(handler));
    logg::logDebug("d");
    logg::logInfo("{}", "i");
    logg::logWarning("w {}", 2u);
    logg::logError("e {} {}", -1, std::string("s"));
    // 2000 characters must arrive uncut, with a reported size of 2001 because the NUL is counted.
    const std::string long2000(2000, 'q');
    logg::logInfo("{}", long2000);

    ASSERT_EQ(handler.lines.size(), 5u);
    const std::pair<std::uint32_t, std::string> expected[] = {{0, "d"}, {1, "i"}, {2, "w 2"}, {3, "e -1 s"}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(handler.lines[i].level, expected[i].first);
        EXPECT_EQ(handler.lines[i].text, expected[i].second);
        // The size counts the terminating NUL: "w 2" has three characters and is reported as 4.
        EXPECT_EQ(handler.lines[i].sizeWithNul, expected[i].second.size() + 1);
    }
    EXPECT_EQ(handler.lines[4].text, long2000);
    EXPECT_EQ(handler.lines[4].sizeWithNul, 2001u);
}

TEST_F(LogTest, ErrorOperationsLogOnceAndReturnTheirCode) {
    RecordingHandler handler;
    logg::setLogger(logg::unowned(handler));
    const std::string tid = std::to_string(logg::threadId());
    // The start of the location prefix, up to the colon before the line number. The number is left
    // out, so editing this file does not break the test; the loop below checks the start and the
    // end of each line separately.
    const std::string here = "[" + tid + ":logg/log_test.cpp:";

    const std::error_code busy = std::make_error_code(std::errc::device_or_resource_busy);
    EXPECT_EQ(logg::logAndReturnError(LOGG_HERE, busy, "Opening"), busy);
    // A failed Result can be passed in place of an error code; the helper then logs and returns
    // the error it holds.
    const core::Result<int> failed = std::make_error_code(std::errc::timed_out);
    EXPECT_EQ(logg::logAndReturnError(LOGG_HERE, failed, "Waiting"), failed.error());
    const std::error_code fmtCode = logg::logAndReturnErrorFmt(LOGG_HERE, busy, "Step {} of {}", 2u, "boot");
    EXPECT_EQ(fmtCode, busy);
    // The internal error helpers take no code. They return one of their own, and the logged line
    // ends with the given text, without a ": " and a code's message after it.
    const std::error_code internal = logg::internalError(LOGG_HERE, "Impossible state");
    const std::error_code internalFmt = logg::internalErrorFmt(LOGG_HERE, "Bad byte {}", 7u);

    ASSERT_EQ(handler.lines.size(), 5u);
    const std::string expectedEnds[] = {
        "] Opening: " + busy.message(),
        "] Waiting: " + failed.error().message(),
        "] Step 2 of boot: " + busy.message(),
        "] Impossible state",
        "] Bad byte 7",
    };
    for (std::size_t i = 0; i < 5; ++i) {
        const std::string& text = handler.lines[i].text;
        EXPECT_EQ(handler.lines[i].level, 3u);
        // Searching backwards from position 0 can match only at position 0, so this is a test for
        // "starts with".
        EXPECT_EQ(text.rfind(here, 0), 0u) << text;
        // Must stop the test on failure: with a shorter text the unsigned subtraction below would
        // wrap and substr would throw.
        ASSERT_GE(text.size(), expectedEnds[i].size());
        EXPECT_EQ(text.substr(text.size() - expectedEnds[i].size()), expectedEnds[i]);
    }

    for (const auto& code : {internal, internalFmt}) {
        EXPECT_EQ(code.value(), 1);
        // Error categories are equal only when they are the same object, so the addresses are
        // compared.
        EXPECT_EQ(&code.category(), &logg::internalErrorCategory());
        EXPECT_STREQ(code.category().name(), "internal errors");
        EXPECT_EQ(code.message(), "an internal error occurred");
    }
    // 1 is the value with a text of its own; its neighbours 0 and 2 and a negative value get the
    // fallback text.
    for (const int other : {0, 2, -1}) {
        EXPECT_EQ(logg::internalErrorCategory().message(other), "(unrecognized internal error)");
    }
}

// Whole seconds, a point, then the remaining milliseconds in three digits: 5007 ms is 5 s and 7
// ms, hence "5.007". Long times widen the field instead of being cut: 9999 s takes the blank and
// four digits, five characters.
TEST(FormattingLogHandler, TimePrefix) {
    // At least four characters of seconds, the first of them the blank kept for a sign.
    const std::pair<std::chrono::milliseconds, const char*> cases[] = {
        {5007ms, "[   5.007] "},
        {0ms, "[   0.000] "},
        {999ms, "[   0.999] "},
        {1000ms, "[   1.000] "},
        {999999ms, "[ 999.999] "},
        {9999999ms, "[ 9999.999] "},
        {12345678ms, "[ 12345.678] "},
    };
    for (const auto& [ms, text] : cases) EXPECT_EQ(logg::FormattingLogHandler::timePrefix(ms), text);
}

// Levels above 3 have no colour of their own and fall back to that of level 1, up to the largest
// 32-bit value.
TEST(FormattingLogHandler, ColourOfEachLevel) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "\033[36m"}, {1, "\033[37m"}, {2, "\033[33m"}, {3, "\033[31m"}, {4, "\033[37m"}, {0xFFFFFFFF, "\033[37m"},
    };
    for (const auto& [level, colour] : cases) EXPECT_STREQ(logg::FormattingLogHandler::colour(level), colour) << level;
}

// Bit 0 of the flags turns on the colour and bit 1 the time prefix. Flags 3 give both, time first,
// so the colour sequence applies to the message and not to the time.
TEST_F(LogTest, FormattingHandlerWritesPrefixColourAndMessage) {
    struct Case {
        std::uint32_t flags;
        std::uint32_t level;
        std::string line;
    };
    const Case cases[] = {
        {0, 3, "message\n"},
        {2, 1, "[   5.007] message\n"},
        {3, 2, "[   5.007] \033[33mmessage\n"},
        {1, 7, "\033[37mmessage\n"},
        {0xFC, 0, "message\n"},  // bits other than 0 and 1 are ignored
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = tempFile(("case" + std::to_string(n++)).c_str());
        {
            // The last argument stands in for the clock, so the prefix is the same on every run.
            // The handler lives in an inner scope because its destructor closes the file, which
            // brings the buffered line to disk before contents reads it.
            logg::FormattingLogHandler handler(c.flags, std::fopen(path.c_str(), "wb"), [] { return 5007ms; });
            handler.log(c.level, "message", 8);
        }
        EXPECT_EQ(contents(path), c.line) << "flags " << c.flags << " level " << c.level;
    }
}

TEST(FormattingLogHandler, WithoutAStreamWritesToStandardOutput) {
    testing::internal::CaptureStdout();
    {
        logg::FormattingLogHandler handler(0);
        handler.log(2, "to stdout", 10);
        std::fflush(stdout);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "to stdout\n");
}

TEST_F(LogTest, ReplacingTheHandlerReleasesOnlyWhatItOwned) {
    const std::string path = tempFile("owned.log");
    auto owned = std::make_shared<logg::FormattingLogHandler>(0, std::fopen(path.c_str(), "wb"));
    // Watches the handler's lifetime without being an owner itself.
    std::weak_ptr<logg::LogHandler> watch = owned;
    // A second owner, which keeps the handler alive through the first replacement.
    auto otherOwner = owned;
    logg::setLogger(std::move(owned));
    logg::logInfo("kept in the buffer");

    // Still shared: replacing it leaves it alive and its file open.
    logg::setLogger(nullptr);
    EXPECT_FALSE(watch.expired());
    // The file is still empty because the 19 bytes sit in the stream's buffer, which shows that
    // the file was not closed.
    EXPECT_EQ(contents(path), "");

    // Installed as the only owner: replacing it destroys it and closes the file.
    logg::setLogger(std::move(otherOwner));
    RecordingHandler unownedHandler;
    // The logger held the last reference to the file handler, so this call destroys it.
    logg::setLogger(logg::unowned(unownedHandler));
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(contents(path), "kept in the buffer\n");

    // A handler without an owner survives being replaced.
    logg::setLogger(nullptr);
    // Calls the handler directly, not through the logger. Nothing was logged while it was
    // installed, so this is its one line.
    unownedHandler.log(1, "still here", 11);
    EXPECT_EQ(unownedHandler.lines.size(), 1u);
}

// A handler that notes any line reaching it after it was retired.
class RetiringHandler final : public logg::LogHandler {
public:
    void log(std::uint32_t, const char*, std::size_t) override {
        if (retired.load()) lateLines.fetch_add(1);
        // Gives other threads a chance to run while this call is still inside the handler, which
        // makes an overlap with setLogger more likely.
        std::this_thread::yield();
    }
    std::atomic<bool> retired{false};
    std::atomic<int> lateLines{0};
};

// Three threads log without pause while the main thread swaps handlers 200 times. Each round's
// handler is destroyed at the end of its round, so setLogger may return only when no thread can
// still reach the old one.
TEST_F(LogTest, AReplacedHandlerIsOutOfUseWhileOtherThreadsLog) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int i = 0; i < 3; ++i) {
        loggers.emplace_back([&stop] {
            while (!stop.load()) logg::logDebug("busy");
        });
    }
    RetiringHandler quiet;
    logg::setLogger(logg::unowned(quiet));
    int late = 0;
    for (int round = 0; round < 200; ++round) {
        auto handler = std::make_unique<RetiringHandler>();
        logg::setLogger(logg::unowned(*handler));
        std::this_thread::sleep_for(100us);
        logg::setLogger(logg::unowned(quiet));
        // Set only after setLogger has returned; a line that sees the flag has therefore come too
        // late.
        handler->retired = true;
        // Leaves time for a late line to show up before the count is read and the handler
        // destroyed.
        std::this_thread::sleep_for(50us);
        late += handler->lateLines.load();
    }
    stop = true;
    // The threads must be joined before quiet and stop leave scope, since they use both.
    for (auto& thread : loggers) thread.join();
    logg::setLogger(nullptr);
    EXPECT_EQ(late, 0);
}

// Lines from inside a handler and from a thread's end, after its other
// thread-local objects are gone, reach the handler; threads that come and go
// in turn leave no handler in use.
TEST_F(LogTest, LinesFromInsideAHandlerAndFromEndingThreadsArriveWhileHandlersChange) {
    struct Echoing final : logg::LogHandler {
        void log(std::uint32_t, const char* message, std::size_t) override {
            std::lock_guard lock(mutex);
            // Stored before the nested call, so "outer" comes ahead of "inner" in the vector.
            lines.emplace_back(message);
            // Only "outer" triggers another message; answering every line would recurse without
            // end.
            if (std::strcmp(message, "outer") == 0) logg::logInfo("inner");
        }
        std::vector<std::string> snapshot() {
            std::lock_guard lock(mutex);
            return lines;
        }
        std::recursive_mutex mutex;  // the inner line comes on the same thread
        std::vector<std::string> lines;
    };
    struct LogsAtThreadEnd {
        ~LogsAtThreadEnd() { logg::logInfo("ending"); }
    };
    Echoing handler;
    logg::setLogger(logg::unowned(handler));
    logg::logInfo("outer");
    for (int i = 0; i < 50; ++i) {
        std::thread([] {
            thread_local LogsAtThreadEnd last;
            (void)&last;
            // Comes after `last` has been constructed. Thread-local objects are destroyed in
            // reverse order of construction, so any that this call creates are gone by the time
            // `last` logs "ending".
            logg::logInfo("started");
        }).join();
        // Waits for no thread that has ended.
        RecordingHandler other;
        logg::setLogger(logg::unowned(other));
        // Must come before the end of the round, where `other` is destroyed.
        logg::setLogger(logg::unowned(handler));
    }
    logg::setLogger(nullptr);
    const auto lines = handler.snapshot();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "outer");
    EXPECT_EQ(lines[1], "inner");
    // One "started" and one "ending" for each of the 50 threads; a line lost during a change of
    // handler would lower the count.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "started"), 50);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "ending"), 50);
}

// The handlers run in the order they were added. Each entry holds tag, level, text and size: "x1"
// at level 3 has size 3 with its NUL, giving "a:3:x1:3".
TEST_F(LogTest, MultiHandlerPassesEachMessageToEveryHandlerInOrder) {
    std::vector<std::string> order;
    struct Tagged final : logg::LogHandler {
        Tagged(std::vector<std::string>& order, std::string tag) : order(order), tag(std::move(tag)) {}
        void log(std::uint32_t level, const char* message, std::size_t size) override {
            order.push_back(tag + ":" + std::to_string(level) + ":" + message + ":" + std::to_string(size));
        }
        std::vector<std::string>& order;
        std::string tag;
    };
    auto multi = std::make_shared<logg::MultiLogHandler>();
    multi->add(std::make_shared<Tagged>(order, "a"));
    multi->add(std::make_shared<Tagged>(order, "b"));
    logg::setLogger(multi);
    logg::logError("x{}", 1);
    EXPECT_EQ(order, (std::vector<std::string>{"a:3:x1:3", "b:3:x1:3"}));
}

}  // namespace
