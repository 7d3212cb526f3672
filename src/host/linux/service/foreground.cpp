#include "host/linux/service/foreground.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/linux/unique_fd.h"
#include "host/linux/service/devices.h"
#include "host/linux/service/service_limits.h"
#include "host/linux/service/service_runner.h"
#include "host/linux/service/systemd_notifier.h"
#include "logg/log.h"

namespace host::service {
namespace {

std::error_code lastError() { return {errno, std::system_category()}; }

// Takes the stop signals off a signalfd until the quit descriptor becomes
// readable; each one is a stop control.
void controlThread(ServiceControl& control, int signals, int quit) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {quit, POLLIN, 0}};
    while (true) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            logg::logAndReturnError(LOGG_HERE, lastError(), "Failed to wait for the stop signals");
            return;
        }
        if (fds[1].revents != 0) return;
        signalfd_siginfo info{};
        if (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) onStopControl(control);
    }
}

}  // namespace

core::Result<> runServiceDispatcher() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Blocked in every thread, the stop signals wait for the control thread
    // instead of ending the process before the service has shut down.
    if (const int rc = ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr); rc != 0) {
        return std::error_code(rc, std::system_category());
    }
    core::UniqueFd signals(::signalfd(-1, &stopSignals, SFD_CLOEXEC));
    if (!signals) return lastError();
    core::UniqueFd quit(::eventfd(0, EFD_CLOEXEC));
    if (!quit) return lastError();

    const SystemdNotifier notifier = SystemdNotifier::fromEnvironment();
    ServiceControl control([&notifier](const ServiceStatus& status) {
        if (auto sent = notifier.notify(notificationText(status)); !sent) {
            logg::logWarning("Failed to report the service state to systemd: {}", sent.error().message());
        }
    });
    core::Result<> ran;
    {
        std::jthread stopControl([&] { controlThread(control, signals.get(), quit.get()); });
        // One transport for the monitor and the modules; without it the
        // service still serves its clients (serviceMain says so).
        auto usb = makeUsbAccess(UsbEnvironment::fromProcess());
        ServiceCore::Options coreOptions;
        if (usb) coreOptions.usbTransport = usb->transport;
        applyLimitsFromEnvironment(coreOptions);
        ServiceCore serviceCore(std::move(coreOptions));
        ServiceMainOptions options;
        options.core = &serviceCore;
        options.makeMonitor = [&usb]() -> core::Result<std::unique_ptr<DeviceMonitor>> {
            if (!usb) return usb.error();
            return std::move(usb->monitor);
        };
        ran = serviceMain(control, options);
        const std::uint64_t one = 1;
        if (::write(quit.get(), &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
            // The thread would never see the quit; the process cannot go on.
            logg::internalError(LOGG_HERE, "Failed to end the stop control thread");
            std::abort();
        }
    }
    if (!ran && !notifier.enabled()) std::fprintf(stderr, "Service failed: %s\n", ran.error().message().c_str());
    return ran;
}

}  // namespace host::service
