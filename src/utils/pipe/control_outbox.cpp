#include "utils/pipe/control_sender.h"

#include <algorithm>
#include <array>

#include "utils/pipe/error.h"

namespace utils::pipe {

ControlOutbox::ControlOutbox(std::unique_ptr<OsAnonymousPipeInterface> endpoint, std::size_t capacity,
                             std::weak_ptr<ControlSender> sender)
    : endpoint_(std::move(endpoint)), sender_(std::move(sender)), capacity_(capacity) {}

core::Result<> ControlOutbox::post(const ShmControlPacket& packet) {
    bool handOver = false;
    {
        std::lock_guard lock(mutex_);
        if (auto r = sendOrQueue(packet, capacity_); !r) return r;
        handOver = count_ > 0 && needsWatching();
    }
    if (handOver) watch(true);
    return {};
}

void ControlOutbox::close(std::chrono::milliseconds timeout) {
    bool handOver = false;
    {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        closeBy_ = Clock::now() + timeout;
        // The slot beyond capacity_ is the Shutdown's: it always finds room.
        auto sent = sendOrQueue(ShmControlPacket{ShmPacketType::Shutdown}, capacity_ + 1);
        if (!sent || count_ == 0) {
            drop();
            return;
        }
        handOver = needsWatching();
    }
    // An outbox the sender holds already now has a time limit to wait for.
    watch(handOver);
}

std::size_t ControlOutbox::waiting() const {
    std::lock_guard lock(mutex_);
    return count_;
}

bool ControlOutbox::sendWaiting(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (closeBy_ && !ended_) discardGiveBacks();
    if (!ended_ && count_ > 0) (void)sendQueued();
    const bool timeUp = closeBy_ && now >= *closeBy_;
    if (!ended_ && count_ > 0 && !timeUp) return true;
    if (closeBy_) drop();
    watched_ = false;
    return false;
}

std::optional<ControlOutbox::Clock::time_point> ControlOutbox::closeBy() const {
    std::lock_guard lock(mutex_);
    return closeBy_;
}

core::Result<> ControlOutbox::sendOrQueue(const ShmControlPacket& packet, std::size_t room) {
    if (ended_) return Error::Disconnected;
    // What waits goes first; whatever the client's end now has room for.
    if (count_ > 0) {
        if (auto r = sendQueued(); !r && r.error() != Error::Timeout) return r;
    }
    if (count_ == 0) {
        std::array<std::uint8_t, kShmControlPacketSize> bytes{};
        (void)ShmControlPacket::encode(packet, bytes.data(), bytes.size());
        auto sent = endpoint_->tryWriteBatch(bytes.data(), bytes.size(), 1);
        if (sent) return {};
        if (sent.error() != Error::Timeout) {
            drop();
            return sent.error();
        }
    }
    if (count_ >= room) return Error::Timeout;
    if (!slots_) slots_ = std::make_unique_for_overwrite<std::uint8_t[]>((capacity_ + 1) * kShmControlPacketSize);
    const std::size_t slot = (first_ + count_) % (capacity_ + 1);
    (void)ShmControlPacket::encode(packet, slots_.get() + slot * kShmControlPacketSize, kShmControlPacketSize);
    ++count_;
    return {};
}

core::Result<> ControlOutbox::sendQueued() {
    const std::size_t slots = capacity_ + 1;
    while (count_ > 0) {
        // The ring's packets up to its end lie end to end: one batch.
        const std::size_t run = std::min(count_, slots - first_);
        auto sent =
            endpoint_->tryWriteBatch(slots_.get() + first_ * kShmControlPacketSize, kShmControlPacketSize, run);
        if (!sent) {
            if (sent.error() != Error::Timeout) drop();
            return sent.error();
        }
        first_ = (first_ + *sent) % slots;
        count_ -= *sent;
    }
    return {};
}

void ControlOutbox::discardGiveBacks() {
    // The pipe that took the client's packets is gone: they are read and
    // dropped here, so that a client writing its give-backs is not held up
    // before it has read the rest.
    constexpr std::size_t kBatch = 16;
    std::array<std::uint8_t, kShmControlPacketSize * kBatch> scratch;
    std::array<std::uint64_t, kBatch> lengths;
    for (;;) {
        auto n = endpoint_->readWaiting(scratch.data(), kShmControlPacketSize, lengths.data(), kBatch,
                                        std::chrono::milliseconds(0));
        if (n) continue;
        // Anything but an empty endpoint is its end: the client closed it.
        if (n.error() != Error::Timeout) drop();
        return;
    }
}

void ControlOutbox::drop() {
    count_ = 0;
    first_ = 0;
    ended_ = true;
}

bool ControlOutbox::needsWatching() {
    if (watched_) return false;
    watched_ = true;
    return true;
}

void ControlOutbox::watch(bool handOver) {
    auto sender = sender_.lock();
    if (!sender) {
        // What waits goes with the next post that finds room.
        std::lock_guard lock(mutex_);
        watched_ = false;
        return;
    }
    if (handOver) {
        sender->watch(shared_from_this());
    } else {
        sender->wake();
    }
}

}  // namespace utils::pipe
