/*
 * Runs asynchronous bulk transfers and blocking class requests on one USB interface. A record and
 * its tokens share a TransferHub, whose mutex guards the token fields and whose condition variable
 * announces each end. start() marks a token pending, submits without the lock, then takes the lock
 * again to settle a failed start or an early cancel. The backend's completion calls complete(),
 * which sets the token idle and wakes the waiters. close() and the token destructor both cancel
 * what is pending and wait for its end before they let go of memory.
 */
#include "utils/usb/os_bulk_interface.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace usb {
namespace detail {

// Shared by a record and every token started on it, and kept alive by the
// completions in flight, so that a completion never outlives what it touches.
struct TransferHub {
    // Guards the members below and the plain fields of the tokens. Token states are read relaxed
    // under it, because the lock already gives the ordering.
    std::mutex mutex;
    // One condition variable serves waits on different tokens, so an end must wake all waiters: a
    // single wake-up could reach a thread waiting for another token.
    std::condition_variable changed;
    // Null once the record has closed; it then has nothing in flight.
    DeviceConnection* device = nullptr;
    // Tokens started here whose end has not been collected by waitForCompletion.
    std::vector<TransferToken*> tracked;
    std::uint64_t nextId = 1;

    // A token restarted without a waitForCompletion in between is still listed, so it is looked up
    // first and never listed twice.
    void track(TransferToken* token) {
        if (std::find(tracked.begin(), tracked.end(), token) == tracked.end()) tracked.push_back(token);
    }
    void untrack(TransferToken* token) { std::erase(tracked, token); }

    // Called from the backend's completion with the id the transfer was submitted under.
    void complete(TransferToken* token, std::uint64_t id, std::error_code result, std::uint32_t bytes) {
        {
            std::lock_guard lock(mutex);
            // Ignores a completion that does not belong to the token's current transfer, or one
            // for a transfer that has already ended.
            if (token->transferId_ != id || token->state_.load(std::memory_order_relaxed) == 0) return;
            token->result_ = result;
            token->bytes_.store(bytes, std::memory_order_relaxed);
            // Stored last and with release order, so a thread that sees state() return 0 without
            // the lock also sees the byte count.
            token->state_.store(0, std::memory_order_release);
        }
        // The token may be gone from here on: its owner can see the end at once.
        changed.notify_all();
    }

    bool anyPending() const {
        return std::any_of(tracked.begin(), tracked.end(),
                           [](const TransferToken* t) { return t->state_.load(std::memory_order_relaxed) != 0; });
    }
};

}  // namespace detail

// A token that was never started has no hub and nothing to undo. Otherwise a pending transfer is
// cancelled and waited for, and the token leaves the tracked list, which holds raw pointers.
TransferToken::~TransferToken() {
    auto hub = hub_.load();
    if (!hub) return;
    std::unique_lock lock(hub->mutex);
    if (state_.load(std::memory_order_relaxed) != 0) {
        if (submitted_ && hub->device) {
            auto* device = hub->device;
            const auto id = transferId_;
            // cancelBulk runs without the lock, because a completion arriving during the call
            // needs the same mutex in complete().
            lock.unlock();
            device->cancelBulk(id);
            lock.lock();
        } else {
            // The submission has not returned yet, so there may be nothing to cancel; start() sees
            // this flag and cancels in its second locked part.
            cancelRequested_ = true;
        }
        hub->changed.wait(lock, [&] { return state_.load(std::memory_order_relaxed) == 0; });
    }
    hub->untrack(this);
}

OsBulkInterface::OsBulkInterface(std::unique_ptr<DeviceConnection> device, std::uint32_t interfaceNumber,
                                 std::optional<std::uint8_t> inPipe, std::optional<std::uint8_t> outPipe,
                                 std::string serial, std::string displaySerial)
    : interfaceNumber_(interfaceNumber),
      inPipe_(inPipe),
      outPipe_(outPipe),
      serial_(std::move(serial)),
      displaySerial_(std::move(displaySerial)),
      device_(std::move(device)) {
    // A record built without a connection gets no hub, so it behaves like a closed one.
    if (device_) {
        hub_ = std::make_shared<detail::TransferHub>();
        hub_->device = device_.get();
    }
}

OsBulkInterface::~OsBulkInterface() { close(); }

// Pending transfers carry on across a move. The hub and the connection are heap objects whose
// addresses stay the same, so tokens and hub->device still point to the right place. The source is
// left without device, hub, pipes or serials.
OsBulkInterface::OsBulkInterface(OsBulkInterface&& other) noexcept
    : interfaceNumber_(other.interfaceNumber_),
      inPipe_(std::exchange(other.inPipe_, std::nullopt)),
      outPipe_(std::exchange(other.outPipe_, std::nullopt)),
      serial_(std::exchange(other.serial_, {})),
      displaySerial_(std::exchange(other.displaySerial_, {})),
      device_(std::move(other.device_)),
      hub_(std::move(other.hub_)) {}

OsBulkInterface& OsBulkInterface::operator=(OsBulkInterface&& other) noexcept {
    // Without this check, assigning a record to itself would close it. The close() that follows
    // ends this record's own transfers before its connection is replaced.
    if (this != &other) {
        close();
        interfaceNumber_ = other.interfaceNumber_;
        inPipe_ = std::exchange(other.inPipe_, std::nullopt);
        outPipe_ = std::exchange(other.outPipe_, std::nullopt);
        serial_ = std::exchange(other.serial_, {});
        displaySerial_ = std::exchange(other.displaySerial_, {});
        device_ = std::move(other.device_);
        hub_ = std::move(other.hub_);
    }
    return *this;
}

// Ends the transfers, then releases the connection and clears the rest. On a record already closed
// or moved from there is no hub, so nothing is waited for.
void OsBulkInterface::close() noexcept {
    if (hub_) {
        // Ids are collected instead of token pointers, because a token may be destroyed as soon as
        // the lock is released.
        std::vector<std::uint64_t> inFlight;
        {
            std::lock_guard lock(hub_->mutex);
            for (auto* token : hub_->tracked) {
                if (token->state_.load(std::memory_order_relaxed) == 0) continue;
                // A submitted transfer is cancelled here by id; one still inside submitBulk is
                // flagged and cancelled by its starter. The wait below covers both.
                if (token->submitted_)
                    inFlight.push_back(token->transferId_);
                else
                    token->cancelRequested_ = true;
            }
        }
        // The connection must not go while the backend can still write into a
        // caller's buffer, so every transfer is ended before it is released.
        for (auto id : inFlight) device_->cancelBulk(id);
        std::unique_lock lock(hub_->mutex);
        hub_->changed.wait(lock, [&] { return !hub_->anyPending(); });
        hub_->device = nullptr;
    }
    hub_.reset();
    device_.reset();
    inPipe_.reset();
    outPipe_.reset();
    serial_.clear();
    displaySerial_.clear();
}

core::Result<> OsBulkInterface::read(TransferToken& token, std::uint8_t* buffer, std::uint32_t length) {
    // The closed record is tested before the pipe, since closing also clears the pipes and would
    // otherwise be reported as a missing pipe. Neither error touches the token.
    if (!device_) return std::errc::bad_file_descriptor;
    if (!inPipe_) return std::errc::operation_not_supported;
    return start(token, *inPipe_, buffer, length);
}

core::Result<> OsBulkInterface::write(TransferToken& token, const std::uint8_t* buffer, std::uint32_t length) {
    if (!device_) return std::errc::bad_file_descriptor;
    if (!outPipe_) return std::errc::operation_not_supported;
    // Backends take one buffer type for both directions; an OUT transfer only reads it.
    return start(token, *outPipe_, const_cast<std::uint8_t*>(buffer), length);
}

// Starts a transfer in two locked parts around an unlocked submission. The first marks the token
// pending, the second records how the submission went. A token that is already pending is refused
// with device_or_resource_busy and keeps its running transfer.
core::Result<> OsBulkInterface::start(TransferToken& token, std::uint8_t endpoint, std::uint8_t* buffer,
                                      std::uint32_t length) {
    auto hub = hub_;
    // The token was last used on another record. It must be idle there before it leaves that hub's
    // list, or the old record could no longer find it when closing.
    if (auto previous = token.hub_.load(); previous && previous != hub) {
        std::lock_guard lock(previous->mutex);
        if (token.state_.load(std::memory_order_relaxed) != 0) return std::errc::device_or_resource_busy;
        previous->untrack(&token);
        token.hub_.store(nullptr);
    }
    std::uint64_t id = 0;
    {
        std::lock_guard lock(hub->mutex);
        // The check and the change to pending happen under one lock, so two threads starting the
        // same token on this record cannot both succeed.
        if (token.state_.load(std::memory_order_relaxed) != 0) return std::errc::device_or_resource_busy;
        id = hub->nextId++;
        if (token.hub_.load() != hub) token.hub_.store(hub);
        token.transferId_ = id;
        token.result_ = {};
        token.submitted_ = false;
        token.cancelRequested_ = false;
        token.bytes_.store(0, std::memory_order_relaxed);
        token.state_.store(1, std::memory_order_release);
        hub->track(&token);
    }
    // The lock is not held here, as the completion may run before submitBulk returns. The callback
    // owns a share of the hub, so the hub outlives a record closed in the meantime, and the id
    // lets complete() recognise its own transfer.
    auto started = device_->submitBulk(id, endpoint, buffer, length,
                                       [hub, t = &token, id](std::error_code result, std::uint32_t bytes) {
                                           hub->complete(t, id, result, bytes);
                                       });
    bool cancelNow = false;
    {
        std::lock_guard lock(hub->mutex);
        // The transfer may already have ended, and the token may even have been started again
        // under a new id. In both cases its fields now belong to someone else and are left alone.
        const bool stillOurs = token.transferId_ == id && token.state_.load(std::memory_order_relaxed) != 0;
        if (!started) {
            // Nothing is in flight: the token goes back to idle so that no wait
            // on it can block for a transfer that never began.
            if (stillOurs) {
                // The error stays in result_, so a later waitForCompletion still reports it, while
                // untracking keeps waitForAnyCompletion from seeing this token.
                token.result_ = started.error();
                token.state_.store(0, std::memory_order_release);
                hub->untrack(&token);
            }
        } else if (stillOurs) {
            token.submitted_ = true;
            // Picks up a cancel that came from cancel(), close() or the destructor while the
            // submission was under way.
            cancelNow = token.cancelRequested_;
        }
    }
    if (!started) {
        hub->changed.notify_all();
        return started.error();
    }
    if (cancelNow) device_->cancelBulk(id);
    return {};
}

// Works through the token's own hub, so it does not depend on which record it is called on. A
// token never started returns success at once.
core::Result<> OsBulkInterface::waitForCompletion(TransferToken& token) {
    auto hub = token.hub_.load();
    if (!hub) return {};
    std::unique_lock lock(hub->mutex);
    hub->changed.wait(lock, [&] { return token.state_.load(std::memory_order_relaxed) == 0; });
    hub->untrack(&token);
    // Taking the result clears it: a second wait on the same idle token returns success.
    return std::exchange(token.result_, {});
}

core::Result<> OsBulkInterface::waitForAnyCompletion() {
    if (!hub_) return {};
    std::unique_lock lock(hub_->mutex);
    auto ended = [](const TransferToken* t) { return t->state_.load(std::memory_order_relaxed) == 0; };
    // An empty list ends the wait too, as no completion could come to wake it.
    hub_->changed.wait(lock, [&] {
        return hub_->tracked.empty() || std::any_of(hub_->tracked.begin(), hub_->tracked.end(), ended);
    });
    // A failure is preferred over a success among the ended tokens. The result is read but not
    // taken, so the same failure comes back on each call until the token is collected, restarted
    // or destroyed.
    for (const auto* token : hub_->tracked)
        if (ended(token) && token->result_) return token->result_;
    return {};
}

// Asks for the end but does not wait for it; waitForCompletion reports the outcome. Cancelling an
// idle token succeeds and does nothing.
core::Result<> OsBulkInterface::cancel(TransferToken& token) {
    auto hub = token.hub_.load();
    if (!hub) return {};
    std::unique_lock lock(hub->mutex);
    if (token.state_.load(std::memory_order_relaxed) == 0) return {};
    if (!token.submitted_) {
        // Its starter cancels it as soon as the submission returns.
        token.cancelRequested_ = true;
        return {};
    }
    auto* device = hub->device;
    const auto id = token.transferId_;
    // Released before the backend call, since the completion it triggers takes this mutex.
    lock.unlock();
    if (device) device->cancelBulk(id);
    return {};
}

core::Result<std::uint32_t> OsBulkInterface::controlIn(std::uint8_t request, std::uint16_t value,
                                                       std::uint8_t* buffer, std::uint32_t length) {
    if (!device_) return std::errc::bad_file_descriptor;
    // The length field of a setup packet has 16 bits: 0xFFFF still fits, while 0x10000 would be
    // cut to 0 by the cast below.
    if (length > 0xFFFF) return std::errc::invalid_argument;
    const ControlSetup setup{kRequestTypeClassInterfaceIn, request, value,
                             static_cast<std::uint16_t>(interfaceNumber_ & 0xFFFF), static_cast<std::uint16_t>(length)};
    return device_->control(setup, buffer);
}

core::Result<> OsBulkInterface::controlOut(std::uint8_t request, std::uint16_t value, const std::uint8_t* data,
                                           std::uint32_t length) {
    if (!device_) return std::errc::bad_file_descriptor;
    if (length > 0xFFFF) return std::errc::invalid_argument;
    const ControlSetup setup{kRequestTypeClassInterfaceOut, request, value,
                             static_cast<std::uint16_t>(interfaceNumber_ & 0xFFFF), static_cast<std::uint16_t>(length)};
    // The setup's request type marks the data as outgoing; the cast is needed because control()
    // takes one buffer type for both directions.
    auto sent = device_->control(setup, const_cast<std::uint8_t*>(data));
    if (!sent) return sent.error();
    return {};
}

core::Result<OwnedFd> OsBulkInterface::releaseDeviceHandle() {
    if (!device_) return std::errc::bad_file_descriptor;
    // The new descriptor is obtained through the connection, which close() destroys, so it has to
    // come first.
    auto handle = device_->openDeviceHandle();
    if (!handle) return handle.error();
    close();
    return handle;
}

// Returns copies in the order of the input. A device with the right IDs but without the wanted
// interface is left out.
std::vector<DeviceRecord> filterDevices(const std::vector<DeviceRecord>& devices, std::uint16_t vid,
                                        std::uint16_t pid, std::uint8_t interfaceNumber) {
    std::vector<DeviceRecord> matching;
    for (const auto& device : devices)
        if (device.vid == vid && device.pid == pid && device.findInterface(interfaceNumber)) matching.push_back(device);
    return matching;
}

}  // namespace usb
