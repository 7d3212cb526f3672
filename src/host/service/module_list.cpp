/*
 * Loads modules in list order, passes device events to them and terminates them in reverse.
 * loaded_ counts the modules at the front of the list whose init succeeded, and both delivery and
 * termination go by that count. Loading and termination hold the lock exclusively, delivery holds
 * it shared, and a per-thread flag lets a module raise an event from inside a delivery without
 * locking again.
 */
#include "host/service/module_list.h"

#include <chrono>

#include "logg/log.h"
#include "utils/usb/device_id/device_id.h"

namespace host::service {
namespace {

// Set while this thread delivers a device event under the shared lock, so that a
// module's re-dispatch from inside onDeviceEvent does not lock again.
thread_local bool deliveringDeviceEvent = false;

}  // namespace

// On failure the modules before the failing one stay initialised; the caller ends them with
// terminateModules().
core::Result<> ModuleList::loadModules(const ContextFactory& makeContext) {
    std::unique_lock lock(mutex_);
    if (modules_.size() > kMaxModules) {
        return logg::logAndReturnError(LOGG_HERE, std::make_error_code(std::errc::invalid_argument), "Too many modules");
    }
    for (std::size_t i = 0; i < modules_.size(); ++i) {
        auto& module = *modules_[i];
        for (const std::uint16_t id : module.requestIds()) {
            if (const auto owner = registry_.find(id); owner != registry_.end()) {
                return logg::logAndReturnErrorFmt(
                    LOGG_HERE, std::make_error_code(std::errc::address_in_use),
                    "Cannot load module '{}' - Request ID {:#x} is already assigned to '{}'", module.name(), id,
                    modules_[owner->second]->name());
            }
            registry_.emplace(id, i);
        }
        if (auto r = module.init(makeContext(i)); !r) {
            return logg::logAndReturnErrorFmt(LOGG_HERE, r.error(), "Failed to load module '{}'.", module.name());
        }
        // Counted only after init succeeded: if the third of four modules fails, the count stays 2
        // and termination covers just the first two.
        loaded_.fetch_add(1);
        logg::logInfo("Loaded module : {}", module.name());
    }
    return {};
}

void ModuleList::terminateModules() {
    std::unique_lock lock(mutex_);
    while (const std::size_t n = loaded_.load()) {
        auto& module = *modules_[n - 1];
        if (auto r = module.terminate(); !r) {
            logg::logAndReturnErrorFmt(LOGG_HERE, r.error(), "Failed to terminate module '{}'.", module.name());
        } else {
            logg::logInfo("Terminated module : {}", module.name());
        }
        // Lowered even if terminate failed; otherwise the loop would call the same module forever.
        loaded_.store(n - 1);
    }
}

void ModuleList::deliverDeviceEvent(const usb::UsbDeviceId& device, DeviceEvent event) {
    // The caller holds the lock. Only the outermost call clears the flag; if a nested one did, the
    // module's next re-dispatch would try to lock again.
    const bool outer = !deliveringDeviceEvent;
    deliveringDeviceEvent = true;
    // Only modules whose init ran, and none after termination began.
    const std::size_t n = loaded_.load();
    for (std::size_t i = 0; i < n && i < modules_.size(); ++i) modules_[i]->onDeviceEvent(device, event);
    if (outer) deliveringDeviceEvent = false;
}

bool ModuleList::lockSharedUnlessStopping() {
    // A stopping core holds the lock exclusively while it joins module workers,
    // which may be the very threads waiting here: give up once it stops.
    while (!stopping_.load()) {
        if (mutex_.try_lock_shared_for(std::chrono::milliseconds(10))) {
            // Stopping may have begun while the lock was being taken, hence the second check. On
            // true the caller owns a shared hold, which it adopts into a shared_lock.
            if (!stopping_.load()) return true;
            mutex_.unlock_shared();
            return false;
        }
    }
    return false;
}

void ModuleList::dispatchDeviceEvent(const usb::UsbDeviceId& device, DeviceEvent event) {
    if (usb::deviceKind(device) == usb::DeviceKind::Unknown) return;
    if (!lockSharedUnlessStopping()) return;
    std::shared_lock lock(mutex_, std::adopt_lock);
    deliverDeviceEvent(device, event);
}

void ModuleList::notifyDeviceEvent(const usb::UsbDeviceId& device, DeviceEvent event) {
    // This thread already holds the lock shared, and locking a shared mutex twice from one thread
    // is undefined.
    if (deliveringDeviceEvent) {
        deliverDeviceEvent(device, event);
        return;
    }
    if (!lockSharedUnlessStopping()) return;
    std::shared_lock lock(mutex_, std::adopt_lock);
    deliverDeviceEvent(device, event);
}

// Unlike event delivery, this also visits modules whose init has not run, and it waits for the
// lock even when the core is stopping.
void ModuleList::forEachShared(const std::function<void(ServiceModule&, std::size_t)>& f) {
    std::shared_lock lock(mutex_);
    for (std::size_t i = 0; i < modules_.size(); ++i) f(*modules_[i], i);
}

}  // namespace host::service
