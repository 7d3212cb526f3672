/*
 * Puts a block of bytes into an anonymous in-memory file and returns its owning descriptor, ready
 * to be read from the start.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "sim/usb/bus.h"

namespace sim::usb {

core::Result<::usb::OwnedFd> makeDescriptorFile(std::span<const std::uint8_t> bytes) {
    ::usb::OwnedFd fd(::memfd_create("quorvane-sim-usb", MFD_CLOEXEC));
    if (!fd) return std::error_code(errno, std::system_category());
    std::size_t done = 0;
    // write may take fewer bytes than asked, so each round resumes at done; an empty span skips
    // the loop.
    while (done < bytes.size()) {
        const auto n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::error_code(errno, std::system_category());
        }
        done += static_cast<std::size_t>(n);
    }
    // Read from the start, as a device node reads its descriptors.
    if (::lseek(fd.get(), 0, SEEK_SET) < 0) return std::error_code(errno, std::system_category());
    return fd;
}

}  // namespace sim::usb
