/*
 * Pushes lines through a real logger thread and checks that they arrive in order, that a full
 * queue reports its losses, and that repeated errors are limited and counted. Two tests hold the
 * logger thread inside the sink, so that what queues up meanwhile is known exactly; the third sets
 * the time by hand. Each reads its results after the handler's scope has closed, because the
 * destructor joins the logger thread once everything is delivered.
 */
#include "logg/async_log_handler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace logg {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A sink that keeps every line, and can hold the logger thread inside its
// first line until the test lets it go, so that lines pile up in the queue.
class GatedSink final : public LogHandler {
public:
    struct Line {
        std::uint32_t level;
        std::string text;
        std::chrono::milliseconds time;
    };

    explicit GatedSink(bool closed) : open_(!closed) {}

    // Records the line before waiting, so a held line already shows in lines(). The wait gives up
    // mutex_, which lets the test call open() or lines() meanwhile.
    void log(std::uint32_t level, const char* message, std::size_t) override {
        std::unique_lock lock(mutex_);
        lines_.push_back({level, message, AsyncLogHandler::lineTime()});
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    void waitUntilEntered() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return entered_; });
    }
    // Must come before the destruction of a handler whose line is held here, or the destructor's
    // join never returns.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    std::vector<Line> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        // lines() locks mutex_ itself, so it must not be held here.
        for (const auto& l : lines()) out.push_back(l.text);
        return out;
    }

private:
    std::mutex mutex_;
    // Serves two conditions, a line has entered and the gate is open, so waits use a predicate and
    // changes notify all.
    std::condition_variable changed_;
    bool open_;
    bool entered_ = false;
    std::vector<Line> lines_;
};

void logText(LogHandler& h, std::uint32_t level, const std::string& text) { h.log(level, text.c_str(), text.size() + 1); }

TEST(AsyncLogHandler, ACleanStopDeliversEveryQueuedLineInOrder) {
    auto sink = std::make_shared<GatedSink>(true);
    constexpr int kThreads = 4;
    constexpr int kLines = 400;
    int batches = 0;
    {
        // Room for all 1600 lines of the threads, so none is dropped. The plain int is enough: the
        // logger thread writes it and the test reads it after the join.
        AsyncLogHandler handler(sink, {.capacity = kThreads * kLines + 1, .afterBatch = [&] { ++batches; }});
        logText(handler, 1, "first");
        sink->waitUntilEntered();
        // The sink is stuck in its first line; logging goes on regardless.
        {
            // The threads are joined at the closing brace, so all their lines are queued before
            // the gate opens.
            std::vector<std::jthread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&, t] {
                    for (int i = 0; i < kLines; ++i) logText(handler, 1, fmt::format("{} {}", t, i));
                });
            }
        }
        sink->open();
    }
    const auto texts = sink->texts();
    ASSERT_EQ(texts.size(), 1u + kThreads * kLines);
    EXPECT_EQ(texts[0], "first");
    std::vector<int> next(kThreads, 0);
    for (std::size_t i = 1; i < texts.size(); ++i) {
        int t = -1, n = -1;
        ASSERT_EQ(std::sscanf(texts[i].c_str(), "%d %d", &t, &n), 2) << texts[i];
        // Threads may interleave, but within one thread the numbers must rise by one.
        ASSERT_EQ(n, next[t]++) << "thread " << t;
    }
    // The held line was a batch of its own, taken before the others were queued.
    EXPECT_GE(batches, 2);
}

TEST(AsyncLogHandler, AFullQueueDropsLinesAndSaysHowMany) {
    auto sink = std::make_shared<GatedSink>(true);
    {
        AsyncLogHandler handler(sink, {.capacity = 4});
        logText(handler, 1, "held");
        sink->waitUntilEntered();
        for (int i = 0; i < 10; ++i) logText(handler, 1, fmt::format("line {}", i));
        sink->open();
    }
    EXPECT_THAT(sink->texts(), ElementsAre("held", "line 0", "line 1", "line 2", "line 3",
                                           "Dropped 6 log lines: the log queue was full"));
    EXPECT_EQ(sink->lines().back().level, 2u);
}

TEST(AsyncLogHandler, RepeatedErrorLinesPassInBurstsWithACountOfTheRest) {
    auto sink = std::make_shared<GatedSink>(false);
    // Atomic because the logger thread reads the clock too, for its sweeps.
    std::atomic<std::int64_t> nowMs{5007};
    const auto clock = [&] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(nowMs.load())); };
    {
        AsyncLogHandler handler(sink, {.repeatBurst = 3, .repeatWindow = 1000ms, .clock = clock});
        // Three pass as the burst and seven are counted.
        for (int i = 0; i < 10; ++i) logText(handler, 3, "[7:a.cpp:1] Bad request: x");
        // Another line, the same line from another thread (another client's
        // connection), and lines below the error level pass.
        logText(handler, 3, "[8:a.cpp:1] Bad request: x");
        std::jthread([&] { logText(handler, 3, "[7:a.cpp:1] Bad request: x"); }).join();
        for (int i = 0; i < 4; ++i) logText(handler, 1, "info");
        handler.flush();
        nowMs += 1000;
        // Exactly one window after the first line is late enough. The count of 7 comes out once,
        // through this call or a sweep of the logger thread, and this line opens a new burst.
        logText(handler, 3, "[7:a.cpp:1] Bad request: x");
        handler.flush();
        // Two more fill the burst of three; the other three are counted.
        for (int i = 0; i < 5; ++i) logText(handler, 3, "[7:a.cpp:1] Bad request: x");
    }
    const auto texts = sink->texts();
    const auto count = [&](const std::string& text) { return std::count(texts.begin(), texts.end(), text); };
    EXPECT_EQ(count("[7:a.cpp:1] Bad request: x"), 3 + 1 + 3);
    EXPECT_EQ(count("[8:a.cpp:1] Bad request: x"), 1);
    EXPECT_EQ(count("info"), 4);
    EXPECT_EQ(count("Dropped 7 repeats of: [7:a.cpp:1] Bad request: x"), 1);
    // The rest of the second window is counted at the stop.
    EXPECT_EQ(count("Dropped 3 repeats of: [7:a.cpp:1] Bad request: x"), 1);
    EXPECT_EQ(texts.back(), "Dropped 3 repeats of: [7:a.cpp:1] Bad request: x");
    // Each line is stamped with the time it was logged at, not delivered at.
    EXPECT_EQ(sink->lines().front().time, 5007ms);
}

}  // namespace
}  // namespace logg
