#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/result.h"

namespace host::service {

// Ends a module's worker thread: raises stop under the worker's mutex, so that
// a worker about to wait on wake cannot miss it, then wakes and joins it. A
// second call, or one for a worker never started, fails with
// state_not_recoverable, which a module's terminate reports as it is.
inline core::Result<> stopWorker(std::mutex& mutex, std::condition_variable& wake, std::atomic<bool>& stop,
                                 std::thread& worker) {
    bool wasRequested = false;
    {
        std::lock_guard lock(mutex);
        wasRequested = stop.exchange(true);
    }
    if (wasRequested || !worker.joinable()) return std::make_error_code(std::errc::state_not_recoverable);
    wake.notify_all();
    worker.join();
    return {};
}

}  // namespace host::service
