#include "host/linux/service/service_manager.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/error_category.h"
#include "file_io/file.h"

namespace host::service {
namespace {

constexpr std::array<core::ErrorText, 3> kTexts{{
    {1, "The service already exists"},
    {2, "The service does not exist"},
    {3, "systemctl failed"},
}};

class ServiceManagerCategory final : public core::TableErrorCategory {
public:
    constexpr ServiceManagerCategory() noexcept
        : TableErrorCategory("service manager", kTexts, "(unrecognized service manager error)") {}
};

constinit core::ImmortalCategory<ServiceManagerCategory> category;

// std::filesystem reports errno values in the generic category.
std::error_code systemError(const std::error_code& ec) { return std::error_code(ec.value(), std::system_category()); }

// The executable as the first word of a unit's command line. systemd refuses
// an executable whose name holds a quote, a backslash or a control character,
// so those never reach a unit; in quotes, only '%' still needs escaping.
core::Result<std::string> commandWord(std::string_view executable) {
    std::string quoted = "\"";
    for (const char ch : executable) {
        const auto byte = static_cast<unsigned char>(ch);
        if (ch == '\\' || ch == '"' || ch == '\'' || byte < 0x20 || byte == 0x7f) return std::errc::invalid_argument;
        if (ch == '%') quoted += '%';
        quoted += ch;
    }
    quoted += '"';
    return quoted;
}

// Whether the path lies inside folder (an absolute path without a final '/').
bool under(const std::filesystem::path& executable, std::string_view folder) {
    const std::string text = executable.lexically_normal().string();
    return text.size() > folder.size() && text.compare(0, folder.size(), folder) == 0 && text[folder.size()] == '/';
}

}  // namespace

const std::error_category& serviceManagerCategory() { return category.object; }
std::error_code make_error_code(ServiceManagerError e) { return std::error_code(static_cast<int>(e), category.object); }

ServiceManager::Options ServiceManager::Options::fromEnvironment() {
    Options options;
    if (const char* dir = std::getenv("QUORVANE_UNIT_DIR"); dir && *dir) options.unitDir = dir;
    if (const char* program = std::getenv("QUORVANE_SYSTEMCTL"); program && *program) options.systemctl = program;
    return options;
}

ServiceManager::ServiceManager(std::string name, Options options)
    : unitName_(std::move(name) + ".service"), options_(std::move(options)) {
    if (!options_.run) options_.run = runProgram;
    if (!options_.clock) options_.clock = [] { return std::chrono::steady_clock::now(); };
    if (!options_.sleep) options_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    unitFile_ = options_.unitDir / unitName_;
}

core::Result<std::unique_ptr<ServiceManager>> ServiceManager::create(std::string name, Options options) {
    std::unique_ptr<ServiceManager> manager(new ServiceManager(std::move(name), std::move(options)));
    if (!manager->options_.executablePath.empty()) {
        manager->executablePath_ = manager->options_.executablePath;
    } else {
        std::error_code ec;
        manager->executablePath_ = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return systemError(ec);
        if (manager->executablePath_.empty()) return std::error_code(ENOENT, std::system_category());
    }
    if (auto opened = manager->openServiceManager(); !opened) return opened.error();
    return manager;
}

core::Result<> ServiceManager::openServiceManager() {
    if (managerOpen_) return {};
    std::error_code ec;
    if (!std::filesystem::is_directory(options_.unitDir, ec)) {
        return ec ? systemError(ec) : std::error_code(ENOTDIR, std::system_category());
    }
    managerOpen_ = true;
    return {};
}

core::Result<> ServiceManager::openService() {
    if (serviceOpen_) return {};
    std::error_code ec;
    const bool present = std::filesystem::exists(unitFile_, ec);
    if (ec) return systemError(ec);
    if (!present) return ServiceManagerError::ServiceDoesNotExist;
    serviceOpen_ = true;
    return {};
}

core::Result<std::string> ServiceManager::unitText(const std::filesystem::path& executable) {
    auto command = commandWord(executable.string());
    if (!command) return command.error();
    // The unit runs the executable where it was installed from, so the
    // sandbox must leave that place reachable: a home folder stays readable,
    // and a temporary folder is not replaced by a private one.
    const bool inHome = under(executable, "/home") || under(executable, "/root") || under(executable, "/run/user");
    const bool inTemporary = under(executable, "/tmp") || under(executable, "/var/tmp");
    return fmt::format(
        "[Unit]\n"
        "Description={}\n"
        // Two restarts, then none until 60 s have passed: the window counts every
        // start, the first one too, so a service that fails soon after its start
        // is started three times.
        "StartLimitIntervalSec=60\n"
        "StartLimitBurst=3\n"
        "\n"
        "[Service]\n"
        "Type=notify\n"
        "ExecStart={}\n"
        "User=root\n"
        "Restart=on-failure\n"
        "RestartSec=1ms\n"
        // Every client connection costs descriptors; the service caps its
        // connections well below this.
        "LimitNOFILE=8192\n"
        "RuntimeDirectory={}\n"
        "StateDirectory={}\n"
        "LogsDirectory={}\n"
        // The sandbox. The service needs: its three folders above (writable
        // under ProtectSystem=strict), the USB device nodes (usbfs, which root
        // opens as their owner, so no capability), netlink for libusb's hotplug
        // events, Unix sockets for its clients, systemd's notifications and
        // /dev/log, memfd sections passed over them, and read access to /sys,
        // /proc/self, the group database and logind's records under
        // /run/systemd (who may connect). It runs no other program, loads no
        // code at run time and generates none.
        "NoNewPrivileges=yes\n"
        "CapabilityBoundingSet=\n"
        "ProtectSystem=strict\n"
        "ProtectHome={}\n"
        "{}"
        "DevicePolicy=closed\n"
        "DeviceAllow=char-usb_device rw\n"
        "ProtectKernelTunables=yes\n"
        "ProtectKernelModules=yes\n"
        "ProtectKernelLogs=yes\n"
        "ProtectControlGroups=yes\n"
        "ProtectClock=yes\n"
        "ProtectHostname=yes\n"
        "ProtectProc=invisible\n"
        "ProcSubset=pid\n"
        // Netlink for the hotplug events: a private network would not see them.
        "RestrictAddressFamilies=AF_UNIX AF_NETLINK\n"
        "IPAddressDeny=any\n"
        "RestrictNamespaces=yes\n"
        "RestrictRealtime=yes\n"
        "RestrictSUIDSGID=yes\n"
        "LockPersonality=yes\n"
        "MemoryDenyWriteExecute=yes\n"
        "SystemCallArchitectures=native\n"
        "SystemCallFilter=@system-service\n"
        "SystemCallFilter=~@privileged @resources\n"
        // A call outside the filter fails as an error the service logs, rather
        // than killing it into a restart loop.
        "SystemCallErrorNumber=EPERM\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n",
        kServiceDescription, *command, kServiceName, kServiceName, kServiceName, inHome ? "read-only" : "yes",
        inTemporary ? "" : "PrivateTmp=yes\n");
}

core::Result<ProgramOutput> ServiceManager::systemctl(std::vector<std::string> args, bool captureOutput) {
    args.insert(args.begin(), options_.systemctl);
    return options_.run(args, captureOutput);
}

core::Result<> ServiceManager::runSystemctl(std::vector<std::string> args) {
    auto ran = systemctl(std::move(args), false);
    if (!ran) return ran.error();
    if (ran->exitStatus != 0) return ServiceManagerError::CommandFailed;
    return {};
}

core::Result<ServiceManager::State> ServiceManager::queryState() {
    auto ran = systemctl({"show", "-p", "ActiveState", "--value", unitName_}, true);
    if (!ran) return ran.error();
    if (ran->exitStatus != 0) return ServiceManagerError::CommandFailed;
    std::string_view state = ran->output;
    while (!state.empty() && (state.back() == '\n' || state.back() == ' ')) state.remove_suffix(1);
    // A unit that failed has stopped as well; systemd keeps it failed until reset.
    return State{state == "inactive" || state == "failed", state == "deactivating"};
}

core::Result<> ServiceManager::createService() {
    if (auto opened = openServiceManager(); !opened) return opened;
    auto text = unitText(executablePath_);
    if (!text) return text.error();
    {
        // Exclusive creation: an existing unit is never touched.
        auto file = file_io::open(unitFile_.string(), file_io::Access::Write, file_io::Disposition::CreateNew);
        if (!file) {
            if (file.error() == std::errc::file_exists) return ServiceManagerError::ServiceExists;
            return file.error();
        }
        serviceOpen_ = true;
        auto written = file_io::write(*file, text->data(), text->size());
        // Closing cannot report a failure; flushing first can.
        if (written) written = file_io::flush(*file);
        if (!written) {
            *file = file_io::File{};  // closed before it is removed
            removeUnitFile();
            return written;
        }
    }
    // systemd never loaded a unit it could not reload: nothing of it stays,
    // and a later install starts afresh. Once loaded, a unit that cannot be
    // enabled stays for uninstall to remove, as a created service stays registered.
    if (auto reloaded = runSystemctl({"daemon-reload"}); !reloaded) {
        removeUnitFile();
        return reloaded;
    }
    return runSystemctl({"enable", unitName_});
}

void ServiceManager::removeUnitFile() {
    std::error_code ignored;
    std::filesystem::remove(unitFile_, ignored);
    closeService();
}

core::Result<> ServiceManager::registerEventSource() { return {}; }
core::Result<> ServiceManager::removeEventSource() { return {}; }

core::Result<> ServiceManager::startService() {
    if (auto opened = openService(); !opened) return opened;
    return runSystemctl({"start", unitName_});
}

core::Result<> ServiceManager::stopServiceAndWait() {
    if (auto opened = openService(); !opened) return opened;
    auto state = queryState();
    if (!state) return state.error();
    if (!state->stopped && !state->stopPending) {
        // Without --no-block systemctl would wait for the stop itself, past our
        // time-out.
        if (auto sent = runSystemctl({"stop", "--no-block", unitName_}); !sent) return sent;
        state = queryState();
        if (!state) return state.error();
    }
    const auto start = options_.clock();
    while (!state->stopped) {
        options_.sleep(kStopPollInterval);
        state = queryState();
        if (!state) return state.error();
        if (state->stopped) break;
        if (options_.clock() - start > kStopTimeout) return std::errc::timed_out;
    }
    return {};
}

core::Result<> ServiceManager::deleteService() {
    if (auto opened = openService(); !opened) return opened;
    // disable reads the unit's install section, so it goes before the file.
    if (auto disabled = runSystemctl({"disable", unitName_}); !disabled) return disabled;
    std::error_code ec;
    std::filesystem::remove(unitFile_, ec);
    if (ec) return systemError(ec);
    closeService();
    return runSystemctl({"daemon-reload"});
}

}  // namespace host::service
