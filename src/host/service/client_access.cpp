/*
 * Decides whether a connecting user may be served, and logs a refusal once per user until that
 * user is admitted. admits gets the verdict from allowed, which reads only the rules, then updates
 * the set of refused users under the lock.
 */
#include "host/service/client_access.h"

#include <algorithm>
#include <utility>

#include "logg/log.h"

namespace host::service {

ClientAccess::ClientAccess(Rules rules) : rules_(std::move(rules)) {}

bool ClientAccess::allowed(std::int64_t user, const std::vector<std::uint32_t>& groups) const {
    if (user < 0) return false;
    const auto uid = static_cast<std::uint32_t>(user);
    if (uid == 0 || uid == rules_.serviceUser) return true;
    if (rules_.clientGroup && std::find(groups.begin(), groups.end(), *rules_.clientGroup) != groups.end()) {
        return true;
    }
    // Asked last: it reads logind's state, the others only the connection's.
    return rules_.hasLoginSession && rules_.hasLoginSession(uid);
}

bool ClientAccess::admits(std::int64_t user, const std::vector<std::uint32_t>& groups, std::string_view kind) {
    // Asked before locking, so a slow login-session lookup doesn't hold up other connections.
    const bool ok = allowed(user, groups);
    std::lock_guard lock(lock_);
    if (ok) {
        // Forgetting the user makes a later refusal log again.
        refused_.erase(user);
        return true;
    }
    // The insert succeeds only for a user not yet in the set, so repeated refusals stay silent.
    if (refused_.insert(user).second) {
        const std::string group = rules_.clientGroup ? "is not in the client group '" + rules_.clientGroupName + "'"
                                                     : "no client group is set";
        logg::logWarning("{} connection of user {} closed unserved: it is neither root nor the service's user, has no "
                         "login session, and {}; so are its next ones until one is admitted",
                         kind, user, group);
    }
    return false;
}

}  // namespace host::service
