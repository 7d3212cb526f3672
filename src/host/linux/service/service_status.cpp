/*
 * Keeps the service's status record and turns it into systemd's notification text. Each report
 * method passes a small change to one shared function, which applies it to the record and sends
 * the whole result to the sink under one lock. Pending reports raise the check point; running and
 * stopped ones put it back to 0.
 */
#include "host/linux/service/service_status.h"

#include <fmt/format.h>

namespace host::service {

using namespace std::chrono_literals;

std::string notificationText(const ServiceStatus& status) {
    std::string text;
    switch (status.state) {
    case CurrentState::StartPending: text = "STATUS=Starting"; break;
    case CurrentState::Running: text = "READY=1\nSTATUS=Running"; break;
    case CurrentState::StopPending: text = "STOPPING=1\nSTATUS=Stopping"; break;
    case CurrentState::Stopped: text = "STATUS=Stopped"; break;
    }
    if (status.waitHint > 0ms) {
        text += fmt::format("\nEXTEND_TIMEOUT_USEC={}", std::chrono::microseconds(status.waitHint).count());
    }
    if (status.exitCode != 0) text += fmt::format("\nERRNO={}", status.exitCode);
    return text;
}

// Never 0 for an error, since 0 means a stop without failure. A system error 2 maps to the generic
// condition 2 and is returned as such; one without a generic counterpart becomes EIO.
int exitCodeOf(const std::error_code& error) {
    if (!error) return 0;
    const std::error_condition condition = error.default_error_condition();
    if (condition.category() == std::generic_category() && condition.value() != 0) return condition.value();
    return static_cast<int>(std::errc::io_error);
}

template <typename Change>
void StatusReporter::report(Change change) {
    std::lock_guard guard(lock_);
    change(status_);
    // Sent under the lock, so that the manager sees the reports in the order
    // the record went through them.
    sink_(status_);
}

void StatusReporter::reportStart() {
    report([](ServiceStatus& s) { s = {CurrentState::StartPending, false, 0, s.checkPoint + 1, 3000ms}; });
}

void StatusReporter::reportRunning() {
    report([](ServiceStatus& s) { s = {CurrentState::Running, true, 0, 0, 0ms}; });
}

void StatusReporter::reportStopRequested() {
    report([](ServiceStatus& s) { s = {CurrentState::StopPending, true, 0, s.checkPoint + 1, 3000ms}; });
}

// Keeps whatever state the record has by now: the service main may have reported Stopped since the
// stop request, and that must not turn back into StopPending. While still pending, check point 1
// becomes 2.
void StatusReporter::reportCurrentStateAgain() {
    report([](ServiceStatus& s) {
        const bool settled = s.state == CurrentState::Running || s.state == CurrentState::Stopped;
        s = {s.state, s.state != CurrentState::StartPending, 0, settled ? 0 : s.checkPoint + 1, 0ms};
    });
}

void StatusReporter::reportStopping() {
    report([](ServiceStatus& s) { s = {CurrentState::StopPending, true, 0, s.checkPoint + 1, 1500ms}; });
}

void StatusReporter::reportStopped() {
    report([](ServiceStatus& s) { s = {CurrentState::Stopped, true, 0, 0, 0ms}; });
}

void StatusReporter::reportStoppedAfterFailure(const std::error_code& error) {
    report([&](ServiceStatus& s) { s = {CurrentState::Stopped, true, exitCodeOf(error), 0, 0ms}; });
}

ServiceStatus StatusReporter::current() const {
    std::lock_guard guard(lock_);
    return status_;
}

}  // namespace host::service
