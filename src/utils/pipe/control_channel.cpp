#include <algorithm>
#include <array>

#include "utils/pipe/control_sender.h"
#include "utils/pipe/error.h"

namespace utils::pipe {
namespace {

// A control pipe holds some 270 packets each way. A client holding fewer
// messages than this gives them all back without waiting, whether the pipe
// takes them in or not; one that keeps up holds far fewer.
constexpr std::uint64_t kTakeInFrom = 128;

}  // namespace

ControlChannel::ControlChannel(std::unique_ptr<OsAnonymousPipeInterface> endpoint, std::size_t capacity,
                               std::weak_ptr<ControlSender> sender)
    : endpoint_(std::move(endpoint)), sender_(std::move(sender)), capacity_(std::max<std::size_t>(capacity, 1)) {}

core::Result<> ControlChannel::post(const ShmControlPacket& packet) {
    bool handOver = false;
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        const Wanted before = wantedLocked();
        if (auto r = sendOrQueue(packet, capacity_); !r) return r;
        if (packet.type == ShmPacketType::DataAvailable) ++announced_;
        const Wanted after = wantedLocked();
        handOver = (after.writable || after.readable) && needsWatching();
        // The sender waits for what it wanted before: it has to look again.
        changed = !handOver && watched_ && (after.writable != before.writable || after.readable != before.readable);
    }
    if (handOver || changed) watch(handOver);
    return {};
}

core::Result<std::size_t> ControlChannel::receive(std::uint8_t* buffers, std::uint64_t* lengths, std::size_t count,
                                                  Timeout timeout) {
    const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (inCount_ > 0) {
                const std::size_t n = std::min(count, inCount_);
                for (std::size_t i = 0; i < n; ++i) {
                    const std::size_t slot = (inFirst_ + i) % capacity_;
                    std::copy_n(inSlots_.get() + slot * kShmControlPacketSize, kShmControlPacketSize,
                                buffers + i * kShmControlPacketSize);
                    lengths[i] = inLengths_[slot];
                }
                inFirst_ = (inFirst_ + n) % capacity_;
                inCount_ -= n;
                return n;
            }
            auto n = endpoint_->readWaiting(buffers, kShmControlPacketSize, lengths, count,
                                            std::chrono::milliseconds(0));
            if (n) noteGiveBacks(buffers, lengths, *n);
            if (n || n.error() != Error::Timeout) return n;
        }
        Timeout left;
        if (timeout) {
            left = std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()),
                            std::chrono::milliseconds(0));
            if (left->count() == 0) return Error::Timeout;
        }
        // The sender may take the packet in first: it interrupts this wait.
        auto ready = endpoint_->waitReadable(left);
        if (!ready && ready.error() != Error::Interrupted && ready.error() != Error::Timeout) return ready.error();
    }
}

void ControlChannel::close(std::chrono::milliseconds timeout) {
    bool handOver = false;
    {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        closeBy_ = Clock::now() + timeout;
        // The pipe that took the client's packets is gone.
        inCount_ = 0;
        // The slot beyond capacity_ is the Shutdown's: it always finds room.
        auto sent = sendOrQueue(ShmControlPacket{ShmPacketType::Shutdown}, capacity_ + 1);
        if (!sent || count_ == 0) {
            drop();
            return;
        }
        handOver = needsWatching();
    }
    // A channel the sender holds already now has a time limit to wait for.
    watch(handOver);
}

std::size_t ControlChannel::waiting() const {
    std::lock_guard lock(mutex_);
    return count_;
}

bool ControlChannel::serve(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (!ended_ && !peerClosed_) takeIn();
    if (!ended_ && count_ > 0) (void)sendQueued();
    if (closeBy_) {
        if (!ended_ && count_ > 0 && now < *closeBy_) return true;
        drop();
    } else if (!ended_) {
        const Wanted still = wantedLocked();
        if (still.writable || still.readable) return true;
    }
    watched_ = false;
    return false;
}

ControlChannel::Wanted ControlChannel::wanted() const {
    std::lock_guard lock(mutex_);
    return wantedLocked();
}

ControlChannel::Wanted ControlChannel::wantedLocked() const {
    return Wanted{count_ > 0, !peerClosed_ && (closeBy_.has_value() || takingIn()), closeBy_};
}

std::optional<ControlChannel::Clock::time_point> ControlChannel::closeBy() const {
    std::lock_guard lock(mutex_);
    return closeBy_;
}

core::Result<> ControlChannel::sendOrQueue(const ShmControlPacket& packet, std::size_t room) {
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

core::Result<> ControlChannel::sendQueued() {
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

void ControlChannel::takeIn() {
    constexpr std::size_t kBatch = 32;
    std::array<std::uint8_t, kShmControlPacketSize * kBatch> dropped;
    std::array<std::uint64_t, kBatch> droppedLengths;
    for (;;) {
        // A closed pipe's packets are nobody's: read and dropped, so that a
        // client writing its give-backs is not held up before it has read the rest.
        std::uint8_t* into = dropped.data();
        std::uint64_t* lengths = droppedLengths.data();
        std::size_t room = kBatch;
        if (!closeBy_) {
            if (inCount_ == capacity_) return;
            if (!inSlots_) {
                inSlots_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity_ * kShmControlPacketSize);
                inLengths_ = std::make_unique_for_overwrite<std::uint64_t[]>(capacity_);
            }
            // Up to the ring's end, or to its oldest packet.
            const std::size_t next = (inFirst_ + inCount_) % capacity_;
            room = std::min(capacity_ - inCount_, capacity_ - next);
            into = inSlots_.get() + next * kShmControlPacketSize;
            lengths = inLengths_.get() + next;
        }
        auto n = endpoint_->readWaiting(into, kShmControlPacketSize, lengths, room, std::chrono::milliseconds(0));
        if (!n) {
            if (n.error() == Error::Timeout) return;
            // The end of the connection is the pipe's to see, in its turn
            // behind the packets kept; once closed, it ends the close.
            peerClosed_ = true;
            if (closeBy_) drop();
            return;
        }
        if (closeBy_) continue;
        noteGiveBacks(into, lengths, *n);
        inCount_ += *n;
        // The pipe may be waiting for them.
        (void)endpoint_->interrupt();
    }
}

void ControlChannel::noteGiveBacks(const std::uint8_t* packets, const std::uint64_t* lengths, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const bool givenBack = lengths[i] == kShmControlPacketSize &&
                               packets[i * kShmControlPacketSize] == static_cast<std::uint8_t>(ShmPacketType::DataConsumed);
        if (givenBack) ++givenBack_;
    }
}

bool ControlChannel::takingIn() const {
    if (closeBy_ || peerClosed_ || inCount_ == capacity_) return false;
    return announced_ > givenBack_ && announced_ - givenBack_ >= kTakeInFrom;
}

void ControlChannel::drop() {
    count_ = 0;
    first_ = 0;
    inCount_ = 0;
    ended_ = true;
}

bool ControlChannel::needsWatching() {
    if (watched_) return false;
    watched_ = true;
    return true;
}

void ControlChannel::watch(bool handOver) {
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
