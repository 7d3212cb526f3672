/*
 * Sends service state reports to the AF_UNIX datagram socket whose name was given at construction.
 * The constructor opens one unconnected socket and keeps it; each notify() call checks the name,
 * builds the address afresh and sends the message as a single datagram. A failure comes back as an
 * error code, while an unset name counts as success.
 */
#include "host/linux/service/systemd_notifier.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace host::service {

SystemdNotifier::SystemdNotifier(std::string socketName) : socketName_(std::move(socketName)) {
    // enabled() reads the stored member, not the moved-from parameter. A missing descriptor
    // surfaces later, as EBADF from notify().
    if (enabled()) socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

SystemdNotifier SystemdNotifier::fromEnvironment() {
    const char* name = std::getenv("NOTIFY_SOCKET");
    return SystemdNotifier(name ? name : "");
}

core::Result<> SystemdNotifier::notify(std::string_view message) const {
    if (!enabled()) return {};
    if (!socket_) return std::error_code(EBADF, std::system_category());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const bool abstract = socketName_.front() == '@';
    // A path needs room for its terminator; an abstract name has none.
    const std::size_t room = sizeof address.sun_path - (abstract ? 0 : 1);
    if ((!abstract && socketName_.front() != '/') || socketName_.size() > room) {
        return std::make_error_code(std::errc::invalid_argument);
    }
    std::memcpy(address.sun_path, socketName_.data(), socketName_.size());
    // An abstract name is the bytes after a leading NUL, and its length is
    // the address length.
    if (abstract) address.sun_path[0] = '\0';
    // "/run/n" gives the offset + 6 + 1, counting the terminator; "@abc" gives the offset + 4, as
    // the leading NUL takes the place of the '@'.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName_.size() + (abstract ? 0 : 1));
    const ssize_t sent = ::sendto(socket_.get(), message.data(), message.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), length);
    if (sent < 0) return std::error_code(errno, std::system_category());
    return {};
}

}  // namespace host::service
