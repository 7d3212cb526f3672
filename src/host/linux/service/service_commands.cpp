/*
 * Turns the install and uninstall runs into sequences of ServiceManager calls and maps their
 * results to an exit code. Each run creates its own manager, and no state passes between them.
 * Creating or deleting the service decides the outcome, while trouble with the event source is
 * only logged.
 */
#include "host/linux/service/service_commands.h"

#include "logg/log.h"

namespace host::service {
namespace {

// Logs the failure itself, so callers only test for null and return 1.
std::unique_ptr<ServiceManager> createManager(ServiceManager::Options options) {
    auto manager = ServiceManager::create(std::string(kServiceName), std::move(options));
    if (!manager) {
        logg::logAndReturnError(LOGG_HERE, manager, "Failed to create service manager");
        return nullptr;
    }
    return std::move(*manager);
}

}  // namespace

int installService(ServiceManager::Options options) {
    auto manager = createManager(std::move(options));
    if (!manager) return 1;
    if (auto created = manager->createService(); !created) {
        if (created.error() == ServiceManagerError::ServiceExists) {
            logg::logError("Cannot install - Service already exists");
        } else {
            logg::logAndReturnError(LOGG_HERE, created, "Failed to install service");
        }
        return 1;
    }
    // The service exists from here on, so a failure to register the event source or to start it is
    // logged and the run still returns 0.
    if (auto registered = manager->registerEventSource(); !registered) {
        logg::logAndReturnError(LOGG_HERE, registered, "Failed to add event source");
    }
    if (auto started = manager->startService(); !started) {
        logg::logAndReturnError(LOGG_HERE, started, "Failed to start service");
    }
    return 0;
}

int uninstallService(ServiceManager::Options options) {
    auto manager = createManager(std::move(options));
    if (!manager) return 1;
    // Stops the service before deleting it. A missing service ends the run, but after other stop
    // failures the deletion is still tried.
    if (auto stopped = manager->stopServiceAndWait(); !stopped) {
        if (stopped.error() == ServiceManagerError::ServiceDoesNotExist) {
            logg::logError("Cannot stop service for install - Service doesn't exist");
            return 1;
        }
        logg::logAndReturnError(LOGG_HERE, stopped, "Failed to stop service");
    }
    if (auto deleted = manager->deleteService(); !deleted) {
        if (deleted.error() == ServiceManagerError::ServiceDoesNotExist) {
            logg::logError("Cannot uninstall - Service doesn't exist");
        } else {
            logg::logAndReturnError(LOGG_HERE, deleted, "Failed to uninstall service");
        }
        return 1;
    }
    // Reached only once the service is deleted; a failed deletion returns earlier and leaves the
    // event source registered.
    if (auto removed = manager->removeEventSource(); !removed) {
        logg::logAndReturnError(LOGG_HERE, removed, "Failed to remove event source");
    }
    return 0;
}

}  // namespace host::service
