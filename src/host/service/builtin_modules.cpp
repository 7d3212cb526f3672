#include "host/service/builtin_modules.h"

#include "host/service/bootloader/bootloader_module.h"
#include "host/service/builtin/plugdetect.h"
#include "host/service/builtin/settings_module.h"
#include "host/service/builtin/ui_coordinator.h"
#include "host/service/ctl/ctl_module.h"
#include "host/service/hmd/hmd_interface_module.h"
#include "host/service/movidius/movidius_module.h"

namespace host::service {

namespace {

// The bootloader module tells the control-interface module when the glasses
// run firmware other than the built-in image, so that it skips its version check.
class CtlFirmwareOverride final : public FirmwareOverrideListener {
public:
    explicit CtlFirmwareOverride(std::shared_ptr<CtlInterfaceModule> ctl) : ctl_(std::move(ctl)) {}
    void setFirmwareOverridden(bool overridden) override { ctl_->setFirmwareOverridden(overridden); }

private:
    std::shared_ptr<CtlInterfaceModule> ctl_;
};

}  // namespace

core::Result<> createBuiltinModules(ModuleList& modules) {
    modules.append(makePlugDetectModule());
    auto ctl = CtlInterfaceModule::create();
    modules.append(ctl);
    modules.append(makeHmdInterfaceModule());
    modules.append(makeBootloaderModule(std::make_shared<CtlFirmwareOverride>(ctl)));
    modules.append(makeSettingsModule());
    modules.append(makeUiCoordinatorModule());
    modules.append(makeMovidiusModule());
    return {};
}

}  // namespace host::service
