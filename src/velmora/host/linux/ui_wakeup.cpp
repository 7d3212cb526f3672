#include "velmora/host/ui_wakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <QSocketNotifier>

#include "logg/log.h"

namespace velmora::host {

UiWakeup::UiWakeup(std::function<void()> onWake)
    : onWake_(std::move(onWake)), fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!fd_) {
        // Without it no reply would ever reach the application.
        (void)logg::logAndReturnError(LOGG_HERE, std::error_code(errno, std::system_category()), "eventfd");
        std::abort();
    }
    notifier_ = std::make_unique<QSocketNotifier>(fd_.get(), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] {
        std::uint64_t count = 0;
        while (::read(fd_.get(), &count, sizeof count) < 0 && errno == EINTR) {
        }
        onWake_();
    });
}

UiWakeup::~UiWakeup() = default;

void UiWakeup::wake() {
    std::uint64_t one = 1;
    // A full counter (never reached in practice) still leaves the fd readable.
    while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

}  // namespace velmora::host
