#pragma once

#include <cstdint>

// Every request and broadcast ID of the host protocol, in one place. Some IDs
// serve both as a request and as the broadcast that announces the same record.
namespace host::proto {

// Service-level requests (built-in modules and the bootloader module).
inline constexpr std::uint16_t kGetConnectedDevices = 0x1000;  // request and broadcast
inline constexpr std::uint16_t kGetBootloaderStatus = 0x1200;  // request and broadcast
inline constexpr std::uint16_t kBootFirmware = 0x1210;
inline constexpr std::uint16_t kBootBinaryData = 0x1211;
inline constexpr std::uint16_t kBootBinaryHeader = 0x1220;
inline constexpr std::uint16_t kSetBootConfig = 0x1230;
inline constexpr std::uint16_t kSettingSet = 0x1300;
inline constexpr std::uint16_t kGetSetting = 0x1301;  // request and setting-changed broadcast
inline constexpr std::uint16_t kRequestShowUi = 0x1410;
inline constexpr std::uint16_t kRequestHideUi = 0x1411;
inline constexpr std::uint16_t kShowUi = 0x1412;  // broadcast
inline constexpr std::uint16_t kHideUi = 0x1413;  // broadcast

// Control-interface module.
inline constexpr std::uint16_t kLockCtlInterface = 0x2000;
inline constexpr std::uint16_t kUnlockCtlInterface = 0x2001;
inline constexpr std::uint16_t kGetWands0 = 0x2100;
inline constexpr std::uint16_t kBeginWandPairing = 0x2101;
inline constexpr std::uint16_t kFinishWandPairing = 0x2102;
inline constexpr std::uint16_t kCancelWandPairing = 0x2103;
inline constexpr std::uint16_t kRemoveWand = 0x2104;
inline constexpr std::uint16_t kGetWands1 = 0x2105;  // request only, never broadcast
inline constexpr std::uint16_t kWandBinaryHeader = 0x2110;
inline constexpr std::uint16_t kWandBinaryData = 0x2111;
inline constexpr std::uint16_t kFlashWandFirmware = 0x2112;
inline constexpr std::uint16_t kSubscribeSensorData = 0x2120;
inline constexpr std::uint16_t kSetStreamConfig = 0x2121;
inline constexpr std::uint16_t kSubscribeWandStream = 0x2200;

// HMD-interface module.
inline constexpr std::uint16_t kLockHmdInterface = 0x3000;
inline constexpr std::uint16_t kUnlockHmdInterface = 0x3001;
inline constexpr std::uint16_t kHmdLocksChanged = 0x3002;  // broadcast, empty
inline constexpr std::uint16_t kQueryHmdLock = 0x3003;

}  // namespace host::proto
