#include <CLI/CLI.hpp>

#include "core/paths.h"
#include "host/linux/service/foreground.h"
#include "host/linux/service/service_commands.h"
#include "host/linux/service/service_logging.h"
#include "logg/linux/syslog_log_handler.h"
#include "logg/log.h"

namespace {

// A subcommand's failure ends the run with its exit code; the library's exit
// routine returns that code without printing anything more.
void exitOnFailure(int code) {
    if (code != 0) throw CLI::RuntimeError(code);
}

// What --help says after the subcommands: the run without one, and every
// environment variable the executable reads.
constexpr const char* kHelpFooter = R"(Without a subcommand it runs the service in the foreground, as systemd starts it
(a unit of Type=notify); SIGTERM or Ctrl-C stops it.

Who may connect: root, the user the service runs as, users with a login session
(systemd-logind's), and members of the group QUORVANE_CLIENT_GROUP names. Every
other local user's connections are closed unserved, with one warning in the log.

Environment:
  QUORVANE_USB          the USB backend: "libusb" (the default) or "sim", simulated devices
  QUORVANE_USB_SIM      the simulated devices, for example
                        "bootloader:QV0001:wands=2,glasses:QV0002,movidius"
  QUORVANE_RUNTIME_DIR  the folder of the service's sockets (default /run/quorvane)
  QUORVANE_STATE_DIR    the folder of its settings and firmware (default /var/lib/quorvane)
  QUORVANE_LOG_DIR      the folder of its log files (default /var/log/quorvane)
  QUORVANE_CLIENT_GROUP a group whose members may connect without a login session
                        (daemon accounts, for instance); none by default
  RUNTIME_DIRECTORY, STATE_DIRECTORY, LOGS_DIRECTORY
                        the same three folders as systemd hands them to its unit,
                        used where the QUORVANE_ variable is not set
  NOTIFY_SOCKET         systemd's socket for the service's state reports
  QV_WAND_BOOTSTRAP_CSV a CSV file that records the wands' first pose fixes
  QUORVANE_MAX_CONNECTIONS
                        request and broadcast connections of each kind, all users (256)
  QUORVANE_MAX_CONNECTIONS_PER_USER
                        connections of each kind one local user may hold (32)
  QUORVANE_START_TIMEOUT_MS
                        how long a connection may wait before its first request (10000)
  QUORVANE_MAX_STREAMS_PER_CONNECTION, QUORVANE_MAX_STREAMS_PER_USER
                        stream subscriptions of each kind (8 per connection, 16 per user)
  QUORVANE_MAX_UNKNOWN_SERIALS_PER_CONNECTION
                        locks and reservations for glasses never connected (4)
  QUORVANE_UPLOAD_MIB_PER_USER, QUORVANE_UPLOAD_MIB
                        upload memory in MiB, per user and in all (64, 256)
  QUORVANE_UNIT_DIR     install, uninstall: the unit folder (default /etc/systemd/system)
  QUORVANE_SYSTEMCTL    install, uninstall: the systemctl program (default systemctl)
)";

}  // namespace

int main(int argc, char** argv) {
    using host::service::ServiceManager;
    // The service, unlike its clients, lives in the folders systemd makes for it.
    core::paths::useServiceManagerFolders(true);
    CLI::App app("Quorvane Service", "");
    app.footer(kHelpFooter);
    app.add_subcommand("install", "Install the service")->callback([] {
        exitOnFailure(host::service::installService(ServiceManager::Options::fromEnvironment()));
    });
    app.add_subcommand("uninstall", "Uninstall the service")->callback([] {
        exitOnFailure(host::service::uninstallService(ServiceManager::Options::fromEnvironment()));
    });
    app.require_subcommand(0, 1);
    CLI11_PARSE(app, argc, argv);
    if (!app.get_subcommands().empty()) return 0;

    host::service::initLogging(std::make_shared<logg::SyslogLogHandler>("quorvane-service"));
    auto ran = host::service::runServiceDispatcher();
    if (!ran) logg::logAndReturnError(LOGG_HERE, ran, "Abnormal service startup/termination");
    // Writes out every line still queued for the sinks; nothing may log after it.
    logg::setLogger(nullptr);
    // A failed start or an aborted core ends as failed, so that systemd restarts it.
    return ran ? 0 : 1;
}
