#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace host::service {

// Who may use the service's sockets: root, the user the service runs as (a
// service run in the foreground by a user serves that user's programs), users
// with a login session, and members of the client group. The sockets are open
// to every local account so that the peer's credentials can be read; any
// other peer's connection is closed unserved.
class ClientAccess {
public:
    struct Rules {
        std::uint32_t serviceUser = 0;
        // Members (by the peer's group or its supplementary groups) are
        // admitted; none when absent.
        std::optional<std::uint32_t> clientGroup;
        // Said in the warning about a refused peer.
        std::string clientGroupName;
        // Whether the user has a login session now.
        std::function<bool(std::uint32_t user)> hasLoginSession;
    };

    // The rules of this process: its own effective user, login sessions as
    // systemd-logind keeps them, no client group.
    static Rules systemRules();
    // The group of that name, as the system's group database has it.
    static std::optional<std::uint32_t> groupNamed(const std::string& name);

    explicit ClientAccess(Rules rules);

    // Whether a peer of this user and these groups may be served. A refused
    // user is warned about once per spell: until one of its connections is
    // admitted again. Any thread.
    bool admits(std::int64_t user, const std::vector<std::uint32_t>& groups, std::string_view kind);

private:
    bool allowed(std::int64_t user, const std::vector<std::uint32_t>& groups) const;

    const Rules rules_;
    std::mutex lock_;
    std::set<std::int64_t> refused_;
};

}  // namespace host::service
