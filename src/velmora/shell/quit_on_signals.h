#pragma once

#include <memory>

namespace velmora::host {
class UiWakeup;
}

namespace velmora::shell {

// While it lives, SIGINT and SIGTERM end the toolkit's event loop as closing
// the window does: Ctrl-C in a terminal or a stop of the session lets the
// application shut down in order and exit 0. One at a time per process.
class QuitOnSignals {
public:
    QuitOnSignals();
    ~QuitOnSignals();
    QuitOnSignals(const QuitOnSignals&) = delete;
    QuitOnSignals& operator=(const QuitOnSignals&) = delete;

private:
    std::unique_ptr<host::UiWakeup> wakeup_;
};

}  // namespace velmora::shell
