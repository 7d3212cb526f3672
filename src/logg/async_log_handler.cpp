#include "logg/async_log_handler.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "logg/signal_safe.h"

namespace logg {
namespace {

using TimePoint = std::chrono::steady_clock::time_point;

// Set on a logger thread while it hands a line to the sink.
thread_local const TimePoint* deliveringTime = nullptr;

// Bounds the memory of the rate limit: past this many distinct error texts in
// one window in one shard, further new texts pass unlimited.
constexpr std::size_t kMaxTrackedTexts = 1024;

std::atomic<AsyncLogHandler*> crashTarget{nullptr};

}  // namespace

AsyncLogHandler::AsyncLogHandler(std::shared_ptr<LogHandler> sink, Options options)
    : sink_(std::move(sink)), options_(std::move(options)) {
    if (!options_.clock) options_.clock = [] { return std::chrono::steady_clock::now(); };
    options_.capacity = std::max<std::size_t>(options_.capacity, 1);
    queue_.resize(options_.capacity);
    if (options_.crashRing > 0) crashRing_ = std::make_unique<CrashSlot[]>(options_.crashRing);
    thread_ = std::thread([this] { run(); });
}

AsyncLogHandler::~AsyncLogHandler() {
    AsyncLogHandler* self = this;
    crashTarget.compare_exchange_strong(self, nullptr);
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

std::chrono::milliseconds AsyncLogHandler::lineTime() {
    const TimePoint t = deliveringTime ? *deliveringTime : std::chrono::steady_clock::now();
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
}

void AsyncLogHandler::log(std::uint32_t level, const char* message, std::size_t sizeWithNul) {
    const std::size_t length = sizeWithNul > 0 ? sizeWithNul - 1 : 0;
    const TimePoint now = options_.clock();
    const std::string_view text(message, length);
    // The time prefix the file sink will write, formatted before the lock is
    // taken (with the line end it puts after the message).
    fmt::basic_memory_buffer<char, 32> crashPrefix;
    if (crashRing_) {
        FormattingLogHandler::formatLine(crashPrefix, FormattingLogHandler::kTimePrefix, level,
                                         std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()),
                                         "");
        crashPrefix.resize(crashPrefix.size() - 1);
    }
    if (level == static_cast<std::uint32_t>(LogLevel::Error)) {
        // Per thread: each client connection is served by a thread of its own.
        const std::uint64_t thread = threadId();
        const std::size_t key = std::hash<std::string_view>{}(text) ^ (thread * 0x9E3779B97F4A7C15ull);
        Shard& shard = shards_[thread % kShards];
        std::lock_guard lock(shard.mutex);
        if (!admitLocked(shard, key, thread, text, now)) return;
    }
    bool wake = false;
    {
        // Held for the copy of the line alone: every thread that logs takes it.
        std::lock_guard lock(mutex_);
        pushLocked(level, text, now, std::string_view(crashPrefix.data(), crashPrefix.size()));
        // Only a logger thread that sleeps for want of lines is woken, once;
        // one that lets lines gather after a batch comes back by itself.
        wake = idle_ && (count_ > 0 || !notices_.empty());
        if (wake) idle_ = false;
    }
    if (wake) wake_.notify_one();
}

bool AsyncLogHandler::admitLocked(Shard& shard, std::size_t key, std::uint64_t thread, std::string_view text,
                                  TimePoint now) {
    auto& tracked = shard.repeats;
    auto found = tracked.find(key);
    if (found == tracked.end() || found->second.thread != thread || found->second.text != text) {
        if (found == tracked.end() && tracked.size() >= kMaxTrackedTexts) {
            // At most one sweep a window, so that a flood of distinct lines
            // does not sweep on every line.
            if (now - shard.lastSweep < options_.repeatWindow) return true;
            shard.lastSweep = now;
            sweepLocked(shard, now, false);
            if (tracked.size() >= kMaxTrackedTexts) return true;
        }
        if (found != tracked.end()) summariseLocked(found->second, now);
        tracked[key] = Repeats{std::string(text), thread, now, 1, 0};
        return true;
    }
    Repeats& repeats = found->second;
    if (now - repeats.windowStart >= options_.repeatWindow) {
        summariseLocked(repeats, now);
        repeats.windowStart = now;
        repeats.passed = 0;
    }
    if (repeats.passed < options_.repeatBurst) {
        ++repeats.passed;
        return true;
    }
    ++repeats.dropped;
    return false;
}

void AsyncLogHandler::pushLocked(std::uint32_t level, std::string_view text, TimePoint now,
                                 std::string_view crashPrefix) {
    if (count_ == queue_.size()) {
        ++overflowDropped_;
        return;
    }
    Entry& slot = queue_[count_];
    slot.level = level;
    slot.time = now;
    // The slot keeps its buffer from line to line.
    slot.text.assign(text);
    ++count_;
    ++queuedTotal_;
    if (crashRing_) {
        CrashSlot& kept = crashRing_[queuedTotal_ % options_.crashRing];
        // Marked as being written before any byte of the text changes.
        kept.sequence.exchange(0, std::memory_order_acq_rel);
        // The file's line: prefix, text (cut where the slot ends) and line end.
        const std::size_t prefix = std::min(crashPrefix.size(), kCrashLineBytes - 1);
        const std::size_t message = std::min(text.size(), kCrashLineBytes - 1 - prefix);
        std::memcpy(kept.text, crashPrefix.data(), prefix);
        std::memcpy(kept.text + prefix, text.data(), message);
        kept.text[prefix + message] = '\n';
        kept.length = prefix + message + 1;
        kept.sequence.store(queuedTotal_, std::memory_order_release);
        newestQueued_.store(queuedTotal_, std::memory_order_release);
    }
}

void AsyncLogHandler::makeCrashTarget() { crashTarget.store(this); }

int AsyncLogHandler::writeUndeliveredForCrash(CrashWrite write) noexcept {
    AsyncLogHandler* self = crashTarget.load();
    if (!self) return -1;
    const int fd = self->crashOutput_.load();
    if (fd < 0 || !self->crashRing_) return fd;
    const std::uint64_t slots = self->options_.crashRing;
    const std::uint64_t newest = self->newestQueued_.load(std::memory_order_acquire);
    std::uint64_t first = self->durable_.load() + 1;
    if (newest >= slots && first + slots <= newest) {
        // More lines waited than the ring holds: say how many are missing.
        char notice[64];
        std::size_t length = signal_safe::appendText(notice, "(log lines lost in the crash: ");
        length += signal_safe::appendNumber(notice + length, newest - slots + 1 - first);
        length += signal_safe::appendText(notice + length, ")\n");
        write(fd, notice, length);
        first = newest - slots + 1;
    }
    char line[kCrashLineBytes];
    for (std::uint64_t sequence = first; sequence <= newest; ++sequence) {
        const CrashSlot& kept = self->crashRing_[sequence % slots];
        if (kept.sequence.load(std::memory_order_acquire) != sequence) continue;
        const std::size_t length = std::min(kept.length, kCrashLineBytes);
        std::memcpy(line, kept.text, length);
        // Read after the copy: overwritten meanwhile, a newer line, which comes later.
        if (kept.sequence.fetch_add(0, std::memory_order_acq_rel) != sequence) continue;
        write(fd, line, length);
    }
    return fd;
}

void AsyncLogHandler::summariseLocked(Repeats& repeats, TimePoint now) {
    if (repeats.dropped == 0) return;
    std::lock_guard lock(mutex_);
    notices_.push_back(Entry{static_cast<std::uint32_t>(LogLevel::Error), now,
                             fmt::format("Dropped {} repeats of: {}", repeats.dropped, repeats.text)});
    repeats.dropped = 0;
}

void AsyncLogHandler::sweepLocked(Shard& shard, TimePoint now, bool all) {
    for (auto it = shard.repeats.begin(); it != shard.repeats.end();) {
        if (all || now - it->second.windowStart >= options_.repeatWindow) {
            summariseLocked(it->second, now);
            it = shard.repeats.erase(it);
        } else {
            ++it;
        }
    }
}

void AsyncLogHandler::sweep(TimePoint now, bool all) {
    for (Shard& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        sweepLocked(shard, now, all);
    }
}

void AsyncLogHandler::flush() {
    // The logger thread would wait for itself.
    if (std::this_thread::get_id() == thread_.get_id()) return;
    {
        std::unique_lock lock(mutex_);
        const std::uint64_t target = queuedTotal_;
        delivered_.wait(lock, [&] { return deliveredTotal_ >= target; });
    }
    sink_->flush();
}

void AsyncLogHandler::run() {
    std::vector<Entry> batch(queue_.size());
    std::vector<Entry> notices;
    for (;;) {
        bool last = false;
        std::size_t taken = 0;
        {
            std::unique_lock lock(mutex_);
            // Woken at least once a window, so that the counts of a flood that
            // has stopped still come out.
            idle_ = true;
            wake_.wait_for(lock, options_.repeatWindow, [&] { return count_ > 0 || !notices_.empty() || stopping_; });
            idle_ = false;
            last = stopping_;
        }
        // The shards' locks come before the queue's.
        sweep(options_.clock(), last);
        {
            std::unique_lock lock(mutex_);
            // The two buffers change places, so the lock is held for no copy;
            // the lines' strings keep their storage from round to round.
            taken = count_;
            batch.swap(queue_);
            count_ = 0;
            notices.swap(notices_);
            if (overflowDropped_ > 0) {
                notices.push_back(Entry{static_cast<std::uint32_t>(LogLevel::Warning), options_.clock(),
                                        fmt::format("Dropped {} log lines: the log queue was full", overflowDropped_)});
                overflowDropped_ = 0;
            }
        }
        const auto deliver = [this](const Entry& e) {
            deliveringTime = &e.time;
            sink_->log(e.level, e.text.c_str(), e.text.size() + 1);
            deliveringTime = nullptr;
        };
        for (std::size_t i = 0; i < taken; ++i) deliver(batch[i]);
        for (const Entry& e : notices) deliver(e);
        notices.clear();
        if ((taken > 0 || last) && options_.afterBatch) options_.afterBatch();
        {
            std::unique_lock lock(mutex_);
            deliveredTotal_ += taken;
            durable_.store(deliveredTotal_);
            // Lines logged by the sink itself during this batch come next time.
            if (last && count_ == 0 && notices_.empty()) break;
            delivered_.notify_all();
            // Under a flood of lines, one batch (one flush of the sinks) per
            // pause rather than one wake-up and one write per line.
            if (taken > 0 && options_.gather.count() > 0) {
                wake_.wait_for(lock, options_.gather, [&] { return stopping_; });
            }
        }
    }
    delivered_.notify_all();
}

}  // namespace logg
