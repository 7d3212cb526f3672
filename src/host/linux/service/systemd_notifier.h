#pragma once

#include <string>
#include <string_view>

#include "core/linux/unique_fd.h"
#include "core/result.h"

namespace host::service {

// Tells systemd about the service's state: datagrams of "KEY=value" lines on
// the socket named by $NOTIFY_SOCKET. Without that socket every report goes
// nowhere, as when the service runs by hand.
class SystemdNotifier {
public:
    // An empty name sends nothing. A name starting with '@' is an abstract
    // socket; anything else must be an absolute path.
    explicit SystemdNotifier(std::string socketName);
    static SystemdNotifier fromEnvironment();

    bool enabled() const noexcept { return !socketName_.empty(); }
    [[nodiscard]] core::Result<> notify(std::string_view message) const;

private:
    std::string socketName_;
    core::UniqueFd socket_;
};

}  // namespace host::service
