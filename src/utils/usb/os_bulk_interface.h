#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "core/result.h"
#include "core/linux/unique_fd.h"
#include "utils/usb/transport.h"

namespace usb {

namespace detail {
struct TransferHub;

// A token's hub, read and replaced by several threads under a lock of its own.
// (libstdc++'s std::atomic<std::shared_ptr> locks with a bit of the pointer
// itself, which ThreadSanitizer cannot see, so its checks would report races.)
class HubSlot {
public:
    std::shared_ptr<TransferHub> load() const {
        std::lock_guard lock(mutex_);
        return hub_;
    }
    void store(std::shared_ptr<TransferHub> hub) {
        {
            std::lock_guard lock(mutex_);
            hub_.swap(hub);
        }
        // The previous hub, if this was its last owner, goes outside the lock.
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<TransferHub> hub_;
};
}  // namespace detail

// The caller-owned record of one bulk transfer. The token and the transfer's
// buffer must stay alive and untouched while the transfer is pending; a token
// destroyed while pending cancels its transfer and waits for it to end, so that
// the backend never writes into a dead token.
class TransferToken {
public:
    TransferToken() = default;
    ~TransferToken();
    TransferToken(const TransferToken&) = delete;
    TransferToken& operator=(const TransferToken&) = delete;

    // 0: no transfer pending (the last one has ended); nonzero: pending.
    std::uint8_t state() const noexcept { return state_.load(std::memory_order_acquire); }
    // The count the last ended transfer moved.
    std::uint32_t bytesTransferred() const noexcept { return bytes_.load(std::memory_order_acquire); }

private:
    friend class OsBulkInterface;
    friend struct detail::TransferHub;

    std::atomic<std::uint8_t> state_{0};
    std::atomic<std::uint32_t> bytes_{0};
    // The rest is guarded by the mutex of the hub it was last started on.
    std::error_code result_{};
    std::uint64_t transferId_ = 0;
    bool submitted_ = false;
    bool cancelRequested_ = false;
    // The hub of the record it was last started on. Guarded because cancel may
    // come from another thread while the owner starts the token's first transfer.
    detail::HubSlot hub_;
};

// One opened interface of a USB device: the device connection, the interface's
// bulk pipes of alternate setting 0 and the device's serial number. Bulk
// transfers start asynchronously on caller-owned tokens; control transfers are
// class requests to the interface and block. The record takes no lock of its
// own beyond the one that guards the tokens' state, so one record serves the
// bulk-read thread, the clock thread and request threads at once.
class OsBulkInterface {
public:
    // A closed record: holds nothing.
    OsBulkInterface() = default;
    // serial is the sanitised serial (see sanitizeSerial), displaySerial as read.
    OsBulkInterface(std::unique_ptr<DeviceConnection> device, std::uint32_t interfaceNumber,
                    std::optional<std::uint8_t> inPipe, std::optional<std::uint8_t> outPipe, std::string serial,
                    std::string displaySerial);
    ~OsBulkInterface();
    OsBulkInterface(OsBulkInterface&& other) noexcept;
    OsBulkInterface& operator=(OsBulkInterface&& other) noexcept;
    OsBulkInterface(const OsBulkInterface&) = delete;
    OsBulkInterface& operator=(const OsBulkInterface&) = delete;

    // Bulk IN of at most length bytes on the IN pipe.
    core::Result<> read(TransferToken& token, std::uint8_t* buffer, std::uint32_t length);
    // Bulk OUT of exactly length bytes on the OUT pipe, as one transfer.
    core::Result<> write(TransferToken& token, const std::uint8_t* buffer, std::uint32_t length);
    // Returns once the token's transfer has ended, with its outcome.
    core::Result<> waitForCompletion(TransferToken& token);
    // Returns once a transfer started on this record is no longer pending (at
    // once if one already is, or if none is tracked), with the failure of one
    // that ended in failure.
    core::Result<> waitForAnyCompletion();
    // Ends the token's pending transfer in failure (operation_canceled).
    core::Result<> cancel(TransferToken& token);
    // Nothing is left to do after opening.
    core::Result<> claim() { return {}; }

    core::Result<std::uint32_t> controlIn(std::uint8_t request, std::uint16_t value, std::uint8_t* buffer,
                                          std::uint32_t length);
    core::Result<> controlOut(std::uint8_t request, std::uint16_t value, const std::uint8_t* data,
                              std::uint32_t length);

    // Opens a descriptor of the device that outlives this record, then closes
    // the record. On failure the record stays open.
    core::Result<core::UniqueFd> releaseDeviceHandle();

    bool isOpen() const noexcept { return device_ != nullptr; }
    std::uint32_t interfaceNumber() const noexcept { return interfaceNumber_; }
    std::optional<std::uint8_t> inPipe() const noexcept { return inPipe_; }
    std::optional<std::uint8_t> outPipe() const noexcept { return outPipe_; }
    // Only letters, digits, '-' and '_': safe in file names.
    const std::string& serial() const noexcept { return serial_; }
    // The serial as the device reported it, for messages.
    const std::string& displaySerial() const noexcept { return displaySerial_; }

private:
    core::Result<> start(TransferToken& token, std::uint8_t endpoint, std::uint8_t* buffer, std::uint32_t length);
    void close() noexcept;

    std::uint32_t interfaceNumber_ = 0;
    std::optional<std::uint8_t> inPipe_;
    std::optional<std::uint8_t> outPipe_;
    std::string serial_;
    std::string displaySerial_;
    std::unique_ptr<DeviceConnection> device_;
    std::shared_ptr<detail::TransferHub> hub_;
};

}  // namespace usb
