#include "utils/pipe/write_ring.h"

#include "logg/log.h"
#include "utils/pipe/error.h"

namespace utils::pipe {

core::Result<std::uint32_t> WriteRing::checkSpace(std::uint32_t n) const {
    const std::errc noSpace = std::errc::not_enough_memory;
    if (marks_.full) return noSpace;
    // Nothing held: the whole ring is free, so a message too long for the
    // space behind head starts again at 0 rather than waiting for ever.
    if (marks_.tail == marks_.head) {
        if (n <= capacity_ - marks_.head) return marks_.head;
        if (n <= capacity_) return 0u;
        return noSpace;
    }
    if (marks_.tail < marks_.head) {
        if (n <= capacity_ - marks_.head) return marks_.head;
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
    Allocation allocation{*offset, n, marks_};
    if (*offset == 0 && marks_.head != 0) {
        if (marks_.tail == marks_.head) {
            marks_.tail = 0;
            marks_.wrapEnd = 0;
        } else {
            marks_.wrapEnd = marks_.head;
        }
    }
    marks_.head = *offset + n;
    marks_.full = marks_.head == marks_.tail;
    allocations_[*offset] = n;
    return allocation;
}

core::Result<> WriteRing::deallocate(std::uint32_t offset, std::uint32_t n) {
    if (offset != marks_.tail) {
        return logg::logAndReturnErrorFmt(LOGG_HERE, Error::InvalidOperation,
                                          "Out of order deallocation ({:#08x} != {:#08x}) [Size : {}]", marks_.tail,
                                          offset, n);
    }
    const auto found = allocations_.find(offset);
    if (found == allocations_.end()) {
        return logg::logAndReturnErrorFmt(LOGG_HERE, Error::InvalidOperation,
                                          "Unknown allocation during deallocate ({:#08x} / {})", offset, n);
    }
    if (found->second != n) {
        return logg::logAndReturnErrorFmt(LOGG_HERE, Error::InvalidOperation,
                                          "Incorrect size for deallocation ({} != {}) [Offset : {:#08x}]", n,
                                          found->second, offset);
    }
    allocations_.erase(found);
    marks_.tail += n;
    if (marks_.tail == marks_.wrapEnd) {
        marks_.tail = 0;
        marks_.wrapEnd = 0;
    }
    marks_.full = false;
    return {};
}

void WriteRing::cancel(const Allocation& allocation) {
    allocations_.erase(allocation.offset);
    marks_ = allocation.before;
}

}  // namespace utils::pipe
