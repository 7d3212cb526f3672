#pragma once

#include "host/linux/service/service_manager.h"

namespace host::service {

// The "install" and "uninstall" runs of the executable. Each returns the exit
// code of the process: 1 on the failures that end the run, otherwise 0.
[[nodiscard]] int installService(ServiceManager::Options options);
[[nodiscard]] int uninstallService(ServiceManager::Options options);

}  // namespace host::service
