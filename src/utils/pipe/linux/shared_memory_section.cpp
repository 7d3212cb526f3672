/*
 * Holds a block of memory that several processes can map, backed by an anonymous memfd. Creation
 * makes, sizes and seals the descriptor, then passes it to map, which also accepts a descriptor
 * obtained elsewhere. Each section owns its descriptor and its mapping together, and a null view_
 * means nothing is mapped.
 */
#include "utils/pipe/shared_memory_section.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "logg/log.h"

namespace utils::pipe {
namespace {

// Evaluated as an argument, so errno is captured before the logging call can overwrite it.
std::error_code lastError() { return {errno, std::system_category()}; }

}  // namespace

SharedMemorySection::~SharedMemorySection() {
    if (view_) ::munmap(view_, size_);
}

// The source is left with a null view_, so its destructor does not unmap what this object now
// owns.
SharedMemorySection::SharedMemorySection(SharedMemorySection&& other) noexcept
    : fd_(std::move(other.fd_)), view_(std::exchange(other.view_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SharedMemorySection& SharedMemorySection::operator=(SharedMemorySection&& other) noexcept {
    if (this != &other) {
        // The old mapping goes first, because munmap needs the address and size that are
        // overwritten below.
        if (view_) ::munmap(view_, size_);
        fd_ = std::move(other.fd_);
        view_ = std::exchange(other.view_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

core::Result<SharedMemorySection> SharedMemorySection::create(std::uint64_t size) {
    if (size == 0) {
        return logg::logAndReturnError(LOGG_HERE, std::make_error_code(std::errc::invalid_argument),
                                       "Empty shared memory section");
    }
    core::UniqueFd fd(::memfd_create("quorvane-shm", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) return logg::logAndReturnError(LOGG_HERE, lastError(), "Failed to create shared memory");
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        return logg::logAndReturnError(LOGG_HERE, lastError(), "Failed to size shared memory");
    }
    // Sealing follows ftruncate, as F_SEAL_GROW would refuse the resize from zero. Afterwards no
    // holder of the descriptor can change the size under a mapping or add further seals.
    if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        return logg::logAndReturnError(LOGG_HERE, lastError(), "Failed to seal shared memory");
    }
    return map(std::move(fd), size);
}

core::Result<SharedMemorySection> SharedMemorySection::map(core::UniqueFd fd, std::uint64_t size) {
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return logg::logAndReturnError(LOGG_HERE, lastError(), "Failed to map shared memory");
    // mmap accepts a length past the end of the file, but touching whole pages beyond it raises
    // SIGBUS, so a short file is refused here.
    if (size == 0 || static_cast<std::uint64_t>(status.st_size) < size) {
        return logg::logAndReturnErrorFmt(LOGG_HERE, std::make_error_code(std::errc::invalid_argument),
                                          "Shared memory section of {} bytes is smaller than {}", status.st_size,
                                          size);
    }
    void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (view == MAP_FAILED) return logg::logAndReturnError(LOGG_HERE, lastError(), "Failed to map shared memory");
    SharedMemorySection section;
    section.fd_ = std::move(fd);
    section.view_ = static_cast<std::uint8_t*>(view);
    section.size_ = size;
    return section;
}

core::Result<> SharedMemorySection::close() {
    // When munmap fails, view_, size_ and fd_ stay as they were. After a success, a second close
    // finds a null view_ and does nothing.
    if (view_ && ::munmap(view_, size_) != 0) {
        return logg::logAndReturnError(LOGG_HERE, lastError(), "Failed to unmap shared memory");
    }
    view_ = nullptr;
    size_ = 0;
    fd_.reset();
    return {};
}

}  // namespace utils::pipe
