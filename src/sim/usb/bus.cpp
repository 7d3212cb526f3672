/*
 * Simulates a USB bus in memory: devices are plugged in, listed and opened, and a connection's
 * transfers reach the device models. Control requests and OUT data are handled at once on the
 * caller's thread, while IN receives wait in pendingIn_ until a device sends, they are canceled,
 * the connection closes or the device leaves. Completions and plug events share one queue, which a
 * worker thread runs in order and without the bus lock, so they may call back into the bus.
 * Methods ending in Locked, and post, expect the caller to hold that lock.
 */
#include "sim/usb/bus.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace sim::usb {

using ::usb::ControlSetup;

SimDevice::SimDevice(std::uint16_t vid, std::uint16_t pid, std::string serial,
                     std::vector<::usb::InterfaceSetting> interfaces)
    : vid_(vid), pid_(pid), serial_(std::move(serial)), interfaces_(std::move(interfaces)) {}

void SimDevice::setSerialDescriptor(std::vector<std::uint8_t> raw) { rawSerialDescriptor_ = std::move(raw); }

// Ids go out low byte first: 0x1234 becomes 0x34, 0x12. The serial number index 3 is the one
// standardControl answers, so the two must change together.
std::vector<std::uint8_t> SimDevice::deviceDescriptor() const {
    return {18,   ::usb::kDescriptorTypeDevice,
            0x00, 0x02,  // USB 2.0
            0,    0,
            0,    64,
            static_cast<std::uint8_t>(vid_), static_cast<std::uint8_t>(vid_ >> 8),
            static_cast<std::uint8_t>(pid_), static_cast<std::uint8_t>(pid_ >> 8),
            0x00, 0x01,  // device release 1.0
            1,    2,
            3,  // iSerialNumber
            1};
}

// The device descriptor, then one configuration with its interface and endpoint descriptors in
// line. Attribute 0x80 means bus-powered, and 250 is 500 mA in units of 2 mA.
std::vector<std::uint8_t> SimDevice::descriptorBytes() const {
    auto bytes = deviceDescriptor();
    std::vector<std::uint8_t> config{9, 2, 0, 0, static_cast<std::uint8_t>(interfaces_.size()), 1, 0, 0x80, 250};
    for (const auto& i : interfaces_) {
        config.insert(config.end(), {9, 4, i.interfaceNumber, 0, static_cast<std::uint8_t>(i.endpoints.size()),
                                     i.interfaceClass, i.interfaceSubClass, i.interfaceProtocol, 0});
        for (const auto& e : i.endpoints)
            config.insert(config.end(), {7, 5, e.address, static_cast<std::uint8_t>(e.type),
                                         static_cast<std::uint8_t>(e.maxPacketSize),
                                         static_cast<std::uint8_t>(e.maxPacketSize >> 8), e.interval});
    }
    // The total length covers everything in the configuration, so it is known only now. Two
    // interfaces with two endpoints each give 9 + 2 * (9 + 2 * 7) = 55 bytes.
    config[2] = static_cast<std::uint8_t>(config.size());
    config[3] = static_cast<std::uint8_t>(config.size() >> 8);
    bytes.insert(bytes.end(), config.begin(), config.end());
    return bytes;
}

::usb::UsbDeviceId SimDevice::id() const {
    ::usb::UsbDeviceId id{vid_, pid_, serial_,
                          fmt::format("USB-{}#VID_{:04X}&PID_{:04X}#{}#", location_, vid_, pid_, serial_),
                          ::usb::DeviceKind::Unknown};
    id.kind = ::usb::deviceKind(id);
    return id;
}

core::Result<std::uint32_t> SimDevice::handleControl(const ControlSetup&, std::uint8_t*) {
    return std::errc::broken_pipe;
}

core::Result<std::uint32_t> SimDevice::handleBulkOut(std::uint8_t, std::span<const std::uint8_t>) {
    return std::errc::broken_pipe;
}

// wValue holds the descriptor type in its high byte and the index in the low one, so 0x0303 asks
// for the serial string. The reply is cut to wLength, so a host may read just the first bytes to
// learn the full length.
core::Result<std::uint32_t> SimDevice::standardControl(const ControlSetup& setup, std::uint8_t* data) {
    if (setup.request != ::usb::kRequestGetDescriptor) return std::errc::broken_pipe;
    const auto type = static_cast<std::uint8_t>(setup.value >> 8);
    const auto index = static_cast<std::uint8_t>(setup.value);
    std::vector<std::uint8_t> descriptor;
    if (type == ::usb::kDescriptorTypeDevice) {
        descriptor = deviceDescriptor();
    } else if (type == ::usb::kDescriptorTypeString && index == 0) {
        descriptor = {4, ::usb::kDescriptorTypeString, 0x09, 0x04};
    } else if (type == ::usb::kDescriptorTypeString && index == 3) {
        // A raw descriptor goes out as given, header included. A built one has the length 2 + 2 *
        // n: 4 characters give 10, and at most 126 characters fit the length byte.
        if (rawSerialDescriptor_) {
            descriptor = *rawSerialDescriptor_;
        } else {
            // Serials of simulated devices are ASCII: one UTF-16 unit per byte.
            descriptor = {static_cast<std::uint8_t>(2 + 2 * serial_.size()), ::usb::kDescriptorTypeString};
            for (char c : serial_) descriptor.insert(descriptor.end(), {static_cast<std::uint8_t>(c), 0});
        }
    } else {
        return std::errc::broken_pipe;
    }
    const auto n = std::min<std::size_t>(setup.length, descriptor.size());
    if (n) std::memcpy(data, descriptor.data(), n);
    return static_cast<std::uint32_t>(n);
}

// For use inside a handler, where the bus lock is already held and SimBus::unplug would deadlock.
// bus_ stays set after leaving, so present_ is what prevents a second removal.
void SimDevice::leaveBus() {
    if (bus_ && present_) bus_->unplugLocked(*this);
}

// The swap happens under one hold of the bus lock, so no listing sees the port empty. In a control
// request the calling connection still holds this device, which keeps location_ readable after
// leaveBus drops the bus's reference.
void SimDevice::reenumerateAs(std::shared_ptr<SimDevice> next) {
    auto* bus = bus_;
    if (!bus) return;
    leaveBus();
    // The same device on the same port.
    next->location_ = location_;
    bus->plugLocked(std::move(next));
}

// Completes the oldest waiting receive for this device and endpoint; false means there was none
// and the data was not taken. Bytes beyond the receive's length are lost: 600 bytes sent into a
// 512-byte receive deliver 512.
bool SimDevice::sendIn(std::uint8_t endpoint, std::span<const std::uint8_t> data) {
    if (!bus_) return false;
    auto& pending = bus_->pendingIn_;
    auto it = std::find_if(pending.begin(), pending.end(),
                           [&](const SimBus::PendingIn& p) { return p.device == this && p.endpoint == endpoint; });
    if (it == pending.end()) return false;
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(it->length, data.size()));
    if (n) std::memcpy(it->data, data.data(), n);
    bus_->post([done = std::move(it->done), n] { done({}, n); });
    pending.erase(it);
    return true;
}

SimBus::SimBus() : thread_([this](std::stop_token stop) { run(stop); }) {}

// Queued callbacks finish before the worker is told to stop. This must not run on the worker
// itself, where drain would wait for the task it is called from.
SimBus::~SimBus() {
    drain();
    thread_.request_stop();
    thread_.join();
}

void SimBus::run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, stop, [&] { return !tasks_.empty(); });
        // The wait ends with an empty queue only on a stop request, so tasks still queued by then
        // run first.
        if (tasks_.empty()) return;
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        running_ = true;
        lock.unlock();
        task();
        // Destroys the captures while the lock is free, since a connection released with them
        // locks the bus in its destructor. running_ is still true, so drain waits for this as
        // well.
        task = nullptr;
        lock.lock();
        running_ = false;
        if (tasks_.empty()) idle_.notify_all();
    }
}

void SimBus::post(std::function<void()> task) {
    tasks_.push_back(std::move(task));
    wake_.notify_one();
}

// The event keeps the id as it is now and shares ownership of the observer. A replaced observer
// can therefore still receive events queued earlier; drain waits them out.
void SimBus::postEvent(PlugEvent::Kind kind, const SimDevice& device) {
    auto observer = observer_;
    if (!observer) return;
    post([observer, event = PlugEvent{kind, device.id()}] { (*observer)(event); });
}

void SimBus::drain() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return tasks_.empty() && !running_; });
}

bool SimBus::sendIn(SimDevice& device, std::uint8_t endpoint, std::span<const std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    return device.sendIn(endpoint, data);
}

void SimBus::setObserver(std::function<void(const PlugEvent&)> observer) { (void)watch(std::move(observer)); }

// Setting the observer and taking the list under one lock leaves no gap: a device is either in the
// returned list or announced by a later Arrival.
std::vector<::usb::UsbDeviceId> SimBus::watch(std::function<void(const PlugEvent&)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = observer ? std::make_shared<std::function<void(const PlugEvent&)>>(std::move(observer)) : nullptr;
    return presentLocked();
}

void SimBus::plug(std::shared_ptr<SimDevice> device) {
    std::lock_guard lock(mutex_);
    plugLocked(std::move(device));
}

void SimBus::unplug(const SimDevice& device) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(devices_.begin(), devices_.end(), [&](const auto& d) { return d.get() == &device; });
    if (it != devices_.end()) unplugLocked(**it);
}

// The location is set before the event is built, because id() includes it. A device plugged in
// again keeps its port but gets a new key; keys_ and devices_ share indexes and must change
// together.
void SimBus::plugLocked(std::shared_ptr<SimDevice> device) {
    if (device->location_.empty()) device->location_ = "1-" + std::to_string(nextPort_++);
    device->bus_ = this;
    device->present_ = true;
    postEvent(PlugEvent::Kind::Arrival, *device);
    keys_.push_back(nextKey_++);
    devices_.push_back(std::move(device));
}

// Waiting receives fail first and the Removal event is queued behind them. The list entry goes
// last, because erasing it may drop the last reference to the device.
void SimBus::unplugLocked(SimDevice& device) {
    device.present_ = false;
    for (auto it = pendingIn_.begin(); it != pendingIn_.end();) {
        if (it->device == &device) {
            post([done = std::move(it->done)] { done(std::make_error_code(std::errc::no_such_device), 0); });
            it = pendingIn_.erase(it);
        } else {
            ++it;
        }
    }
    postEvent(PlugEvent::Kind::Removal, device);
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        if (devices_[i].get() == &device) {
            devices_.erase(devices_.begin() + static_cast<std::ptrdiff_t>(i));
            keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
}

std::vector<std::shared_ptr<SimDevice>> SimBus::devices() const {
    std::lock_guard lock(mutex_);
    return devices_;
}

std::vector<::usb::UsbDeviceId> SimBus::presentDevices() const {
    std::lock_guard lock(mutex_);
    return presentLocked();
}

std::vector<::usb::UsbDeviceId> SimBus::presentLocked() const {
    std::vector<::usb::UsbDeviceId> ids;
    for (const auto& d : devices_) ids.push_back(d->id());
    return ids;
}

core::Result<std::vector<::usb::DeviceRecord>> SimBus::listDevices() {
    std::lock_guard lock(mutex_);
    std::vector<::usb::DeviceRecord> records;
    for (std::size_t i = 0; i < devices_.size(); ++i)
        records.push_back({devices_[i]->vid(), devices_[i]->pid(), devices_[i]->interfaces(),
                           "sim:" + std::to_string(keys_[i]), keys_[i]});
    return records;
}

// Finds the device by its plug-in key, so a record from before a replug gives no_such_device. The
// bus must be owned by a shared_ptr, or weak_from_this is empty and open fails.
core::Result<std::unique_ptr<::usb::DeviceConnection>> SimBus::open(const ::usb::DeviceRecord& record) {
    std::shared_ptr<SimDevice> device;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find(keys_.begin(), keys_.end(), record.key);
        if (it == keys_.end()) return std::errc::no_such_device;
        device = devices_[static_cast<std::size_t>(it - keys_.begin())];
    }
    // The bus outlives every connection: the connection holds it.
    auto self = weak_from_this().lock();
    if (!self) return std::errc::invalid_argument;
    return std::unique_ptr<::usb::DeviceConnection>(std::make_unique<SimConnection>(std::move(self), std::move(device)));
}

SimConnection::SimConnection(std::shared_ptr<SimBus> bus, std::shared_ptr<SimDevice> device)
    : bus_(std::move(bus)), device_(std::move(device)) {}

// Cancels only this connection's receives and gives back only its own claims. The completions are
// queued, so they can run after the connection is gone.
SimConnection::~SimConnection() {
    std::lock_guard lock(bus_->mutex_);
    auto& pending = bus_->pendingIn_;
    for (auto it = pending.begin(); it != pending.end();) {
        if (it->connection == this) {
            bus_->post([done = std::move(it->done)] { done(std::make_error_code(std::errc::operation_canceled), 0); });
            it = pending.erase(it);
        } else {
            ++it;
        }
    }
    for (auto number : claimed_) std::erase(device_->claimed_, number);
}

core::Result<::usb::InterfaceSetting> SimConnection::interfaceSetting(std::uint8_t interfaceNumber) {
    std::lock_guard lock(bus_->mutex_);
    if (!device_->present_) return std::errc::no_such_device;
    for (const auto& i : device_->interfaces())
        if (i.interfaceNumber == interfaceNumber) return i;
    return std::errc::no_such_file_or_directory;
}

// The device's list is shared by its connections, so a second claim is refused even from the
// connection that made the first.
core::Result<> SimConnection::claimInterface(std::uint8_t interfaceNumber) {
    std::lock_guard lock(bus_->mutex_);
    if (!device_->present_) return std::errc::no_such_device;
    auto& claimed = device_->claimed_;
    if (std::find(claimed.begin(), claimed.end(), interfaceNumber) != claimed.end())
        return std::errc::device_or_resource_busy;
    claimed.push_back(interfaceNumber);
    claimed_.push_back(interfaceNumber);
    return {};
}

core::Result<> SimConnection::selectAlternateSetting(std::uint8_t, std::uint8_t alternateSetting) {
    std::lock_guard lock(bus_->mutex_);
    if (!device_->present_) return std::errc::no_such_device;
    if (alternateSetting != 0) return std::errc::broken_pipe;
    return {};
}

core::Result<std::uint32_t> SimConnection::control(const ::usb::ControlSetup& setup, std::uint8_t* data) {
    std::lock_guard lock(bus_->mutex_);
    if (!device_->present_) return std::errc::no_such_device;
    // Bits 5 and 6 give the request's type: 0x80 & 0x60 is 0, a standard request, while 0xA1 &
    // 0x60 is 0x20 and goes to the model. The model runs under the bus lock and must not call
    // SimBus methods that take it.
    if ((setup.requestType & 0x60) == 0) return device_->standardControl(setup, data);
    return device_->handleControl(setup, data);
}

// An error returned here means done will not be called. A stalled OUT transfer still returns
// success and passes its error to done. The buffer of an IN receive must stay valid until done
// runs, as sendIn writes to it directly.
core::Result<> SimConnection::submitBulk(std::uint64_t id, std::uint8_t endpoint, std::uint8_t* data,
                                         std::uint32_t length, Completion done) {
    std::lock_guard lock(bus_->mutex_);
    if (!device_->present_) return std::errc::no_such_device;
    if (endpoint & 0x80) {
        bus_->pendingIn_.push_back({this, id, device_.get(), endpoint, data, length, std::move(done)});
        return {};
    }
    auto taken = device_->handleBulkOut(endpoint, std::span<const std::uint8_t>(data, length));
    // The model decides the outcome, also when it left the bus while taking the data.
    const std::error_code result = taken ? std::error_code() : taken.error();
    const std::uint32_t bytes = taken ? *taken : 0;
    bus_->post([done = std::move(done), result, bytes] { done(result, bytes); });
    return {};
}

// A receive that has already completed is no longer in the list, so canceling it does nothing and
// done is not queued twice.
void SimConnection::cancelBulk(std::uint64_t id) {
    std::lock_guard lock(bus_->mutex_);
    auto& pending = bus_->pendingIn_;
    auto it = std::find_if(pending.begin(), pending.end(),
                           [&](const SimBus::PendingIn& p) { return p.connection == this && p.id == id; });
    if (it == pending.end()) return;
    bus_->post([done = std::move(it->done)] { done(std::make_error_code(std::errc::operation_canceled), 0); });
    pending.erase(it);
}

core::Result<core::UniqueFd> SimConnection::openDeviceHandle() {
    std::vector<std::uint8_t> bytes;
    {
        std::lock_guard lock(bus_->mutex_);
        if (!device_->present_) return std::errc::no_such_device;
        // The bytes are collected under the lock; the file is made after it is released.
        bytes = device_->descriptorBytes();
    }
    return makeDescriptorFile(bytes);
}

}  // namespace sim::usb
