#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "utils/usb/device_id/device_id.h"
#include "utils/usb/transport.h"

// Simulated USB bus: devices are plugged and unplugged at any moment, and the
// service opens and drives them through the same transport seam as real ones.
// Completions and plug events are delivered on the bus's own thread, as a real
// backend's event thread would.
namespace sim::usb {

class SimBus;

// What the device monitor receives from the simulated bus. The identifier's
// path has the form the system's paths take, so it parses like a real one.
struct PlugEvent {
    enum class Kind { Arrival, Removal };
    Kind kind = Kind::Arrival;
    ::usb::UsbDeviceId id;
};

// One simulated device. Its handlers run with the bus lock held, so a model
// keeps its state without a lock of its own and never calls back into the bus
// except through the protected helpers.
class SimDevice {
public:
    SimDevice(std::uint16_t vid, std::uint16_t pid, std::string serial, std::vector<::usb::InterfaceSetting> interfaces);
    virtual ~SimDevice() = default;
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    std::uint16_t vid() const noexcept { return vid_; }
    std::uint16_t pid() const noexcept { return pid_; }
    const std::string& serial() const noexcept { return serial_; }
    const std::vector<::usb::InterfaceSetting>& interfaces() const noexcept { return interfaces_; }

    // Replaces the serial-number string descriptor with raw bytes (a device
    // that answers with something malformed).
    void setSerialDescriptor(std::vector<std::uint8_t> raw);

    // The device descriptor followed by the configuration descriptor, as a
    // device node reads.
    std::vector<std::uint8_t> descriptorBytes() const;
    // The path has the form the system's device monitor gives: the port the
    // device sits on, its IDs and its serial, so that two devices without a
    // serial (boot ROMs) are told apart by their port.
    ::usb::UsbDeviceId id() const;

protected:
    friend class SimBus;
    friend class SimConnection;

    // Class requests to an interface. Default: the request is stalled.
    virtual core::Result<std::uint32_t> handleControl(const ::usb::ControlSetup& setup, std::uint8_t* data);
    // One bulk OUT transfer: the count taken or a failure. Default: stalled.
    virtual core::Result<std::uint32_t> handleBulkOut(std::uint8_t endpoint, std::span<const std::uint8_t> data);

    // Helpers for the models; the bus lock is held while handlers run.
    void leaveBus();
    void reenumerateAs(std::shared_ptr<SimDevice> next);
    // Completes the oldest pending IN transfer on the endpoint; false if none.
    bool sendIn(std::uint8_t endpoint, std::span<const std::uint8_t> data);

private:
    std::vector<std::uint8_t> deviceDescriptor() const;
    core::Result<std::uint32_t> standardControl(const ::usb::ControlSetup& setup, std::uint8_t* data);

    std::uint16_t vid_;
    std::uint16_t pid_;
    std::string serial_;
    std::string location_;
    std::vector<::usb::InterfaceSetting> interfaces_;
    std::optional<std::vector<std::uint8_t>> rawSerialDescriptor_;
    SimBus* bus_ = nullptr;
    bool present_ = false;
    std::vector<std::uint8_t> claimed_;
};

class SimBus final : public ::usb::Transport, public std::enable_shared_from_this<SimBus> {
public:
    SimBus();
    ~SimBus() override;
    SimBus(const SimBus&) = delete;
    SimBus& operator=(const SimBus&) = delete;

    // Keeps the bus alive as long as a connection to one of its devices is.
    static std::shared_ptr<SimBus> create() { return std::make_shared<SimBus>(); }

    void plug(std::shared_ptr<SimDevice> device);
    // Pending and later transfers of the device fail as gone.
    void unplug(const SimDevice& device);
    // Called on the bus thread for every arrival and removal, in order.
    void setObserver(std::function<void(const PlugEvent&)> observer);
    // setObserver, returning the devices present when the observer took
    // over: each device is either among them or reported as an arrival, never
    // both and never neither.
    std::vector<::usb::UsbDeviceId> watch(std::function<void(const PlugEvent&)> observer);
    std::vector<std::shared_ptr<SimDevice>> devices() const;
    // The identifiers of the devices present now, for the arrivals a service
    // delivers at start-up.
    std::vector<::usb::UsbDeviceId> presentDevices() const;
    // Completes the oldest pending IN transfer of the device on the endpoint
    // with the data; false when none is pending.
    bool sendIn(SimDevice& device, std::uint8_t endpoint, std::span<const std::uint8_t> data);
    // Waits until every completion and event queued so far has been delivered.
    void drain();

    core::Result<std::vector<::usb::DeviceRecord>> listDevices() override;
    core::Result<std::unique_ptr<::usb::DeviceConnection>> open(const ::usb::DeviceRecord& device) override;

private:
    friend class SimDevice;
    friend class SimConnection;

    struct PendingIn {
        const void* connection;
        std::uint64_t id;
        SimDevice* device;
        std::uint8_t endpoint;
        std::uint8_t* data;
        std::uint32_t length;
        ::usb::DeviceConnection::Completion done;
    };

    std::vector<::usb::UsbDeviceId> presentLocked() const;
    void plugLocked(std::shared_ptr<SimDevice> device);
    void unplugLocked(SimDevice& device);
    void post(std::function<void()> task);
    void postEvent(PlugEvent::Kind kind, const SimDevice& device);
    void run(std::stop_token stop);

    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::condition_variable idle_;
    std::vector<std::shared_ptr<SimDevice>> devices_;
    std::vector<std::uint64_t> keys_;
    std::uint64_t nextKey_ = 1;
    int nextPort_ = 1;
    std::vector<PendingIn> pendingIn_;
    std::deque<std::function<void()>> tasks_;
    bool running_ = false;
    std::shared_ptr<std::function<void(const PlugEvent&)>> observer_;
    std::jthread thread_;
};

// Connection made by SimBus::open; exposed for tests that want a device
// connection without discovery.
class SimConnection final : public ::usb::DeviceConnection {
public:
    SimConnection(std::shared_ptr<SimBus> bus, std::shared_ptr<SimDevice> device);
    ~SimConnection() override;

    core::Result<::usb::InterfaceSetting> interfaceSetting(std::uint8_t interfaceNumber) override;
    core::Result<> claimInterface(std::uint8_t interfaceNumber) override;
    core::Result<> selectAlternateSetting(std::uint8_t interfaceNumber, std::uint8_t alternateSetting) override;
    core::Result<std::uint32_t> control(const ::usb::ControlSetup& setup, std::uint8_t* data) override;
    core::Result<> submitBulk(std::uint64_t id, std::uint8_t endpoint, std::uint8_t* data, std::uint32_t length,
                              Completion done) override;
    void cancelBulk(std::uint64_t id) override;
    core::Result<core::UniqueFd> openDeviceHandle() override;

private:
    std::shared_ptr<SimBus> bus_;
    std::shared_ptr<SimDevice> device_;
    std::vector<std::uint8_t> claimed_;
};

// A descriptor of an anonymous in-memory file holding the bytes (linux/).
core::Result<core::UniqueFd> makeDescriptorFile(std::span<const std::uint8_t> bytes);

}  // namespace sim::usb
