#include <grp.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <vector>

#include "host/service/client_access.h"
#include "logg/log.h"

namespace host::service {

ClientAccess::Rules ClientAccess::systemRules() {
    Rules rules;
    rules.serviceUser = static_cast<std::uint32_t>(::geteuid());
    rules.hasLoginSession = [](std::uint32_t user) {
        // Any session of the user, active or not: an ssh login or a desktop
        // behind a lock screen counts; a lingering user manager does not.
        const int sessions = ::sd_uid_get_sessions(static_cast<uid_t>(user), 0, nullptr);
        if (sessions < 0) {
            logg::logAndReturnErrorFmt(LOGG_HERE, std::error_code(-sessions, std::system_category()),
                                       "Failed to read the login sessions of user {}", user);
        }
        return sessions > 0;
    };
    return rules;
}

std::optional<std::uint32_t> ClientAccess::groupNamed(const std::string& name) {
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(4096);
    for (;;) {
        const int rc = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !found) return std::nullopt;
        return static_cast<std::uint32_t>(found->gr_gid);
    }
}

}  // namespace host::service
