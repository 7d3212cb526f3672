#pragma once

#include "core/result.h"
#include "host/service/module_list.h"

namespace host::service {

// Appends the built-in modules in their fixed order: PlugDetect, CtlInterface,
// HmdInterface, Bootloader, Settings, UiCoordinator, Movidius.
core::Result<> createBuiltinModules(ModuleList& modules);

}  // namespace host::service
