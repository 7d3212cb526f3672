#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace utils::triple_buffer {

// Hands the newest value from one writer thread to one reader thread without a
// lock and without either side waiting. T must be movable and its default value
// must be its empty state (an empty callable, an all-zero record): a slot is
// emptied by assigning T{}, which is where a released value is destroyed, on
// whichever thread gives it up.
template <typename T>
class TripleBuffer {
public:
    TripleBuffer() = default;
    TripleBuffer(const TripleBuffer&) = delete;
    TripleBuffer& operator=(const TripleBuffer&) = delete;

    // Writer side.
    void publish(T value) {
        slots_[writeIndex_] = std::move(value);
        const std::uint32_t old = shared_.exchange(writeIndex_);
        writeIndex_ = old & kSlotMask;
        // Either the reader's previous value, handed back, or a value published
        // earlier that the reader never took.
        slots_[writeIndex_] = T{};
    }

    // Reader side: true when a value newer than the one held has been taken.
    bool takeNewest() {
        if (shared_.load() & kNothingNew) return false;
        if (!(readIndex_ & kNothingNew)) slots_[readIndex_] = T{};
        readIndex_ = shared_.exchange(readIndex_ | kNothingNew);
        return true;
    }

    // Reader side: the value taken last, or null before the first take.
    T* current() { return (readIndex_ & kNothingNew) ? nullptr : &slots_[readIndex_ & kSlotMask]; }
    const T* current() const {
        return (readIndex_ & kNothingNew) ? nullptr : &slots_[readIndex_ & kSlotMask];
    }

private:
    static constexpr std::uint32_t kNothingNew = 0x80;
    static constexpr std::uint32_t kSlotMask = 0x7f;

    T slots_[3]{};
    std::uint32_t writeIndex_ = 0;
    std::uint32_t readIndex_ = 2 | kNothingNew;
    std::atomic<std::uint32_t> shared_{1 | kNothingNew};
};

}  // namespace utils::triple_buffer
