#include "host/service/builtin_modules.h"

#include "host/service/builtin/plugdetect.h"
#include "host/service/builtin/settings_module.h"
#include "host/service/builtin/ui_coordinator.h"
#include "host/service/ctl/ctl_module.h"

namespace host::service {

// The device modules (control interface, HMD interface, bootloader, Movidius)
// take their places between PlugDetect and Settings, and after the UI
// coordinator, as they are built.
core::Result<> createBuiltinModules(ModuleList& modules) {
    modules.append(makePlugDetectModule());
    modules.append(CtlInterfaceModule::create());
    modules.append(makeSettingsModule());
    modules.append(makeUiCoordinatorModule());
    return {};
}

}  // namespace host::service
