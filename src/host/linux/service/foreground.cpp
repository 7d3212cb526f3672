#include "host/linux/service/foreground.h"

#include <pthread.h>
#include <signal.h>

#include "logg/log.h"

namespace host::service {

core::Result<> runService() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Blocked, the stop signals wait for sigwait below instead of ending the
    // process before the service has shut down.
    if (const int rc = ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr); rc != 0) {
        return std::error_code(rc, std::system_category());
    }
    logg::logInfo("Service Started");
    int signal = 0;
    if (const int rc = ::sigwait(&stopSignals, &signal); rc != 0) {
        return std::error_code(rc, std::system_category());
    }
    logg::logInfo("Service stopped");
    return {};
}

}  // namespace host::service
