/*
 * Binds the channel's function table to the client library's real functions, so that calls through
 * Exports go straight to it.
 */
#include "velmora/host/exports.h"

namespace velmora::host {

Exports libraryExports() {
    // The entries have no field names and are matched by position, so their order must stay that
    // of the fields in Exports.
    return Exports{
        ::init,
        ::getConnectedDevices,
        ::getBootloaderStatus,
        ::bootBootloader,
        ::setBootConfig,
        ::getWands,
        ::pairWand,
        ::cancelPairWand,
        ::flashWand,
        ::queryHmdLock,
        ::requestShowUi,
        ::getIntegerSetting,
        ::getFloatingSetting,
        ::getStringSetting,
        ::setIntegerSetting,
        ::setFloatingSetting,
        ::setStringSetting,
        ::setServiceStateCallback,
        ::setShowHideUiCallback,
        ::setConnectedDevicesCallback,
        ::setBootloaderStatusCallback,
        ::setWandsCallback,
        ::setHmdLocksCallback,
        ::setIntegerSettingCallback,
    };
}

}  // namespace velmora::host
