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

}  // namespace

int main(int argc, char** argv) {
    using host::service::ServiceManager;
    // The service, unlike its clients, lives in the folders systemd makes for it.
    core::paths::useServiceManagerFolders(true);
    CLI::App app("Quorvane Service", "");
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
