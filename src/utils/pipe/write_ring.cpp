/*
 * Places messages in a ring of bytes by moving marks; no message data is touched here. allocate
 * asks checkSpace for an offset, moves head and queues the offset and size, while deallocate
 * checks a give-back against the front of that queue and moves tail. Since head equals tail both
 * when nothing is held and when the gap is closed, the full flag tells the two apart.
 */
#include "utils/pipe/write_ring.h"

#include "logg/log.h"
#include "utils/pipe/error.h"

#include <algorithm>

namespace utils::pipe {

// Every allocation takes a byte at least, so a small ring never holds more
// than it has bytes.
WriteRing::WriteRing(std::uint32_t capacity)
    : capacity_(capacity), held_(std::max<std::uint32_t>(1, std::min(capacity, kMaxHeld))) {}

core::Result<std::uint32_t> WriteRing::checkSpace(std::uint32_t n) const {
    const std::errc noSpace = std::errc::not_enough_memory;
    // Must come before the test for an empty ring, because a full ring has head equal to tail as
    // well.
    if (marks_.full || count_ == held_.size()) return noSpace;
    // Nothing held: the whole ring is free, so a message too long for the
    // space behind head starts again at 0 rather than waiting for ever.
    if (marks_.tail == marks_.head) {
        if (n <= capacity_ - marks_.head) return marks_.head;
        if (n <= capacity_) return 0u;
        return noSpace;
    }
    if (marks_.tail < marks_.head) {
        if (n <= capacity_ - marks_.head) return marks_.head;
        // With capacity 100, head 90 and tail 70, 20 bytes do not fit in the last 10 and go to 0.
        if (n <= marks_.tail) return 0u;
        return noSpace;
    }
    if (n <= marks_.tail - marks_.head) return marks_.head;
    return noSpace;
}

core::Result<WriteRing::Allocation> WriteRing::allocate(std::uint32_t n) {
    if (n == 0) return logg::logAndReturnError(LOGG_HERE, Error::InvalidOperation, "0 byte allocation requested");
    auto offset = checkSpace(n);
    if (!offset) {
        if (offset.error() == std::errc::not_enough_memory) return offset.error();
        return logg::logAndReturnError(LOGG_HERE, offset.error(), "Failed to find space");
    }
    // Copies the marks before they change, since cancel restores exactly this copy.
    Allocation allocation{*offset, n, marks_};
    if (*offset == 0 && marks_.head != 0) {
        if (marks_.tail == marks_.head) {
            marks_.tail = 0;
            marks_.wrapEnd = 0;
        } else {
            // Bytes from here to the capacity stay unused this round; tail jumps over them when it
            // gets here.
            marks_.wrapEnd = marks_.head;
        }
    }
    marks_.head = *offset + n;
    marks_.full = marks_.head == marks_.tail;
    held_[(first_ + count_) % held_.size()] = Held{*offset, n};
    ++count_;
    return allocation;
}

core::Result<> WriteRing::deallocate(std::uint32_t offset, std::uint32_t n) {
    // The oldest allocation starts at tail whenever one is held.
    if (offset != marks_.tail || count_ == 0 || held_[first_].offset != offset || held_[first_].size != n) {
        return Error::InvalidOperation;
    }
    first_ = (first_ + 1) % held_.size();
    --count_;
    marks_.tail += n;
    // n is at least 1 here, so tail cannot match a wrapEnd of 0, which means no wrap is pending.
    if (marks_.tail == marks_.wrapEnd) {
        marks_.tail = 0;
        marks_.wrapEnd = 0;
    }
    marks_.full = false;
    return {};
}

std::string WriteRing::refusal(std::uint32_t offset, std::uint32_t n) const {
    if (offset != marks_.tail) {
        return fmt::format("Out of order deallocation ({:#08x} != {:#08x}) [Size : {}]", marks_.tail, offset, n);
    }
    if (count_ == 0 || held_[first_].offset != offset) {
        return fmt::format("Unknown allocation during deallocate ({:#08x} / {})", offset, n);
    }
    return fmt::format("Incorrect size for deallocation ({} != {}) [Offset : {:#08x}]", n, held_[first_].size, offset);
}

void WriteRing::cancel(const Allocation& allocation) {
    // The queue entry may stay, as the next allocate overwrites it. Call this before any further
    // allocate or deallocate, or the restored marks would undo that call too.
    if (count_ > 0) --count_;
    marks_ = allocation.before;
}

}  // namespace utils::pipe
