/*
 * Reports USB arrivals and removals to a callback as system device paths. The libusb hotplug
 * callback only queues a referenced device under a lock; one delivery thread runs the event loop,
 * takes the queue and does the slow work of finding paths and reading serials. A reported path is
 * remembered by device, so that the removal is announced with the same path, and a device without
 * a path is never announced. start() returns once the devices already present have been handled,
 * and stop() joins the thread before it releases the remaining device references.
 */
#include <libusb.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "host/service/device_monitor.h"
#include "logg/log.h"

namespace host::service {
namespace {

// Callers see standard error codes only; a libusb code without a case of its own becomes io_error.
std::error_code usbError(int code) {
    switch (code) {
    case LIBUSB_ERROR_NO_DEVICE: return std::make_error_code(std::errc::no_such_device);
    case LIBUSB_ERROR_ACCESS: return std::make_error_code(std::errc::permission_denied);
    case LIBUSB_ERROR_NOT_SUPPORTED: return std::make_error_code(std::errc::not_supported);
    case LIBUSB_ERROR_NO_MEM: return std::make_error_code(std::errc::not_enough_memory);
    default: return std::make_error_code(std::errc::io_error);
    }
}

// "bus-port.port..." as the kernel names the device.
std::string location(libusb_device* device) {
    std::uint8_t ports[8];
    const int n = libusb_get_port_numbers(device, ports, sizeof ports);
    std::string text = std::to_string(libusb_get_bus_number(device));
    // Bus 1 with ports 2 and 4 gives "1-2.4". For a root hub n is 0 and on an error it is
    // negative: the loop is skipped and the bus number stands alone.
    for (int i = 0; i < n; ++i) text += fmt::format("{}{}", i == 0 ? "-" : ".", ports[i]);
    return text;
}

// Returns an empty string when the device declares no serial (index 0), cannot be opened or fails
// the read, so a caller cannot tell these cases apart.
std::string readSerial(libusb_device* device, const libusb_device_descriptor& descriptor) {
    if (descriptor.iSerialNumber == 0) return {};
    libusb_device_handle* handle = nullptr;
    if (libusb_open(device, &handle) != 0) return {};
    unsigned char text[256] = {};
    const int n = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, sizeof text - 1);
    libusb_close(handle);
    return n > 0 ? std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(n)) : std::string();
}

class UsbDeviceMonitor final : public DeviceMonitor {
public:
    explicit UsbDeviceMonitor(libusb_context* context) : context_(context) {}
    ~UsbDeviceMonitor() override {
        // Must come before libusb_exit: the thread and the held device references still use the
        // context.
        stop();
        libusb_exit(context_);
    }

    core::Result<> start(Callback callback) override {
        // A joinable thread means the monitor is already running.
        if (thread_.joinable()) return std::make_error_code(std::errc::device_or_resource_busy);
        callback_ = std::move(callback);
        // Registered with enumeration: the devices present come first, as arrivals.
        const int rc = libusb_hotplug_register_callback(
            context_, static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
            &UsbDeviceMonitor::onHotplug, this, &handle_);
        if (rc != LIBUSB_SUCCESS) {
            return logg::logAndReturnError(LOGG_HERE, usbError(rc), "Failed to register for USB device notifications");
        }
        registered_ = true;
        // Cleared before the thread exists, because run() leaves its loop as soon as it sees the
        // flag set.
        stopping_.store(false);
        thread_ = std::thread([this] { run(); });
        // Enumeration queued the devices present during registration; they are
        // reported by the first pass of the delivery thread.
        std::unique_lock guard(lock_);
        // The flag covers a first pass that ends before this wait begins. Callbacks for present
        // devices run on the delivery thread while the caller is blocked here, so a callback must
        // not wait for the thread that called start().
        presentReported_.wait(guard, [&] { return firstPassDone_; });
        return {};
    }

    void stop() override {
        // Set before the event loop is woken, so that the loop ends instead of starting another
        // round. The callback must not call stop(), which would make the delivery thread join
        // itself.
        stopping_.store(true);
        if (registered_) {
            // Deregistering also wakes the event loop.
            libusb_hotplug_deregister_callback(context_, handle_);
            registered_ = false;
        }
        if (thread_.joinable()) thread_.join();
        for (auto& [device, path] : paths_) libusb_unref_device(device);
        paths_.clear();
        // Events still queued are dropped without a callback, but each holds a reference that has
        // to be given back.
        for (auto& [device, event] : queue_) libusb_unref_device(device);
        queue_.clear();
    }

private:
    // Runs inside libusb's event handling, where no device I/O is allowed:
    // the serial is read after the event loop returns.
    static int LIBUSB_CALL onHotplug(libusb_context*, libusb_device* device, libusb_hotplug_event event, void* self) {
        auto* monitor = static_cast<UsbDeviceMonitor*>(self);
        std::lock_guard guard(monitor->lock_);
        // The reference keeps the device valid after libusb's callback returns. It belongs to the
        // queue entry, and deliverQueued() or stop() releases it.
        monitor->queue_.emplace_back(libusb_ref_device(device), event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED
                                                                    ? DeviceEvent::Arrival
                                                                    : DeviceEvent::Removal);
        // Zero keeps the callback registered; libusb would deregister it on 1.
        return 0;
    }

    void run() {
        // Runs before the event loop, so that start() need not wait for USB activity or a timeout.
        deliverQueued();
        {
            std::lock_guard guard(lock_);
            firstPassDone_ = true;
        }
        presentReported_.notify_all();
        while (!stopping_.load()) {
            // Zero seconds and 200000 microseconds: even without USB traffic, stopping_ is checked
            // about every 200 ms.
            timeval timeout{0, 200000};
            libusb_handle_events_timeout_completed(context_, &timeout, nullptr);
            deliverQueued();
        }
    }

    void deliverQueued() {
        std::deque<std::pair<libusb_device*, DeviceEvent>> events;
        {
            std::lock_guard guard(lock_);
            // Taking the whole queue at once lets the serial reads and callbacks below run without
            // the lock, while onHotplug can go on queueing.
            events.swap(queue_);
        }
        for (const auto& [queued, event] : events) {
            // A plain variable: clang 14 lets no lambda capture a structured binding.
            libusb_device* const device = queued;
            if (event == DeviceEvent::Arrival) {
                libusb_device_descriptor descriptor{};
                // A device already in paths_ is skipped, so one that is queued twice, by
                // enumeration and by its own event, is reported once.
                if (libusb_get_device_descriptor(device, &descriptor) == 0 && !paths_.count(device)) {
                    // Opening a device can take long; other devices are not opened
                    // at all, so that none of them delays the system's own.
                    auto path = systemDevicePath(location(device), descriptor.idVendor, descriptor.idProduct,
                                                 [&] { return readSerial(device, descriptor); });
                    if (path) {
                        // The map takes a reference of its own: while the entry exists, the
                        // pointer used as key cannot be reused for another device.
                        paths_.emplace(libusb_ref_device(device), *path);
                        callback_(*path, DeviceEvent::Arrival);
                    }
                }
            } else if (auto it = paths_.find(device); it != paths_.end()) {
                // Copied, because erasing the entry destroys the string before the callback needs
                // it.
                const std::string path = it->second;
                libusb_unref_device(it->first);
                paths_.erase(it);
                callback_(path, DeviceEvent::Removal);
            }
            // Releases the queue entry's reference for every event, reported or not; until here it
            // keeps the device alive even after the map's reference is gone.
            libusb_unref_device(device);
        }
    }

    libusb_context* context_;
    libusb_hotplug_callback_handle handle_{};
    bool registered_ = false;
    std::atomic<bool> stopping_{false};
    Callback callback_;
    std::thread thread_;
    // Guards queue_ and firstPassDone_.
    std::mutex lock_;
    std::condition_variable presentReported_;
    bool firstPassDone_ = false;
    std::deque<std::pair<libusb_device*, DeviceEvent>> queue_;
    // Only the delivery thread (and stop, after it ended) touches these.
    std::map<libusb_device*, std::string> paths_;
};

}  // namespace

core::Result<std::unique_ptr<DeviceMonitor>> makeUsbDeviceMonitor() {
    libusb_context* context = nullptr;
    if (const int rc = libusb_init(&context); rc != LIBUSB_SUCCESS) {
        return logg::logAndReturnError(LOGG_HERE, usbError(rc), "Failed to initialise libusb");
    }
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        // No monitor owns the context yet, so it is released here; once constructed, the monitor's
        // destructor does this.
        libusb_exit(context);
        return logg::logAndReturnError(LOGG_HERE, std::make_error_code(std::errc::not_supported),
                                       "USB hotplug notifications are not supported here");
    }
    return std::unique_ptr<DeviceMonitor>(std::make_unique<UsbDeviceMonitor>(context));
}

}  // namespace host::service
