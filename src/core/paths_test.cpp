/*
 * Checks the order in which the folder sources win: override, own variable, systemd's variable,
 * default. The sources are process-wide, so a guard object first clears the folder variables, sets
 * those of the case, and on destruction restores them and switches the service flag off. The first
 * test walks a table of environments with the flag off and on; the second sets an override on top
 * of both kinds of variable and takes it away again.
 */
#include "core/paths.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace core::paths {
namespace {

// A folder variable the resolver reads must be listed here, or a value from the machine running
// the tests would leak into the cases.
constexpr const char* kVariables[] = {"QUORVANE_RUNTIME_DIR", "QUORVANE_STATE_DIR", "QUORVANE_LOG_DIR",
                                      "RUNTIME_DIRECTORY",    "STATE_DIRECTORY",    "LOGS_DIRECTORY"};

// Sets exactly the given folder variables for one case and puts back what the
// process had afterwards.
class FolderEnvironment {
public:
    // Saves and clears first, then sets, so a variable absent from the given map is unset during
    // the case. A name outside kVariables would be set but not restored.
    explicit FolderEnvironment(const std::map<std::string, std::string>& set) {
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
            ::unsetenv(name);
        }
        for (const auto& [name, value] : set) ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~FolderEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        // The flag belongs to the process, not to this object, so leaving it on would change later
        // tests.
        useServiceManagerFolders(false);
    }

private:
    // An empty optional means the variable was unset, which is kept apart from set to an empty
    // string.
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(Paths, SystemdFoldersCountInTheServiceAlone) {
    const std::map<std::string, std::string> systemd{
        {"RUNTIME_DIRECTORY", "/run/client-unit:/run/second"},
        {"STATE_DIRECTORY", "/var/lib/client-unit"},
        {"LOGS_DIRECTORY", "/var/log/client-unit"},
    };
    // Holds both kinds of variable at once, so the cases using it show which kind wins.
    auto withOwn = systemd;
    withOwn.insert({{"QUORVANE_RUNTIME_DIR", "/srv/q/run"}, {"QUORVANE_STATE_DIR", "/srv/q/state"},
                    {"QUORVANE_LOG_DIR", "/srv/q/log"}});
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        bool service;
        std::vector<std::string> expected;  // runtime, state, logs
    };
    const std::vector<Case> cases{
        {"nothing set", {}, false, {"/run/quorvane", "/var/lib/quorvane", "/var/log/quorvane"}},
        {"a client that is a unit of its own", systemd, false,
         {"/run/quorvane", "/var/lib/quorvane", "/var/log/quorvane"}},
        {"the service under systemd: the first folder of each list", systemd, true,
         {"/run/client-unit", "/var/lib/client-unit", "/var/log/client-unit"}},
        {"own variables before systemd's, in the client", withOwn, false, {"/srv/q/run", "/srv/q/state", "/srv/q/log"}},
        {"own variables before systemd's, in the service", withOwn, true, {"/srv/q/run", "/srv/q/state", "/srv/q/log"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Needs a name: an unnamed temporary would restore the environment before the checks below
        // run.
        FolderEnvironment environment(c.environment);
        useServiceManagerFolders(c.service);
        EXPECT_EQ((std::vector<std::string>{runtimeDir().string(), stateDir().string(), logsDir().string()}),
                  c.expected);
        EXPECT_EQ(serviceLogFile().string(), c.expected[2] + "/service.log");
    }
}

TEST(Paths, AnOverrideComesFirst) {
    // The own variable and systemd's are both set and the flag is on, so the override has to beat
    // two live sources.
    FolderEnvironment environment({{"QUORVANE_RUNTIME_DIR", "/srv/q/run"}, {"RUNTIME_DIRECTORY", "/run/unit"}});
    useServiceManagerFolders(true);
    setRuntimeDir("/tmp/test-run");
    EXPECT_EQ(runtimeDir(), "/tmp/test-run");
    // Removing the override brings the own variable back, and leaves no override behind for other
    // tests in this process.
    setRuntimeDir({});
    EXPECT_EQ(runtimeDir(), "/srv/q/run");
}

}  // namespace
}  // namespace core::paths
