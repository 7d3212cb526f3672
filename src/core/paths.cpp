/*
 * Works out where the system's folders are, afresh on each call, from three static records that
 * hold variable names, a default and an optional override. The folder getters hand their record to
 * one resolver, and the setters write the override under the mutex the resolver takes to read it.
 * Nothing is cached, so a changed override, flag or environment variable shows in the next call.
 */
#include "core/paths.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

namespace core::paths {
namespace {

struct Location {
    const char* ownVariable;
    const char* systemdVariable;
    const char* fallback;
    std::filesystem::path override;
};

// Guards the three overrides and the service flag. As a function-local static it is built on first
// use.
std::mutex& lock() {
    static std::mutex m;
    return m;
}

Location runtimeLocation{"QUORVANE_RUNTIME_DIR", "RUNTIME_DIRECTORY", "/run/quorvane", {}};
Location stateLocation{"QUORVANE_STATE_DIR", "STATE_DIRECTORY", "/var/lib/quorvane", {}};
Location logsLocation{"QUORVANE_LOG_DIR", "LOGS_DIRECTORY", "/var/log/quorvane", {}};
bool serviceManagerFolders = false;

std::filesystem::path resolve(const Location& loc) {
    bool fromServiceManager = false;
    {
        // The lock covers the shared override and flag alone; the flag is copied out so that the
        // environment is read after the lock is released.
        std::lock_guard guard(lock());
        if (!loc.override.empty()) return loc.override;
        fromServiceManager = serviceManagerFolders;
    }
    // A variable that is set but empty counts as unset, here and for systemd's below.
    if (const char* own = std::getenv(loc.ownVariable); own && *own) return own;
    // systemd passes a colon-separated list when a unit names several folders;
    // the first one is ours.
    const char* sd = fromServiceManager ? std::getenv(loc.systemdVariable) : nullptr;
    if (sd && *sd) {
        std::string_view list(sd);
        // Without a colon, find gives npos and substr keeps the whole text: "/a:/b" gives "/a",
        // and "/a" stays "/a".
        return std::filesystem::path(std::string(list.substr(0, list.find(':'))));
    }
    return loc.fallback;
}

void set(Location& loc, std::filesystem::path dir) {
    std::lock_guard guard(lock());
    loc.override = std::move(dir);
}

}  // namespace

std::filesystem::path runtimeDir() { return resolve(runtimeLocation); }
std::filesystem::path stateDir() { return resolve(stateLocation); }
std::filesystem::path logsDir() { return resolve(logsLocation); }
std::filesystem::path userStateDir() {
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state) return state;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "") / ".local/state";
}

std::filesystem::path serviceLogFile() { return logsDir() / "service.log"; }

void useServiceManagerFolders(bool use) {
    std::lock_guard guard(lock());
    serviceManagerFolders = use;
}

void setRuntimeDir(std::filesystem::path dir) { set(runtimeLocation, std::move(dir)); }
void setStateDir(std::filesystem::path dir) { set(stateLocation, std::move(dir)); }
void setLogsDir(std::filesystem::path dir) { set(logsLocation, std::move(dir)); }

}  // namespace core::paths
