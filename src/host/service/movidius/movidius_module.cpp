/*
 * Sends a firmware image over USB to a Movidius boot ROM whenever one is present. Device events
 * maintain the set of attached boot ROMs and a flag saying whether it is non-empty; a worker
 * thread sleeps until that flag is raised, then repeats a push and a pause for as long as it stays
 * up. init() starts the worker and terminate(), which the destructor also calls, stops and joins
 * it. Clients get neither broadcasts nor answers from this module.
 */
#include "host/service/movidius/movidius_module.h"

#include "hmd/client/discover.h"
#include "hmd/client/usb_mv_bootloader_interface.h"
#include "hmd/firmware/images.h"
#include "host/service/error.h"
#include "host/service/module_worker.h"
#include "logg/log.h"
#include "utils/usb/device_id/device_id.h"

namespace host::service {

std::shared_ptr<MovidiusModule> makeMovidiusModule() { return std::make_shared<MovidiusModule>(); }

MovidiusModule::MovidiusModule() : MovidiusModule(Timing{}) {}

// An empty span selects the built-in image.
MovidiusModule::MovidiusModule(Timing timing, std::span<const std::uint8_t> image)
    : timing_(timing), image_(image.empty() ? hmd::firmware::movidiusImage() : image) {}

// A worker still running here would outlive the module it uses.
MovidiusModule::~MovidiusModule() { (void)terminate(); }

core::Result<> MovidiusModule::init(const ModuleContext& context) {
    // Set before the thread starts, so the worker can read it without a lock. Without a transport
    // the worker still runs, but its passes do nothing.
    transport_ = context.getUsbTransport ? context.getUsbTransport() : nullptr;
    // Call init() once: assigning over a thread that is still joinable ends the process.
    worker_ = std::thread([this] { workerLoop(); });
    return {};
}

// A stop cuts the pauses short but not a sendImage() under way, so the join may have to wait for
// that transfer.
core::Result<> MovidiusModule::terminate() { return stopWorker(workerMutex_, workerCv_, stopRequested_, worker_); }

core::Result<std::uint16_t> MovidiusModule::getBroadcast(OutBuffer&) { return Error::ModuleDeclinedToOutput; }

core::Result<> MovidiusModule::handleRequest(const ClientInfo&, const proto::ProtocolVersion&, std::uint8_t,
                                             std::uint16_t, InBuffer, OutBuffer&) {
    return Error::ModuleDeclinedToOutput;
}

void MovidiusModule::onDeviceEvent(const usb::UsbDeviceId& device, const DeviceEvent& event) {
    if (device.kind != usb::DeviceKind::MovidiusBootloader) return;
    {
        // The set and the flag change together under the worker's mutex, so the worker cannot miss
        // a device between testing the flag and going to sleep.
        std::lock_guard lock(workerMutex_);
        if (event == DeviceEvent::Removal) {
            bootRoms_.erase(device.path);
        } else {
            bootRoms_.insert(device.path);
        }
        // Clearing needs no wake-up: the worker sees it before its next pass.
        pushPending_.store(!bootRoms_.empty());
    }
    if (pushPending_.load()) workerCv_.notify_all();
}

// True when the deadline was reached, false when a stop was requested. A wake-up for a new device
// does not end the pause, since only the stop flag is tested.
bool MovidiusModule::pauseUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(workerMutex_);
    return !workerCv_.wait_until(lock, deadline, [&] { return stopRequested_.load(); });
}

void MovidiusModule::workerLoop() {
    while (!stopRequested_.load()) {
        if (!pushPending_.load()) {
            std::unique_lock lock(workerMutex_);
            workerCv_.wait(lock, [&] { return pushPending_.load() || stopRequested_.load(); });
            // Either condition may have ended the wait, so the loop head tests for a stop first.
            continue;
        }
        pushOnce();
        if (!pauseUntil(std::chrono::steady_clock::now() + timing_.betweenPasses)) return;
    }
}

// Opens one boot ROM at most per pass. Failures are logged and not returned; the next pass is the
// retry, for as long as a device remains listed.
void MovidiusModule::pushOnce() {
    if (!transport_) return;
    auto opened = hmd::client::discoverFirst<hmd::client::UsbMvBootloaderInterface>(
        *transport_, hmd::client::kMvBootloaderInterface);
    if (!opened) {
        // No boot ROM listed (yet, or any more) is not a failure.
        if (opened.error() == hmd::client::Error::NoDevicesFound) return;
        logg::logAndReturnError(LOGG_HERE, opened.error(), "Error opening Movidius Bootloader interface");
        logg::logAndReturnError(LOGG_HERE, opened.error(), "Failed to push movidius firmware");
        return;
    }
    auto interface = std::move(*opened);
    auto sent = interface->sendImage(image_.data(), static_cast<std::uint32_t>(image_.size()), 1);
    if (!sent) {
        logg::logAndReturnError(LOGG_HERE, sent.error(), "error sending firmware to MV bootloader");
        logg::logAndReturnError(LOGG_HERE, sent.error(), "Failed to push movidius firmware");
        return;
    }
    // The interface stays open while the boot ROM hands over to the image.
    (void)pauseUntil(std::chrono::steady_clock::now() + timing_.afterPush);
}

}  // namespace host::service
