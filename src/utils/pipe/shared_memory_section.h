#pragma once

#include <cstdint>

#include "core/linux/unique_fd.h"
#include "core/result.h"

namespace utils::pipe {

// A shared memory section with its one mapping. The section the service makes
// is sealed against shrinking and growing before anyone else sees it, so no
// other process can pull pages out from under the mapping.
class SharedMemorySection {
public:
    SharedMemorySection() noexcept = default;
    ~SharedMemorySection();
    SharedMemorySection(SharedMemorySection&& other) noexcept;
    SharedMemorySection& operator=(SharedMemorySection&& other) noexcept;
    SharedMemorySection(const SharedMemorySection&) = delete;
    SharedMemorySection& operator=(const SharedMemorySection&) = delete;

    // A new sealed section of size bytes, mapped read-write. Size 0 is invalid_argument.
    static core::Result<SharedMemorySection> create(std::uint64_t size);
    // Maps a section received from another process (its size must be at least size).
    static core::Result<SharedMemorySection> map(core::UniqueFd fd, std::uint64_t size);

    std::uint8_t* data() const noexcept { return view_; }
    std::uint64_t size() const noexcept { return size_; }
    bool mapped() const noexcept { return view_ != nullptr; }
    // The section's descriptor, for passing it on; -1 once closed.
    int handle() const noexcept { return fd_.get(); }

    // Unmaps and closes.
    core::Result<> close();

private:
    core::UniqueFd fd_;
    std::uint8_t* view_ = nullptr;
    std::uint64_t size_ = 0;
};

}  // namespace utils::pipe
