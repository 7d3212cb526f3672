/*
 * Closes the old descriptor when another replaces it; resetting to the same one keeps it open.
 */
#include "utils/usb/owned_fd.h"

#include <unistd.h>

namespace usb {

void OwnedFd::reset(int fd) noexcept {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

}  // namespace usb
