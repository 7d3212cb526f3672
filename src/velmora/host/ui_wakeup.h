#pragma once

#include <functional>
#include <memory>

#include "core/linux/unique_fd.h"

class QSocketNotifier;

namespace velmora::host {

// Wakes the thread that created it (the UI thread) from any other thread, and
// runs onWake there. A wake-up carries no data and several may merge into one;
// what they announce crosses threads under the caller's own lock. Nothing of
// the toolkit's is allocated on the waking thread.
class UiWakeup {
public:
    explicit UiWakeup(std::function<void()> onWake);
    ~UiWakeup();
    UiWakeup(const UiWakeup&) = delete;
    UiWakeup& operator=(const UiWakeup&) = delete;

    void wake();

private:
    std::function<void()> onWake_;
    core::UniqueFd fd_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace velmora::host
