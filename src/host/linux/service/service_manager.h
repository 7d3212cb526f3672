#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "core/result.h"
#include "host/linux/service/program.h"

namespace host::service {

// The service as systemd knows it: the unit "quorvane.service".
inline constexpr std::string_view kServiceName = "quorvane";
inline constexpr std::string_view kServiceDescription = "Provides management and control of Quorvane holographic glasses.";

// Failures of the service manager that are not failures of a system call.
enum class ServiceManagerError {
    ServiceExists = 1,        // its unit file is already there
    ServiceDoesNotExist = 2,  // it has no unit file
    CommandFailed = 3,        // systemctl ran and reported a failure
};

const std::error_category& serviceManagerCategory();
std::error_code make_error_code(ServiceManagerError e);

// Installs, starts, stops and removes the service through systemd: its unit
// file in the unit folder, and systemctl for everything systemd does with it.
// One per install or uninstall run.
class ServiceManager {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Sleeper = std::function<void(std::chrono::milliseconds)>;
    using CommandRunner =
        std::function<core::Result<ProgramOutput>(const std::vector<std::string>& argv, bool captureOutput)>;

    struct Options {
        std::filesystem::path unitDir = "/etc/systemd/system";
        std::string systemctl = "systemctl";
        // Empty: the running executable.
        std::filesystem::path executablePath;
        // Empty members stand for runProgram, the steady clock and a real sleep.
        CommandRunner run;
        Clock clock;
        Sleeper sleep;

        // The defaults, with the unit folder and the systemctl program taken from
        // QUORVANE_UNIT_DIR and QUORVANE_SYSTEMCTL when they are set.
        static Options fromEnvironment();
    };

    // systemd gives no wait hint; this is how long a stop waits between polls.
    static constexpr std::chrono::milliseconds kStopPollInterval{100};
    static constexpr std::chrono::seconds kStopTimeout{10};

    [[nodiscard]] static core::Result<std::unique_ptr<ServiceManager>> create(std::string name, Options options);

    [[nodiscard]] core::Result<> createService();
    [[nodiscard]] core::Result<> registerEventSource();
    [[nodiscard]] core::Result<> startService();
    [[nodiscard]] core::Result<> stopServiceAndWait();
    [[nodiscard]] core::Result<> deleteService();
    [[nodiscard]] core::Result<> removeEventSource();

    const std::filesystem::path& unitFile() const { return unitFile_; }
    // The unit file's text for this executable, with the sandbox the service
    // runs in; invalid_argument for a path that systemd would not run.
    [[nodiscard]] static core::Result<std::string> unitText(const std::filesystem::path& executable);

private:
    ServiceManager(std::string name, Options options);

    core::Result<> openServiceManager();
    core::Result<> openService();
    void closeService() { serviceOpen_ = false; }
    // Removes a unit file this run wrote and could not finish.
    void removeUnitFile();

    core::Result<ProgramOutput> systemctl(std::vector<std::string> args, bool captureOutput);
    core::Result<> runSystemctl(std::vector<std::string> args);
    // Whether the unit has stopped; stopPending tells a stop in progress apart.
    struct State {
        bool stopped;
        bool stopPending;
    };
    core::Result<State> queryState();

    std::string unitName_;
    Options options_;
    std::filesystem::path unitFile_;
    std::filesystem::path executablePath_;
    bool managerOpen_ = false;
    bool serviceOpen_ = false;
};

}  // namespace host::service

template <>
struct std::is_error_code_enum<host::service::ServiceManagerError> : std::true_type {};
