#include "host/service/builtin_modules.h"

#include "host/service/bootloader/bootloader_module.h"
#include "host/service/builtin/plugdetect.h"
#include "host/service/builtin/settings_module.h"
#include "host/service/builtin/ui_coordinator.h"
#include "host/service/movidius/movidius_module.h"

namespace host::service {

// The control-interface and HMD-interface modules take their places after
// PlugDetect as they are built; the bootloader module is then handed the
// control-interface module in place of null.
core::Result<> createBuiltinModules(ModuleList& modules) {
    modules.append(makePlugDetectModule());
    modules.append(makeBootloaderModule(nullptr));
    modules.append(makeSettingsModule());
    modules.append(makeUiCoordinatorModule());
    modules.append(makeMovidiusModule());
    return {};
}

}  // namespace host::service
