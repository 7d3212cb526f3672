#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

namespace utils::pipe {

// The bookkeeping of the service's write ring in a shared-memory pipe.
// Messages are placed contiguously at exact byte offsets, never split, and
// given back strictly in the order they were placed, so the allocations held
// are a queue, kept in a fixed array made with the ring: nothing is allocated
// per message. Not thread-safe: the pipe holds its lock around it.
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

    // At most this many allocations are held at once, however small they are:
    // a reader that stops giving back loses the rest of a stream of small
    // messages soon, not after tens of thousands of them.
    static constexpr std::uint32_t kMaxHeld = 4096;

    explicit WriteRing(std::uint32_t capacity);

    // The offset where n bytes would go; not_enough_memory when they do not
    // fit now, or when kMaxHeld allocations are held.
    core::Result<std::uint32_t> checkSpace(std::uint32_t n) const;
    // n = 0 is InvalidOperation; no space is not_enough_memory (not logged).
    core::Result<Allocation> allocate(std::uint32_t n);
    // Gives back the oldest allocation; anything else is InvalidOperation,
    // not logged: it comes from the client, whose owner tells of it.
    core::Result<> deallocate(std::uint32_t offset, std::uint32_t n);
    // Why deallocate refuses that give-back, for the log.
    std::string refusal(std::uint32_t offset, std::uint32_t n) const;
    // Takes back the newest allocation, as if it had never been made.
    void cancel(const Allocation& allocation);

    const Marks& marks() const noexcept { return marks_; }
    std::uint32_t capacity() const noexcept { return capacity_; }
    std::size_t held() const noexcept { return count_; }
    // The most allocations it holds at once.
    std::size_t maxHeld() const noexcept { return held_.size(); }

private:
    struct Held {
        std::uint32_t offset;
        std::uint32_t size;
    };

    std::uint32_t capacity_;
    Marks marks_;
    // The allocations held, oldest at first_.
    std::vector<Held> held_;
    std::size_t first_ = 0;
    std::size_t count_ = 0;
};

}  // namespace utils::pipe
