/*
 * Requests the glasses' device time once a second until a stop is requested, the glasses are gone,
 * or a request fails after the bulk loop has cleared its health flag. Other failures are logged
 * and the next exchange still takes place. The sleep in between can be cut short through
 * stopSignal_.
 */
#include "hmd/client/ctl/usb_ctl_interface.h"

#include <system_error>

#include "logg/log.h"

namespace hmd::client {

namespace proto = usb::proto::ctl;

namespace {
constexpr std::int64_t kClockSyncPeriodNs = 1'000'000'000;
}

void UsbCtlInterface::clockSyncLoop() {
    if (stopRequested_.load()) return;
    while (true) {
        // The period counts from the start of each exchange.
        const std::int64_t started = timing_->steadyNowNs();
        std::uint8_t reply[8]{};
        auto read = usb_.controlIn(static_cast<std::uint8_t>(proto::ControlInRequest::GetDeviceTime0), 0, reply,
                                   sizeof reply);
        if (!read) {
            if (read.error() == std::errc::no_such_device) return;
            // The bulk loop has already reported the interface failing.
            if (!bulkReadsHealthy_.load()) return;
            logg::logAndReturnError(LOGG_HERE, read, "clock sync transaction failed");
        } else {
            std::uint64_t deviceTimeNs = 0;
            if (auto decoded = proto::decodeGetDeviceTime0(reply, *read, deviceTimeNs); !decoded)
                logg::logAndReturnError(LOGG_HERE, decoded, "error decoding GetDeviceTime0 response");
        }
        {
            std::unique_lock lock(waitMutex_);
            // The deadline is absolute: an exchange that takes 0.2 s is followed by 0.8 s of
            // sleep, so its duration does not add to the period.
            timing_->waitUntil(lock, stopSignal_, started + kClockSyncPeriodNs, [this] { return stopRequested_.load(); });
        }
        if (stopRequested_.load()) return;
    }
}

}  // namespace hmd::client
