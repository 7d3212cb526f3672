/*
 * Makes timers that call tick once per period from the event loop of the thread that created them;
 * the first call comes after one period, not at once.
 */
#include "velmora/model/poll_timer.h"

#include <QTimer>

namespace velmora::model {
namespace {

class QtPollTimer : public PollTimer {
public:
    QtPollTimer(std::chrono::milliseconds period, std::function<void()> tick) {
        QObject::connect(&timer_, &QTimer::timeout, &timer_, std::move(tick));
        timer_.start(period);
    }

private:
    QTimer timer_;
};

}  // namespace

TimerFactory qtTimers() {
    return [](std::chrono::milliseconds period, std::function<void()> tick) -> std::unique_ptr<PollTimer> {
        return std::make_unique<QtPollTimer>(period, std::move(tick));
    };
}

}  // namespace velmora::model
