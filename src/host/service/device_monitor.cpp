/*
 * Builds the device paths under which USB devices are reported, and plays scripted arrivals and
 * removals to a callback. Devices given to the constructor are queued first, and plug and unplug
 * append behind them. One thread started by start takes events off the front, so order is kept.
 * All state shared with that thread is guarded by lock_, and one condition variable serves every
 * wait.
 */
#include "host/service/device_monitor.h"

#include <fmt/format.h>

#include "utils/usb/device_id/device_id.h"
#include "utils/usb/serial.h"

namespace host::service {

std::string makeDevicePath(std::string_view location, std::uint16_t vid, std::uint16_t pid, std::string_view serial) {
    return fmt::format("USB-{}#VID_{:04X}&PID_{:04X}#{}#", location, vid, pid, usb::sanitizeSerial(serial));
}

std::optional<std::string> systemDevicePath(std::string_view location, std::uint16_t vid, std::uint16_t pid,
                                            const std::function<std::string()>& readSerial) {
    if (usb::deviceKind(usb::UsbDeviceId{vid, pid, {}, {}, usb::DeviceKind::Unknown}) == usb::DeviceKind::Unknown) {
        return std::nullopt;
    }
    return makeDevicePath(location, vid, pid, usb::sanitizeSerial(readSerial()));
}

ScriptedDeviceMonitor::ScriptedDeviceMonitor(std::vector<std::string> present) : presentLeft_(present.size()) {
    for (auto& p : present) queue_.emplace_back(std::move(p), DeviceEvent::Arrival);
}

ScriptedDeviceMonitor::~ScriptedDeviceMonitor() { stop(); }

core::Result<> ScriptedDeviceMonitor::start(Callback callback) {
    std::unique_lock guard(lock_);
    if (thread_.joinable()) return std::make_error_code(std::errc::device_or_resource_busy);
    stopping_ = false;
    thread_ = std::thread([this, cb = std::move(callback)] { run(cb); });
    // The thread needs lock_, which this wait releases. The queue is first in, first out, so the
    // first deliveries are the present devices: with two, presentLeft_ goes 2, 1, 0 and start
    // returns.
    wake_.wait(guard, [&] { return presentLeft_ == 0 || stopping_; });
    return {};
}

void ScriptedDeviceMonitor::stop() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ScriptedDeviceMonitor::plug(std::string path) {
    {
        std::lock_guard guard(lock_);
        queue_.emplace_back(std::move(path), DeviceEvent::Arrival);
    }
    wake_.notify_all();
}

void ScriptedDeviceMonitor::unplug(std::string path) {
    {
        std::lock_guard guard(lock_);
        queue_.emplace_back(std::move(path), DeviceEvent::Removal);
    }
    wake_.notify_all();
}

void ScriptedDeviceMonitor::drain() {
    std::unique_lock guard(lock_);
    // busy_ covers the event already popped whose callback still runs; an empty queue alone would
    // end the wait too early.
    wake_.wait(guard, [&] { return (queue_.empty() && !busy_) || stopping_; });
}

void ScriptedDeviceMonitor::run(Callback callback) {
    std::unique_lock guard(lock_);
    while (true) {
        wake_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) break;
        auto [path, event] = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        // The callback runs unlocked, so it may itself call plug or unplug.
        guard.unlock();
        callback(path, event);
        guard.lock();
        busy_ = false;
        if (presentLeft_ > 0) --presentLeft_;
        wake_.notify_all();
    }
}

}  // namespace host::service
