#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/result.h"
#include "host/service/module.h"

namespace host::service {

// The core's ordered list of modules, the registry of their request IDs and the
// reader-writer lock over both: exclusive while modules are loaded or
// terminated, shared for every call into a module.
class ModuleList {
public:
    static constexpr std::size_t kMaxModules = 64;
    using ContextFactory = std::function<ModuleContext(std::size_t index)>;

    // Only before loadModules.
    void append(ModulePtr module) { modules_.push_back(std::move(module)); }
    std::size_t size() const { return modules_.size(); }
    const std::vector<ModulePtr>& modules() const { return modules_; }

    core::Result<> loadModules(const ContextFactory& makeContext);
    // Terminates the loaded modules, last loaded first, each once.
    void terminateModules();
    std::size_t loadedCount() const { return loaded_.load(); }

    // Device events stop reaching modules from here on.
    void beginStopping() { stopping_.store(true); }

    // Arrival or removal from the OS: devices of kind 0 are dropped; delivered to
    // every loaded module under the shared lock.
    void dispatchDeviceEvent(const usb::UsbDeviceId& device, DeviceEvent event);
    // Re-dispatch on a module's behalf, without the kind filter. From inside
    // onDeviceEvent it runs under the hold that delivery already has; from any other
    // thread it takes the lock shared, and is dropped once the core is stopping
    // (the stopping core may hold the lock exclusively while joining that thread).
    void notifyDeviceEvent(const usb::UsbDeviceId& device, DeviceEvent event);

    // Calls f(module, index) for every module in list order under the shared lock.
    void forEachShared(const std::function<void(ServiceModule&, std::size_t)>& f);

    // Looks up the owner of requestId under the shared lock and calls f(module)
    // with the lock held; f(nullptr) when no module registered the ID.
    template <typename F>
    auto withOwnerOf(std::uint16_t requestId, F&& f) {
        std::shared_lock lock(mutex_);
        const auto it = registry_.find(requestId);
        return f(it == registry_.end() ? nullptr : modules_[it->second].get());
    }

    std::shared_timed_mutex& mutex() { return mutex_; }

private:
    void deliverDeviceEvent(const usb::UsbDeviceId& device, DeviceEvent event);

    std::vector<ModulePtr> modules_;
    std::map<std::uint16_t, std::size_t> registry_;
    std::atomic<std::size_t> loaded_{0};
    std::atomic<bool> stopping_{false};
    // Takes the lock shared unless the core starts stopping first.
    bool lockSharedUnlessStopping();

    std::shared_timed_mutex mutex_;
};

}  // namespace host::service
