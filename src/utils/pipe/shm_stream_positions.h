#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace utils::pipe {

// How many records of the service's write ring may be published and not yet
// given back. It bounds what a client that stops reading holds of a stream
// of small records, so that it soon loses them rather than a long stretch
// later; a live reader gives back far sooner.
inline constexpr std::uint32_t kShmRecordSlots = 1024;
static_assert((kShmRecordSlots & (kShmRecordSlots - 1)) == 0, "the running counts wrap at 2^32");

// Where one record of the service's write ring lies, counted from the ring's start.
struct ShmRecordSlot {
    std::uint32_t offset;
    std::uint32_t size;
};

// The positions of the service's write ring. They live in the section after
// the two rings, so that a record costs neither side a system call: the
// service fills the slot of a record, then moves `published` on; the client
// reads records up to `published` and gives them back, oldest first, by moving
// `consumed` on. Both counts run on and wrap at 2^32; record i lies in slot
// i % kShmRecordSlots.
//
// A side about to sleep raises its waiting word, looks at the other side's
// count once more, then waits on the control pipe. The other side, having
// moved its count, takes the word down and wakes it with one control packet:
// DataAvailable {offset, size of the record} for the client, DataConsumed
// {0, 0} for the service. The count is stored and the word read with
// sequentially consistent order on both sides, so a wake-up is never lost.
// A new stream starts with `readerWaiting` raised: a client may begin by
// waiting on its control pipe.
//
// Every field is read and written through std::atomic_ref. The service reads
// only `consumed`, `readerWaiting` and `readerClosed` from here and trusts
// none of them beyond what it checks: its own record of the slots it filled
// decides what a give-back frees.
struct ShmStreamPositions {
    // Written by the service.
    alignas(64) std::uint32_t published;
    std::uint32_t writerWaiting;
    // Written by the client.
    alignas(64) std::uint32_t consumed;
    std::uint32_t readerWaiting;
    // Set by a client that closes its end: nothing will be read any more.
    std::uint32_t readerClosed;
    alignas(64) ShmRecordSlot slots[kShmRecordSlots];
};

// The positions follow both rings, on a cache line of their own.
constexpr std::uint64_t shmPositionsOffset(std::uint32_t writeCapacity, std::uint32_t readCapacity) {
    const std::uint64_t rings = std::uint64_t{writeCapacity} + readCapacity;
    return (rings + alignof(ShmStreamPositions) - 1) / alignof(ShmStreamPositions) * alignof(ShmStreamPositions);
}

constexpr std::uint64_t shmSectionSize(std::uint32_t writeCapacity, std::uint32_t readCapacity) {
    return shmPositionsOffset(writeCapacity, readCapacity) + sizeof(ShmStreamPositions);
}

// One word of the positions, shared with the other process.
inline std::atomic_ref<std::uint32_t> shmWord(std::uint32_t& word) { return std::atomic_ref<std::uint32_t>(word); }

}  // namespace utils::pipe
