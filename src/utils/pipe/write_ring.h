#pragma once

#include <cstdint>
#include <map>

#include "core/result.h"

namespace utils::pipe {

// The bookkeeping of the service's write ring in a shared-memory pipe.
// Messages are placed contiguously at exact byte offsets, never split, and
// given back strictly in the order they were placed. Not thread-safe: the pipe
// holds its lock around it.
class WriteRing {
public:
    struct Marks {
        std::uint32_t head = 0;     // just past the newest allocation
        std::uint32_t tail = 0;     // the oldest allocation still held
        std::uint32_t wrapEnd = 0;  // head when allocation last restarted at 0 with allocations held; 0: none
        bool full = false;          // head met tail
        friend bool operator==(const Marks&, const Marks&) = default;
    };

    // What allocate() changed, so that an allocation the reader never heard
    // of can be taken back.
    struct Allocation {
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
        Marks before;
    };

    explicit WriteRing(std::uint32_t capacity) : capacity_(capacity) {}

    // The offset where n bytes would go; not_enough_memory when they do not fit now.
    core::Result<std::uint32_t> checkSpace(std::uint32_t n) const;
    // n = 0 is InvalidOperation; no space is not_enough_memory (not logged).
    core::Result<Allocation> allocate(std::uint32_t n);
    // Gives back the oldest allocation; anything else is InvalidOperation.
    core::Result<> deallocate(std::uint32_t offset, std::uint32_t n);
    // Takes back the newest allocation, as if it had never been made.
    void cancel(const Allocation& allocation);

    const Marks& marks() const noexcept { return marks_; }
    std::uint32_t capacity() const noexcept { return capacity_; }
    std::size_t held() const noexcept { return allocations_.size(); }

private:
    std::uint32_t capacity_;
    Marks marks_;
    std::map<std::uint32_t, std::uint32_t> allocations_;
};

}  // namespace utils::pipe
