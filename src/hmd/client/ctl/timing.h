#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace hmd::client {

// The time and the sleeps of a control interface, replaced in tests so that a
// poll of 50 reads or a once-a-second exchange runs without waiting.
class CtlTiming {
public:
    virtual ~CtlTiming() = default;

    // Monotonic nanoseconds.
    virtual std::int64_t steadyNowNs() = 0;
    // The pause between two status reads.
    virtual void sleepFor(std::chrono::milliseconds duration) = 0;
    // Sleeps on `signal` with `lock` held until steadyNowNs() reaches the
    // deadline or `stop` holds; `stop` is checked before the first sleep and
    // after every wake-up.
    virtual void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& signal,
                           std::int64_t deadlineNs, const std::function<bool()>& stop) = 0;
};

// The steady clock and real sleeps.
std::shared_ptr<CtlTiming> systemCtlTiming();

}  // namespace hmd::client
