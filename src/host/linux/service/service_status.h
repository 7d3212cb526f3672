#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

namespace host::service {

enum class CurrentState : std::uint8_t { StartPending, Running, StopPending, Stopped };

// The one status record of the process, sent whole with every report.
struct ServiceStatus {
    CurrentState state = CurrentState::StartPending;
    bool acceptsStop = false;
    // An errno value; 0 unless the service stopped after a failure.
    int exitCode = 0;
    std::uint32_t checkPoint = 0;
    std::chrono::milliseconds waitHint{0};
    friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// The systemd notification that says the same: READY=1 once running,
// STOPPING=1 while stopping, a wait hint as EXTEND_TIMEOUT_USEC and a
// failure's code as ERRNO.
std::string notificationText(const ServiceStatus& status);

// The errno value a failure is reported with: its own for system and generic
// errors, EIO for errors of the system's own categories.
int exitCodeOf(const std::error_code& error);

// Fills the status record and sends it. The service main and the stop control
// both report, each from its own thread.
class StatusReporter {
public:
    using Sink = std::function<void(const ServiceStatus&)>;
    explicit StatusReporter(Sink sink) : sink_(std::move(sink)) {}

    void reportStart();
    void reportRunning();
    // The stop control, before and after it sets the stop event.
    void reportStopRequested();
    void reportCurrentStateAgain();
    // The service main while the core stops.
    void reportStopping();
    void reportStopped();
    void reportStoppedAfterFailure(const std::error_code& error);

    ServiceStatus current() const;

private:
    template <typename Change>
    void report(Change change);

    mutable std::mutex lock_;
    ServiceStatus status_;
    Sink sink_;
};

}  // namespace host::service
