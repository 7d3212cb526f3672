/*
 * Implements the USB transport on libusb: listing devices, opening them, and moving control and
 * bulk data. makeSystemTransport creates a Context, which owns the library context and its event
 * thread; the Transport shares it with each Connection it opens, so libusb is shut down only after
 * the last of them is gone. Control transfers block their caller for a bounded time. Bulk
 * transfers return at once and report later through finished, which libusb calls while handling
 * events and which runs the caller's Completion. A Connection must therefore outlive its submitted
 * transfers until their completions have been called.
 */
#include "utils/usb/linux/libusb_transport.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace usb::libusb {

// Errors without a case of their own, LIBUSB_ERROR_IO and LIBUSB_ERROR_OTHER among them, become
// io_error, so a failure never turns into an empty, successful code.
std::error_code errorToErrorCode(int error) noexcept {
    switch (error) {
    case LIBUSB_SUCCESS: return {};
    case LIBUSB_ERROR_INVALID_PARAM: return std::make_error_code(std::errc::invalid_argument);
    case LIBUSB_ERROR_ACCESS: return std::make_error_code(std::errc::permission_denied);
    case LIBUSB_ERROR_NO_DEVICE: return std::make_error_code(std::errc::no_such_device);
    case LIBUSB_ERROR_NOT_FOUND: return std::make_error_code(std::errc::no_such_file_or_directory);
    case LIBUSB_ERROR_BUSY: return std::make_error_code(std::errc::device_or_resource_busy);
    case LIBUSB_ERROR_TIMEOUT: return std::make_error_code(std::errc::timed_out);
    case LIBUSB_ERROR_OVERFLOW: return std::make_error_code(std::errc::value_too_large);
    case LIBUSB_ERROR_PIPE: return std::make_error_code(std::errc::broken_pipe);
    case LIBUSB_ERROR_INTERRUPTED: return std::make_error_code(std::errc::interrupted);
    case LIBUSB_ERROR_NO_MEM: return std::make_error_code(std::errc::not_enough_memory);
    case LIBUSB_ERROR_NOT_SUPPORTED: return std::make_error_code(std::errc::operation_not_supported);
    default: return std::make_error_code(std::errc::io_error);
    }
}

// Uses the same codes as errorToErrorCode for matching conditions, so a stall is broken_pipe
// whether a control call returned it or a bulk transfer completed with it.
std::error_code transferStatusToErrorCode(libusb_transfer_status status) noexcept {
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED: return {};
    case LIBUSB_TRANSFER_TIMED_OUT: return std::make_error_code(std::errc::timed_out);
    case LIBUSB_TRANSFER_CANCELLED: return std::make_error_code(std::errc::operation_canceled);
    case LIBUSB_TRANSFER_STALL: return std::make_error_code(std::errc::broken_pipe);
    case LIBUSB_TRANSFER_NO_DEVICE: return std::make_error_code(std::errc::no_such_device);
    case LIBUSB_TRANSFER_OVERFLOW: return std::make_error_code(std::errc::value_too_large);
    default: return std::make_error_code(std::errc::io_error);
    }
}

// Copies what it needs out of the descriptor, so the caller may free the configuration as soon as
// this returns. An interface without an alternate setting 0 contributes nothing.
std::vector<InterfaceSetting> interfacesFromConfig(const libusb_config_descriptor& config) {
    std::vector<InterfaceSetting> interfaces;
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        const auto& interface = config.interface[i];
        for (int a = 0; a < interface.num_altsetting; ++a) {
            const auto& alt = interface.altsetting[a];
            if (alt.bAlternateSetting != 0) continue;
            InterfaceSetting setting{alt.bInterfaceNumber, alt.bInterfaceClass, alt.bInterfaceSubClass,
                                     alt.bInterfaceProtocol, {}};
            for (int e = 0; e < alt.bNumEndpoints; ++e) {
                const auto& endpoint = alt.endpoint[e];
                // The low two bits of bmAttributes hold the transfer type; the higher bits carry
                // isochronous details and are masked off, so 0x0D gives 1. The cast relies on
                // EndpointType using the USB numbering.
                setting.endpoints.push_back({endpoint.bEndpointAddress,
                                             static_cast<EndpointType>(endpoint.bmAttributes & 0x03),
                                             endpoint.wMaxPacketSize, endpoint.bInterval});
            }
            interfaces.push_back(std::move(setting));
        }
    }
    return interfaces;
}

core::Result<std::uint32_t> controlTransfer(const ControlSetup& setup, std::uint8_t* data,
                                            const ControlTransferFn& transfer) {
    // libusb takes the time-out as a count of milliseconds, the unit of the constant, and treats 0
    // as no limit, so the constant must stay above zero.
    const int rc = transfer(setup.requestType, setup.request, setup.value, setup.index, data, setup.length,
                            static_cast<unsigned int>(kControlTransferTimeout.count()));
    // A negative result is a libusb error. Zero or more is the number of bytes moved, which may be
    // less than setup.length and still counts as success.
    if (rc < 0) return errorToErrorCode(rc);
    return static_cast<std::uint32_t>(rc);
}

// Both numbers are padded to three digits as the device nodes are named: bus 1, address 4 gives
// 001/004. listDevices reports this path and openDeviceHandle opens it.
std::string usbfsPath(std::uint8_t bus, std::uint8_t address) {
    return fmt::format("/dev/bus/usb/{:03d}/{:03d}", bus, address);
}

namespace {

// Bus in the upper bits, address in the low eight: bus 1, address 4 gives 0x104. The key names a
// device only for as long as it stays attached under that address.
std::uint64_t keyOf(libusb_device* device) {
    return static_cast<std::uint64_t>(libusb_get_bus_number(device)) << 8 | libusb_get_device_address(device);
}

// The library context and the thread that runs its event loop, on which every
// bulk completion arrives.
class Context {
public:
    static core::Result<std::shared_ptr<Context>> create() {
        libusb_context* context = nullptr;
        if (int rc = libusb_init(&context); rc != LIBUSB_SUCCESS) return errorToErrorCode(rc);
        // From here the Context owns the library context and calls libusb_exit on it.
        return std::make_shared<Context>(context);
    }
    // The thread is started in the body, after all members are constructed, because its loop reads
    // stopping_ at once.
    explicit Context(libusb_context* context) : context_(context) {
        events_ = std::jthread([this] {
            while (!stopping_.load()) libusb_handle_events_completed(context_, nullptr);
        });
    }
    // The flag is set before the wake-up; the other way round the loop could see it still false
    // and go back to waiting. libusb_exit comes after the join because the thread uses the context
    // until then. The last reference must not be dropped on the event thread itself, which cannot
    // join itself.
    ~Context() {
        stopping_.store(true);
        libusb_interrupt_event_handler(context_);
        events_.join();
        libusb_exit(context_);
    }
    libusb_context* get() const noexcept { return context_; }

private:
    libusb_context* context_;
    std::atomic<bool> stopping_{false};
    std::jthread events_;
};

// Owns an open device handle, the interfaces claimed on it and the record of its running bulk
// transfers.
class Connection final : public DeviceConnection {
public:
    Connection(std::shared_ptr<Context> context, libusb_device_handle* handle)
        : context_(std::move(context)), handle_(handle) {
        auto* device = libusb_get_device(handle_);
        bus_ = libusb_get_bus_number(device);
        address_ = libusb_get_device_address(device);
    }
    // Interfaces are released while the handle is still open, which also lets libusb give them
    // back to a detached kernel driver. context_ is destroyed only after this body, so the library
    // is still running when the handle is closed.
    ~Connection() override {
        for (auto number : claimed_) libusb_release_interface(handle_, number);
        libusb_close(handle_);
    }

    // Reads the active configuration anew on each call. An unknown interface number and a device
    // without an active configuration both end as no_such_file_or_directory.
    core::Result<InterfaceSetting> interfaceSetting(std::uint8_t interfaceNumber) override {
        libusb_config_descriptor* config = nullptr;
        if (int rc = libusb_get_active_config_descriptor(libusb_get_device(handle_), &config); rc != LIBUSB_SUCCESS)
            return errorToErrorCode(rc);
        auto interfaces = interfacesFromConfig(*config);
        libusb_free_config_descriptor(config);
        for (auto& i : interfaces)
            if (i.interfaceNumber == interfaceNumber) return std::move(i);
        return std::errc::no_such_file_or_directory;
    }

    core::Result<> claimInterface(std::uint8_t interfaceNumber) override {
        // The kernel's own driver, if any, gives the interface up while we hold it.
        (void)libusb_set_auto_detach_kernel_driver(handle_, 1);
        if (int rc = libusb_claim_interface(handle_, interfaceNumber); rc != LIBUSB_SUCCESS)
            return errorToErrorCode(rc);
        // Recorded only after a successful claim, so the destructor releases nothing that was not
        // taken.
        claimed_.push_back(interfaceNumber);
        return {};
    }

    // libusb requires the interface to be claimed first. interfaceSetting keeps describing
    // alternate setting 0 whatever is selected here.
    core::Result<> selectAlternateSetting(std::uint8_t interfaceNumber, std::uint8_t alternateSetting) override {
        if (int rc = libusb_set_interface_alt_setting(handle_, interfaceNumber, alternateSetting); rc != LIBUSB_SUCCESS)
            return errorToErrorCode(rc);
        return {};
    }

    // Binds the handle and leaves time-out and error handling to controlTransfer. It blocks, and
    // libusb does not allow its synchronous calls from a transfer callback, so a Completion must
    // not call it.
    core::Result<std::uint32_t> control(const ControlSetup& setup, std::uint8_t* data) override {
        return controlTransfer(setup, data,
                               [this](std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                      unsigned char* bytes, std::uint16_t length, unsigned int timeout) {
                                   return libusb_control_transfer(handle_, type, request, value, index, bytes, length,
                                                                  timeout);
                               });
    }

    // The data buffer must stay valid until done is called, and id must be unique among running
    // transfers, since it is the key for cancelling. When this returns an error, done is never
    // called.
    core::Result<> submitBulk(std::uint64_t id, std::uint8_t endpoint, std::uint8_t* data, std::uint32_t length,
                              Completion done) override {
        libusb_transfer* transfer = libusb_alloc_transfer(0);
        if (!transfer) return std::errc::not_enough_memory;
        auto* pending = new Pending{this, id, std::move(done)};
        // The final 0 means no time-out: the transfer runs until it completes, fails or is
        // cancelled.
        libusb_fill_bulk_transfer(transfer, handle_, endpoint, data, static_cast<int>(length), &Connection::finished,
                                  pending, 0);
        // Taken before submitting because the transfer may complete on another thread before the
        // entry is stored. finished then waits for this lock; without it the erase could come
        // first and leave a pointer to a freed transfer in inFlight_.
        std::lock_guard lock(mutex_);
        if (int rc = libusb_submit_transfer(transfer); rc != LIBUSB_SUCCESS) {
            // A transfer that was not submitted gets no callback, so both allocations are freed
            // here.
            delete pending;
            libusb_free_transfer(transfer);
            return errorToErrorCode(rc);
        }
        inFlight_[id] = transfer;
        return {};
    }

    // Only requests the cancellation; done still runs later, with operation_canceled or with the
    // real result if the transfer ended first. An id that is unknown or already finished is
    // ignored.
    void cancelBulk(std::uint64_t id) override {
        std::lock_guard lock(mutex_);
        // Held under the lock: the completion frees the transfer only after
        // removing it here.
        if (auto it = inFlight_.find(id); it != inFlight_.end()) (void)libusb_cancel_transfer(it->second);
    }

    // Opens a descriptor of its own, separate from handle_, and the caller owns it.
    core::Result<core::UniqueFd> openDeviceHandle() override {
        const auto path = usbfsPath(bus_, address_);
        core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        if (!fd) {
            // An unplugged device can show up as a missing node or as a node without a device;
            // both are reported as no_such_device. Other errors keep their errno value.
            if (errno == ENODEV || errno == ENOENT) return std::errc::no_such_device;
            return std::error_code(errno, std::system_category());
        }
        return fd;
    }

private:
    // Travels through libusb as the transfer's user_data. It is freed by finished, or by
    // submitBulk when submitting fails.
    struct Pending {
        Connection* connection;
        std::uint64_t id;
        Completion done;
    };

    // Status and length are read before the transfer is freed, and the map entry goes first so
    // that cancelBulk cannot find a freed transfer. The callback is moved out and called last,
    // without the lock, because it may call submitBulk, which takes the same mutex, or destroy the
    // connection.
    static void LIBUSB_CALL finished(libusb_transfer* transfer) {
        auto* pending = static_cast<Pending*>(transfer->user_data);
        const auto result = transferStatusToErrorCode(transfer->status);
        const auto bytes = static_cast<std::uint32_t>(transfer->actual_length);
        {
            std::lock_guard lock(pending->connection->mutex_);
            pending->connection->inFlight_.erase(pending->id);
        }
        libusb_free_transfer(transfer);
        auto done = std::move(pending->done);
        delete pending;
        // From here on the owner may close the connection.
        done(result, bytes);
    }

    std::shared_ptr<Context> context_;
    libusb_device_handle* handle_;
    std::uint8_t bus_ = 0;
    std::uint8_t address_ = 0;
    std::vector<std::uint8_t> claimed_;
    // Guards inFlight_, which callers and the completion callback change from different threads.
    std::mutex mutex_;
    std::map<std::uint64_t, libusb_transfer*> inFlight_;
};

class Transport final : public usb::Transport {
public:
    explicit Transport(std::shared_ptr<Context> context) : context_(std::move(context)) {}

    // Returns a snapshot of copies. A device whose descriptor cannot be read is left out; one
    // without a readable active configuration is still listed, with no interfaces.
    core::Result<std::vector<DeviceRecord>> listDevices() override {
        libusb_device** list = nullptr;
        const auto count = libusb_get_device_list(context_->get(), &list);
        if (count < 0) return errorToErrorCode(static_cast<int>(count));
        std::vector<DeviceRecord> records;
        for (ssize_t i = 0; i < count; ++i) {
            libusb_device_descriptor descriptor{};
            if (libusb_get_device_descriptor(list[i], &descriptor) != LIBUSB_SUCCESS) continue;
            DeviceRecord record{descriptor.idVendor, descriptor.idProduct, {},
                                usbfsPath(libusb_get_bus_number(list[i]), libusb_get_device_address(list[i])),
                                keyOf(list[i])};
            libusb_config_descriptor* config = nullptr;
            if (libusb_get_active_config_descriptor(list[i], &config) == LIBUSB_SUCCESS) {
                record.interfaces = interfacesFromConfig(*config);
                libusb_free_config_descriptor(config);
            }
            records.push_back(std::move(record));
        }
        // The 1 also drops the list's reference on each device, which is fine because the records
        // keep no device pointers.
        libusb_free_device_list(list, 1);
        return records;
    }

    // Searches a fresh device list for the record's key, since records hold no reference to a
    // device.
    core::Result<std::unique_ptr<DeviceConnection>> open(const DeviceRecord& record) override {
        libusb_device** list = nullptr;
        const auto count = libusb_get_device_list(context_->get(), &list);
        if (count < 0) return errorToErrorCode(static_cast<int>(count));
        libusb_device_handle* handle = nullptr;
        // Stays in place when no device has the key, so one unplugged since it was listed yields
        // no_such_device.
        int rc = LIBUSB_ERROR_NO_DEVICE;
        for (ssize_t i = 0; i < count; ++i) {
            if (keyOf(list[i]) != record.key) continue;
            rc = libusb_open(list[i], &handle);
            break;
        }
        // The list can go before the handle is used: libusb_open took its own reference to the
        // device.
        libusb_free_device_list(list, 1);
        if (rc != LIBUSB_SUCCESS) return errorToErrorCode(rc);
        return std::unique_ptr<DeviceConnection>(std::make_unique<Connection>(context_, handle));
    }

private:
    std::shared_ptr<Context> context_;
};

}  // namespace
}  // namespace usb::libusb

namespace usb {

// Each call starts a separate library context with its own event thread. Here the plain name
// Transport is the interface, while libusb::Transport is the class above that implements it.
core::Result<std::shared_ptr<Transport>> makeSystemTransport() {
    auto context = libusb::Context::create();
    if (!context) return context.error();
    return std::shared_ptr<Transport>(std::make_shared<libusb::Transport>(std::move(*context)));
}

}  // namespace usb
