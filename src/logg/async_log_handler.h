#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "logg/log.h"

namespace logg {

// Passes every line on to a sink from one logger thread of its own, so that a
// thread that logs never waits for the sink's writes: it copies the line into
// a bounded queue and goes on.
//
// - A full queue drops the line and counts it; the count follows as a warning
//   once the logger thread catches up.
// - Error lines are rate-limited per thread and text: a burst of identical
//   lines from one thread passes within a window, the rest are dropped and
//   counted, and the count follows in one line when the window ends. Each
//   client connection is served by a thread of its own, so one client's flood
//   of one error is what this holds back; other lines pass.
// - Destroying the handler delivers every line queued before, then the counts.
// - With a crash ring, the newest queued lines are also kept formatted as a
//   time-prefixed file line, so that a fatal signal can still write the lines
//   not yet delivered (writeUndeliveredForCrash) without taking a lock or
//   allocating.
class AsyncLogHandler final : public LogHandler {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct Options {
        std::size_t capacity = 8192;
        // Identical error lines let through within one window.
        std::size_t repeatBurst = 5;
        std::chrono::milliseconds repeatWindow{10000};
        // How long lines gather after a batch before the next one is taken.
        std::chrono::milliseconds gather{2};
        // Runs on the logger thread after each batch of lines, to flush the
        // sink's buffers.
        std::function<void()> afterBatch{};
        Clock clock{};
        // Lines kept for a crash; 0 keeps none.
        std::size_t crashRing = 0;
    };

    // The longest line a crash ring keeps whole, time prefix and line end included.
    static constexpr std::size_t kCrashLineBytes = 512;

    AsyncLogHandler(std::shared_ptr<LogHandler> sink, Options options);
    explicit AsyncLogHandler(std::shared_ptr<LogHandler> sink) : AsyncLogHandler(std::move(sink), Options{}) {}
    ~AsyncLogHandler() override;
    AsyncLogHandler(const AsyncLogHandler&) = delete;
    AsyncLogHandler& operator=(const AsyncLogHandler&) = delete;

    void log(std::uint32_t level, const char* message, std::size_t sizeWithNul) override;

    // Returns once every line queued before the call has reached the sink and
    // its afterBatch has run. On the logger thread it returns at once.
    void flush() override;

    // Where a crash writes the undelivered lines: a descriptor the sink keeps
    // open; -1 for nowhere.
    void setCrashOutput(int fd) { crashOutput_.store(fd); }
    // Makes this handler the one whose lines writeUndeliveredForCrash writes,
    // until another one is made so or this one is destroyed.
    void makeCrashTarget();
    // For a fatal signal's handler, and safe there: hands the crash target's
    // output and each of its queued lines not yet delivered, oldest first and
    // as far as its ring still holds them, to write. Returns the output, -1
    // when there is no crash target or it has none.
    using CrashWrite = void (*)(int fd, const char* data, std::size_t size);
    static int writeUndeliveredForCrash(CrashWrite write) noexcept;

    // The time the line being delivered was logged at, in milliseconds of the
    // steady clock; on any other thread than a logger's, the time now. Sinks
    // stamp lines with it.
    static std::chrono::milliseconds lineTime();

private:
    struct Entry {
        std::uint32_t level = 0;
        std::chrono::steady_clock::time_point time;
        std::string text;
    };
    struct Repeats {
        std::string text;
        std::uint64_t thread = 0;
        std::chrono::steady_clock::time_point windowStart;
        std::size_t passed = 0;
        std::size_t dropped = 0;
    };

    // The repeats of the threads whose id falls in one shard, under a lock of
    // their own: the threads that log errors do not all wait on one lock.
    struct Shard {
        std::mutex mutex;
        std::unordered_map<std::size_t, Repeats> repeats;
        std::chrono::steady_clock::time_point lastSweep{};
    };
    static constexpr std::size_t kShards = 16;

    // Need the shard's lock held, not the queue's.
    bool admitLocked(Shard& shard, std::size_t key, std::uint64_t thread, std::string_view text,
                     std::chrono::steady_clock::time_point now);
    void summariseLocked(Repeats& repeats, std::chrono::steady_clock::time_point now);
    void sweepLocked(Shard& shard, std::chrono::steady_clock::time_point now, bool all);
    // Takes each shard's lock in turn.
    void sweep(std::chrono::steady_clock::time_point now, bool all);
    void pushLocked(std::uint32_t level, std::string_view text, std::chrono::steady_clock::time_point now,
                    std::string_view crashPrefix);
    void run();

    // One line of the crash ring. Written under mutex_, read by a signal
    // handler without a lock: sequence is 0 while the text changes, so a
    // reader that sees the same nonzero sequence before and after its copy
    // has a whole line.
    struct CrashSlot {
        // Read-modify-writes order the text against it on both sides: the
        // thread sanitizer does not model fences. Mutable for the reader's.
        mutable std::atomic<std::uint64_t> sequence{0};
        std::size_t length = 0;
        char text[kCrashLineBytes];
    };

    std::shared_ptr<LogHandler> sink_;
    Options options_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable delivered_;
    // Filled by the threads that log, from the front; the logger thread
    // swaps it for the buffer it has delivered.
    std::vector<Entry> queue_;
    std::size_t count_ = 0;
    // Lines for the logger thread that come from the handler itself (counts),
    // outside the bounded queue so that they are never dropped.
    std::vector<Entry> notices_;
    std::uint64_t queuedTotal_ = 0;
    std::uint64_t deliveredTotal_ = 0;
    std::uint64_t overflowDropped_ = 0;
    std::array<Shard, kShards> shards_;
    bool stopping_ = false;
    // The logger thread waits for lines to come.
    bool idle_ = false;

    std::unique_ptr<CrashSlot[]> crashRing_;
    std::atomic<int> crashOutput_{-1};
    // The sequence number of the newest line in the ring, and how many lines
    // have gone through the sink and its afterBatch.
    std::atomic<std::uint64_t> newestQueued_{0};
    std::atomic<std::uint64_t> durable_{0};

    std::thread thread_;
};

}  // namespace logg
