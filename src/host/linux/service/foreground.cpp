#include "host/linux/service/foreground.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/linux/unique_fd.h"
#include "core/paths.h"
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

bool isFolderError(const std::error_code& error) {
    return error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
           error == std::errc::read_only_file_system || error == std::errc::not_a_directory;
}

// Which of the service's folders a start that failed on the file system
// tripped on, and where: the first one that cannot be made or written, with
// the path that stops it. Empty when all three look usable.
std::string unusableFolder() {
    const std::pair<const char*, std::filesystem::path> folders[] = {
        {"runtime", core::paths::runtimeDir()}, {"state", core::paths::stateDir()}, {"logs", core::paths::logsDir()}};
    for (const auto& [name, folder] : folders) {
        // The folder itself, or its nearest parent that exists, which must
        // then let the rest be made.
        std::filesystem::path existing = folder;
        std::error_code ec;
        while (!std::filesystem::exists(existing, ec) && existing.has_relative_path()) {
            existing = existing.parent_path();
        }
        if (existing.empty()) existing = ".";
        const std::string where = existing == folder ? "" : fmt::format(" (making it in {})", existing.string());
        if (!std::filesystem::is_directory(existing, ec)) {
            return fmt::format("{}: the {} folder {}{}", std::make_error_code(std::errc::not_a_directory).message(),
                               name, folder.string(), where);
        }
        if (::access(existing.c_str(), W_OK | X_OK) != 0) {
            return fmt::format("{}: the {} folder {}{}", lastError().message(), name, folder.string(), where);
        }
    }
    return {};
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
            logg::fatalError(LOGG_HERE, "Failed to end the stop control thread");
        }
    }
    if (!ran) {
        std::string reason = ran.error().message();
        if (isFolderError(ran.error())) {
            if (const std::string folder = unusableFolder(); !folder.empty()) {
                reason = folder;
                logg::logError("The service cannot use its folders: {}", folder);
            }
        }
        if (!notifier.enabled()) std::fprintf(stderr, "Service failed: %s\n", reason.c_str());
    }
    return ran;
}

}  // namespace host::service
