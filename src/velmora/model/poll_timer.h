#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace velmora::model {

// A periodic timer; destroying it stops it.
class PollTimer {
public:
    virtual ~PollTimer() = default;
};

using TimerFactory =
    std::function<std::unique_ptr<PollTimer>(std::chrono::milliseconds period, std::function<void()> tick)>;

// Timers of the UI thread's event loop.
TimerFactory qtTimers();

}  // namespace velmora::model
