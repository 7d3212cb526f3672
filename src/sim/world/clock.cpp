/*
 * Gives the world two sources of time: the host's steady clock, and a number that only advance()
 * moves. Both sleep on a condition variable that takes the stop token, so a stop request ends the
 * wait without a notify.
 */
#include "sim/world/clock.h"

#include <chrono>
#include <thread>

namespace sim::world {
namespace {

class SteadyClock final : public Clock {
public:
    std::int64_t nowNs() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    bool sleepUntil(std::int64_t deadlineNs, std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        // The deadline counts from the steady clock's own epoch, as nowNs() does, so the two can
        // be compared and added to.
        const std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(deadlineNs)};
        // Woken only by the stop request; otherwise the wait ends at the deadline.
        (void)wake_.wait_until(lock, stop, deadline, [] { return false; });
        return !stop.stop_requested();
    }

private:
    std::mutex mutex_;
    std::condition_variable_any wake_;
};

}  // namespace

std::shared_ptr<Clock> steadyClock() { return std::make_shared<SteadyClock>(); }

std::int64_t ManualClock::nowNs() {
    std::lock_guard lock(mutex_);
    return now_;
}

bool ManualClock::sleepUntil(std::int64_t deadlineNs, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // The wait returns the predicate, so a deadline already reached gives true at once, even after
    // a stop request.
    return moved_.wait(lock, stop, [&] { return now_ >= deadlineNs; });
}

void ManualClock::advance(std::int64_t ns) {
    {
        std::lock_guard lock(mutex_);
        // Changed under the mutex: a sleeper between its check and its wait would otherwise miss
        // the move.
        now_ += ns;
    }
    // Wakes every sleeper, as their deadlines differ; each checks its own again.
    moved_.notify_all();
}

}  // namespace sim::world
