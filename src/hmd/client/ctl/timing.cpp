/*
 * Provides the real clock and real sleeps behind CtlTiming, as one instance shared by its users.
 */
#include "hmd/client/ctl/timing.h"

#include <thread>

namespace hmd::client {
namespace {

class SystemCtlTiming final : public CtlTiming {
public:
    std::int64_t steadyNowNs() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    void sleepFor(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& signal, std::int64_t deadlineNs,
                   const std::function<bool()>& stop) override {
        // Valid because steadyNowNs() counts from the same steady_clock epoch; a deadline from
        // another clock would mean nothing here.
        const std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(deadlineNs)};
        signal.wait_until(lock, deadline, stop);
    }
};

}  // namespace

std::shared_ptr<CtlTiming> systemCtlTiming() {
    // Created on the first call; the language makes this initialisation thread-safe.
    static const auto timing = std::make_shared<SystemCtlTiming>();
    return timing;
}

}  // namespace hmd::client
