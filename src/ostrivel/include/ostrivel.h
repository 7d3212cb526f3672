/* Ostrivel: the client library of the Quorvane service.
 *
 * A host program calls init() once, registers its callbacks and then calls the
 * operations from any thread. Every function returns a ShimResult. Texts are
 * passed as (pointer, length) pairs; records are the caller's, in the layout
 * declared here (natural alignment, fields in declaration order).
 *
 * Compiles as C99 and as C++. */
#ifndef OSTRIVEL_H
#define OSTRIVEL_H

#include <stddef.h>
#include <stdint.h>

#if defined(OSTRIVEL_BUILDING)
#define OSTRIVEL_API __attribute__((visibility("default")))
#else
#define OSTRIVEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t ShimResult;
enum {
    ShimResult_Ok = 0,
    ShimResult_NotConnected = 1,
    ShimResult_Error = 2,
    ShimResult_NotLocked = 3,
    ShimResult_InvalidArgument = 4,
    ShimResult_DeviceNotFound = 5,
    ShimResult_TargetNotFound = 6,
    ShimResult_InvalidState = 7,
    ShimResult_InvalidResult = 8,
    ShimResult_NotFound = 9,
    ShimResult_Failed = 10,
    ShimResult_Overflow = 11,
    ShimResult_InProgress = 12
};

#define OSTRIVEL_SERIAL_SIZE 32
#define OSTRIVEL_TEXT_SIZE 261
#define OSTRIVEL_MAX_DEVICES 4
#define OSTRIVEL_MAX_WANDS 8

/* Device kinds of ConnectedDevice.type. */
enum {
    OstrivelDevice_Unknown = 0,
    OstrivelDevice_MovidiusBootloader = 1,
    OstrivelDevice_HmdBootloader = 2,
    OstrivelDevice_Hmd = 3,
    OstrivelDevice_HmdBooting = 4
};

/* WandPairingReply0Packet.status. */
enum {
    OstrivelPairing_NotLocked = 1,
    OstrivelPairing_Started = 2,
    OstrivelPairing_InProgress = 3,
    OstrivelPairing_NotPairing = 4,
    OstrivelPairing_Paired = 5,
    OstrivelPairing_Cancelled = 6
};

typedef struct ConnectedDevice {
    uint8_t type;
    char id[OSTRIVEL_SERIAL_SIZE];
    char path[OSTRIVEL_TEXT_SIZE];
} ConnectedDevice;

typedef struct GetConnectedDevices0Packet {
    uint8_t count;
    ConnectedDevice devices[OSTRIVEL_MAX_DEVICES];
} GetConnectedDevices0Packet;

typedef struct BootloaderStatus {
    uint64_t status;
    uint64_t errorCode;
    char serial[OSTRIVEL_SERIAL_SIZE];
} BootloaderStatus;

typedef struct GetBootloaderStatus0Packet {
    uint8_t count;
    BootloaderStatus statuses[OSTRIVEL_MAX_DEVICES];
} GetBootloaderStatus0Packet;

typedef struct WandDescription1 {
    uint32_t sessionId;
    uint8_t mappedId;
    uint8_t majorVersion;
    uint8_t minorVersion;
    uint16_t patchVersion;
    uint8_t hash[20];
    uint32_t statusFlags;
    char serial[OSTRIVEL_SERIAL_SIZE];
    uint8_t extraBytes[16];
    uint32_t pcbRevision;
    uint32_t imuChip;
    uint64_t extra0;
    uint64_t extra1;
} WandDescription1;

typedef struct WandDescriptions1Packet {
    char serial[OSTRIVEL_SERIAL_SIZE];
    uint8_t count;
    WandDescription1 wands[OSTRIVEL_MAX_WANDS];
    uint64_t fwMajor;
    uint64_t fwMinor;
    uint64_t fwPatch;
} WandDescriptions1Packet;

typedef struct HmdLockRequest0Packet {
    char serial[OSTRIVEL_SERIAL_SIZE];
    uint64_t processId;
    uint8_t sdkType;
    char sdkVersion[OSTRIVEL_TEXT_SIZE];
    char name[OSTRIVEL_TEXT_SIZE];
    char appId[OSTRIVEL_TEXT_SIZE];
    char appVersion[OSTRIVEL_TEXT_SIZE];
    uint64_t flags;
} HmdLockRequest0Packet;

typedef struct WandPairingReply0Packet {
    uint8_t status;
    char code[7];
} WandPairingReply0Packet;

/* A record without fields; C gives every struct a member. */
typedef struct Void0Packet {
    uint8_t unused;
} Void0Packet;

typedef void (*ServiceStateCallback)(int32_t state); /* 1 Connected, 0 Disconnected */
typedef void (*ShowHideUiCallback)(int32_t show);    /* 1 show, 0 hide */
typedef void (*ConnectedDevicesCallback)(GetConnectedDevices0Packet devices);
typedef void (*BootloaderStatusCallback)(GetBootloaderStatus0Packet statuses);
typedef void (*WandsCallback)(WandDescriptions1Packet wands);
typedef void (*HmdLocksCallback)(uint16_t broadcastId, Void0Packet empty);
typedef void (*IntegerSettingCallback)(const char* key, size_t keyLength, int64_t value);
typedef void (*FloatingSettingCallback)(const char* key, size_t keyLength, double value);
typedef void (*StringSettingCallback)(const char* key, size_t keyLength, const char* value, size_t valueLength);
typedef void (*WandPairCallback)(const char* serial, size_t serialLength, WandPairingReply0Packet reply);

OSTRIVEL_API ShimResult init(void);

OSTRIVEL_API ShimResult getConnectedDevices(GetConnectedDevices0Packet* out);
OSTRIVEL_API ShimResult getBootloaderStatus(GetBootloaderStatus0Packet* out);
OSTRIVEL_API ShimResult bootBootloader(const char* serial, size_t serialLength);
OSTRIVEL_API ShimResult setBootConfig(uint8_t flags, const char* firmwarePath, size_t firmwarePathLength,
                                      uint64_t overrideMajor, uint64_t overrideMinor, uint64_t overridePatch);
OSTRIVEL_API ShimResult getWands(WandDescriptions1Packet* out, const char* serial, size_t serialLength);
OSTRIVEL_API ShimResult pairWand(const char* serial, size_t serialLength, WandPairCallback callback,
                                 WandPairingReply0Packet* out);
OSTRIVEL_API ShimResult cancelPairWand(const char* serial, size_t serialLength, WandPairingReply0Packet* out);
OSTRIVEL_API ShimResult flashWand(const char* serial, size_t serialLength, const char* firmwarePath,
                                  size_t firmwarePathLength, uint8_t mappedId);
OSTRIVEL_API ShimResult queryHmdLock(const char* serial, size_t serialLength, HmdLockRequest0Packet* out);
OSTRIVEL_API ShimResult requestShowUi(void);
OSTRIVEL_API ShimResult getIntegerSetting(const char* key, size_t keyLength, int64_t* out);
OSTRIVEL_API ShimResult getFloatingSetting(const char* key, size_t keyLength, double* out);
OSTRIVEL_API ShimResult getStringSetting(const char* key, size_t keyLength, char* out, size_t capacity);
OSTRIVEL_API ShimResult setIntegerSetting(const char* key, size_t keyLength, int64_t value);
OSTRIVEL_API ShimResult setFloatingSetting(const char* key, size_t keyLength, double value);
OSTRIVEL_API ShimResult setStringSetting(const char* key, size_t keyLength, const char* value, size_t valueLength);

OSTRIVEL_API ShimResult setServiceStateCallback(ServiceStateCallback callback);
OSTRIVEL_API ShimResult setShowHideUiCallback(ShowHideUiCallback callback);
OSTRIVEL_API ShimResult setConnectedDevicesCallback(ConnectedDevicesCallback callback);
OSTRIVEL_API ShimResult setBootloaderStatusCallback(BootloaderStatusCallback callback);
OSTRIVEL_API ShimResult setWandsCallback(WandsCallback callback);
OSTRIVEL_API ShimResult setHmdLocksCallback(HmdLocksCallback callback);
OSTRIVEL_API ShimResult setIntegerSettingCallback(IntegerSettingCallback callback);
OSTRIVEL_API ShimResult setFloatingSettingCallback(FloatingSettingCallback callback);
OSTRIVEL_API ShimResult setStringSettingCallback(StringSettingCallback callback);

#ifdef __cplusplus
}
#endif

#endif /* OSTRIVEL_H */
