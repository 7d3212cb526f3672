#pragma once

#include <ostrivel.h>

namespace velmora::host {

// The client library's functions the glue calls, as a table so that a build
// without the library (and the tests) can supply its own.
struct Exports {
    decltype(&::init) init;
    decltype(&::getConnectedDevices) getConnectedDevices;
    decltype(&::getBootloaderStatus) getBootloaderStatus;
    decltype(&::bootBootloader) bootBootloader;
    decltype(&::setBootConfig) setBootConfig;
    decltype(&::getWands) getWands;
    decltype(&::pairWand) pairWand;
    decltype(&::cancelPairWand) cancelPairWand;
    decltype(&::flashWand) flashWand;
    decltype(&::queryHmdLock) queryHmdLock;
    decltype(&::requestShowUi) requestShowUi;
    decltype(&::getIntegerSetting) getIntegerSetting;
    decltype(&::getFloatingSetting) getFloatingSetting;
    decltype(&::getStringSetting) getStringSetting;
    decltype(&::setIntegerSetting) setIntegerSetting;
    decltype(&::setFloatingSetting) setFloatingSetting;
    decltype(&::setStringSetting) setStringSetting;
    decltype(&::setServiceStateCallback) setServiceStateCallback;
    decltype(&::setShowHideUiCallback) setShowHideUiCallback;
    decltype(&::setConnectedDevicesCallback) setConnectedDevicesCallback;
    decltype(&::setBootloaderStatusCallback) setBootloaderStatusCallback;
    decltype(&::setWandsCallback) setWandsCallback;
    decltype(&::setHmdLocksCallback) setHmdLocksCallback;
    decltype(&::setIntegerSettingCallback) setIntegerSettingCallback;
};

// The real library's functions (library_exports.cpp, linked with the library).
Exports libraryExports();

// A library that never reaches a service: every operation answers NotConnected.
Exports disconnectedExports();

}  // namespace velmora::host
