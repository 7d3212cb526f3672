#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>

// The host's monotonic time as the simulated world sees it: the steady clock,
// or a clock that a test moves by hand so that streams run without waiting.
namespace sim::world {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::int64_t nowNs() = 0;
    // Returns once nowNs() has reached the deadline (true) or a stop was
    // requested (false).
    virtual bool sleepUntil(std::int64_t deadlineNs, std::stop_token stop) = 0;
};

std::shared_ptr<Clock> steadyClock();

// Stands still until advance(); sleepers wake when their deadline is passed.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::int64_t startNs = 0) : now_(startNs) {}

    std::int64_t nowNs() override;
    bool sleepUntil(std::int64_t deadlineNs, std::stop_token stop) override;
    void advance(std::int64_t ns);

private:
    std::mutex mutex_;
    std::condition_variable_any moved_;
    std::int64_t now_;
};

}  // namespace sim::world
