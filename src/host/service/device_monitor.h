#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.h"
#include "host/service/module.h"

namespace host::service {

// The path a device monitor reports for a USB device: the bus location keeps
// two devices with one serial apart, and the rest is what usb::parseOsPath
// reads. The serial is outside input and may only hold letters, digits, '-'
// and '_'; anything else becomes '_'.
std::string makeDevicePath(std::string_view location, std::uint16_t vid, std::uint16_t pid, std::string_view serial);

// The path of an arrived USB device, or none for a device that is not one of
// the system's. readSerial opens the device, which may be slow: it is called
// for the system's devices only, and what it reads is sanitised at once.
std::optional<std::string> systemDevicePath(std::string_view location, std::uint16_t vid, std::uint16_t pid,
                                            const std::function<std::string()>& readSerial);

// Reports arrivals and removals of USB devices as device paths. One delivery
// thread first reports every device present as an arrival, then the changes,
// in order; a removal carries the path of its arrival. start returns once the
// devices present have been reported.
class DeviceMonitor {
public:
    using Callback = std::function<void(const std::string& path, DeviceEvent event)>;

    virtual ~DeviceMonitor() = default;
    virtual core::Result<> start(Callback callback) = 0;
    // Returns once the delivery thread has ended; no callback runs afterwards.
    virtual void stop() = 0;
};

// The libusb hotplug monitor.
core::Result<std::unique_ptr<DeviceMonitor>> makeUsbDeviceMonitor();

// A monitor driven by its owner: tests, and the simulated glasses.
class ScriptedDeviceMonitor final : public DeviceMonitor {
public:
    explicit ScriptedDeviceMonitor(std::vector<std::string> present = {});
    ~ScriptedDeviceMonitor() override;

    core::Result<> start(Callback callback) override;
    void stop() override;

    void plug(std::string path);
    void unplug(std::string path);
    // Waits until every event given so far has been delivered.
    void drain();

private:
    void run(Callback callback);

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::pair<std::string, DeviceEvent>> queue_;
    bool stopping_ = false;
    bool busy_ = false;
    std::size_t presentLeft_ = 0;
    std::thread thread_;
};

}  // namespace host::service
