#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace host::service {

// A manual-reset event: set stays set until reset, and every wait sees it.
class StopEvent {
public:
    void set() {
        {
            std::lock_guard guard(lock_);
            set_ = true;
        }
        changed_.notify_all();
    }
    void reset() {
        std::lock_guard guard(lock_);
        set_ = false;
    }
    // True when set, false at the time-out.
    bool waitFor(std::chrono::milliseconds timeout) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, timeout, [&] { return set_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool set_ = false;
};

}  // namespace host::service
