/* Ostrivel: the client library of the Quorvane service.
 *
 * The service (quorvane-service) owns the Quorvane glasses on USB; a client
 * program reaches it through this library alone. The header compiles as C99
 * (also with -pedantic) and as C++; link with -lostrivel (pkg-config module
 * "ostrivel", CMake target Ostrivel::ostrivel from find_package(Ostrivel)).
 *
 * Getting started
 *
 *   1. Register the callbacks you want (set...Callback), at least the service
 *      state callback: the operations work only while it says Connected.
 *   2. Call init() once. It sends nothing and does not wait for the service.
 *   3. Once the state callback has reported 1 (Connected), call the
 *      operations from any thread. Before that they return
 *      ShimResult_NotConnected at once.
 *
 * The service and its folder
 *
 *   The library connects to the sockets QuorvaneBroadcast and QuorvaneUnicast
 *   in the service's runtime folder: $QUORVANE_RUNTIME_DIR when that is set
 *   and not empty, else /run/quorvane. The variable is read at every
 *   connection attempt; set it before init(). systemd's $RUNTIME_DIRECTORY is
 *   not read: it names the folder of the unit that runs the client, not the
 *   service's.
 *
 *   The library counts as connected from the moment the service has served a
 *   new connection (answered a request on it, and kept its broadcast
 *   connection open) until that broadcast connection ends. While the service
 *   is absent the library tries again every 500 ms; when the service stops or
 *   restarts, the state callback reports 0 and then, once it is back, 1 again.
 *   Nothing needs calling again. When the service closes the library's
 *   connections unserved (it admits root, its own user, users with a login
 *   session and members of its client group; and a user's connections are
 *   limited in number), or connecting fails otherwise, the library tries
 *   again after a pause that grows from 50 ms to 5 s, and at once when the
 *   service is seen to start anew (looked at every 250 ms); the state stays 0
 *   throughout.
 *   Broadcasts sent while the library was not connected are lost: after every
 *   Connected, read the state you show (getConnectedDevices, getWands...).
 *
 * Results
 *
 *   Every function returns a ShimResult; 0 (ShimResult_Ok) is success. What
 *   every operation (the sixteen functions between init and the set...Callback
 *   functions) has in common:
 *   - ShimResult_NotConnected: init() was not called, or the library is not
 *     connected to the service. Returned at once; nothing sent, nothing logged.
 *   - ShimResult_Error: a request failed: the service did not answer within
 *     the request's time-out, the connection broke, or the reply could not be
 *     used. The cause is written to standard error.
 *   The codes each function adds are listed at the function.
 *
 * Blocking
 *
 *   Each operation runs on the calling thread and returns when its requests
 *   are answered or have timed out. A request times out after 500 ms unless
 *   its function says otherwise; the bound covers connecting, sending and the
 *   reply. Requests of all threads (the pairing thread's polls included) run
 *   one at a time: a request's time-out starts when its turn comes, so a call
 *   may first wait for the requests of other threads, up to 2 s for a pairing
 *   poll. A request that times out is not cancelled in the service.
 *
 * Threads
 *
 *   - init() is called once, before the first operation, and again only while
 *     no other function of the library runs and no pairing session is open.
 *     The set...Callback functions may be called at any time, from any thread,
 *     before or after init().
 *   - The operations may be called from any thread, also at the same time.
 *   - Callbacks run on threads of the library (each callback type says
 *     which). While one runs, its thread does nothing else: a slow broadcast
 *     callback delays every later broadcast and the news of a lost
 *     connection; a slow pairing callback delays the next poll.
 *   - A callback may call the operations and the set...Callback functions. It
 *     must not call init(): from inside a callback init() returns
 *     ShimResult_InvalidState and changes nothing. The pairing callback
 *     cannot close its own session: cancelPairWand() there is refused the
 *     same way (see WandPairCallback).
 *
 * Texts
 *
 *   Texts are passed as (pointer, length) pairs; a text need not be
 *   NUL-terminated. A serial (glasses' serial number) is taken as its length's
 *   bytes, unchanged; a serial of 32 bytes or more, or a NULL pointer with a
 *   length above 0, is ShimResult_InvalidArgument and nothing is sent. A
 *   setting key or string value is cut at its first NUL within its length and
 *   at 261 bytes, and never refused for its length; a NULL pointer with a
 *   length above 0 is ShimResult_InvalidArgument and nothing is sent (NULL
 *   with a length of 0 is the empty text). A firmware path is cut at its
 *   first NUL.
 *   Texts passed to callbacks are NUL-terminated; their length excludes the
 *   NUL, and the pointer is valid only during the call.
 *   Text fields of the records hold their text followed by NULs; a text that
 *   fills its field has no NUL (print with "%.32s", "%.261s").
 *
 * Records
 *
 *   Records are the caller's, in the layout declared here (natural alignment,
 *   fields in declaration order); this layout is a binary contract. Only the
 *   entries below a record's count are meaningful. An output record holds the
 *   reply when the result is ShimResult_Ok; after another result do not use
 *   it, except after the pairing calls, which fill it whenever the service
 *   answered. A record passed to a callback is the library's copy,
 *   valid for the call.
 *
 * Standard error
 *
 *   The library writes its log to the process's standard error, one line per
 *   message, with no level or time prefix, and has no other output. On a
 *   normal run these are "Connected broadcast pipe" and "Connected unicast
 *   pipe" each time it connects. An absent service is not logged. A spell of
 *   failed attempts to connect (the service closes the connections unserved,
 *   or a folder the library may not read, say) is logged once, when it
 *   begins; it ends with a connection that stood for a second. A failed
 *   request adds a line
 *   "[thread:source:line] message: cause", for instance
 *   "[4242:../src/ostrivel/client/result.cpp:97] Failed to send
 *   kFlashWandFirmware: Device not found". The service's refusals that a
 *   function returns as a code of their own (ShimResult_DeviceNotFound,
 *   ShimResult_InvalidState, ...) are not logged; the library's own warnings
 *   are, such as "Pairing already in progress : 0x2". Redirect standard
 *   error (dup2) to send the lines elsewhere. */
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

/* The result of every function. */
typedef int32_t ShimResult;
enum {
    ShimResult_Ok = 0,               /* success */
    ShimResult_NotConnected = 1,     /* no init(), or not connected to the service */
    ShimResult_Error = 2,            /* a request failed or timed out, or a file could not be read */
    ShimResult_NotLocked = 3,        /* the glasses' control interface is not locked */
    ShimResult_InvalidArgument = 4,  /* a bad argument, or the service refused the request's content */
    ShimResult_DeviceNotFound = 5,   /* the service has no running glasses of that serial */
    ShimResult_TargetNotFound = 6,   /* the service found no target (not sent by this service) */
    ShimResult_InvalidState = 7,     /* a lock or state conflict: another client holds the glasses, ... */
    ShimResult_InvalidResult = 8,    /* not returned by this version of the library */
    ShimResult_NotFound = 9,         /* no setting of that key */
    ShimResult_Failed = 10,          /* the glasses failed to flash, or the service failed to read a setting */
    ShimResult_Overflow = 11,        /* a text does not fit the caller's buffer, or a file is too large */
    ShimResult_InProgress = 12,      /* a pairing session is already open */
    ShimResult_NoRoom = 13           /* the service has no room for it: for an upload, the memory it keeps
                                        for uploads (this user's share, or all of it) is taken; for a
                                        setting, this user's share of the settings (or the room of all
                                        users) is full */
};

/* Sizes of the records' text fields and lists. */
#define OSTRIVEL_SERIAL_SIZE 32
#define OSTRIVEL_TEXT_SIZE 261
#define OSTRIVEL_MAX_DEVICES 4
#define OSTRIVEL_MAX_WANDS 8

/* Device kinds of ConnectedDevice.type. */
enum {
    OstrivelDevice_Unknown = 0,
    OstrivelDevice_MovidiusBootloader = 1, /* the vision processor's boot ROM, which the service loads */
    OstrivelDevice_HmdBootloader = 2,      /* glasses in their bootloader, waiting to be booted */
    OstrivelDevice_Hmd = 3,                /* running glasses: these have wands */
    OstrivelDevice_HmdBooting = 4          /* glasses between their bootloader and their firmware */
};

/* WandPairingReply0Packet.status. All but 0 are the service's answers. */
enum {
    OstrivelPairing_Ended = 0,      /* the library's, as the pairing callback's last call: the pairing
                                       thread ended without the service's answer (the connection to the
                                       service was lost, the glasses went, or a poll failed) */
    OstrivelPairing_NotLocked = 1,  /* this client does not hold the glasses' control interface */
    OstrivelPairing_Started = 2,    /* a new pairing began; the reply carries its code */
    OstrivelPairing_InProgress = 3, /* pairing runs and no new wand has come yet */
    OstrivelPairing_NotPairing = 4, /* the glasses have no pairing running */
    OstrivelPairing_Paired = 5,     /* a new wand is paired */
    OstrivelPairing_Cancelled = 6   /* the pairing was cancelled */
};

/* One USB device of the system that the service sees. */
typedef struct ConnectedDevice {
    uint8_t type;                   /* OstrivelDevice_* */
    char id[OSTRIVEL_SERIAL_SIZE];  /* USB serial number: the serial the operations take */
    char path[OSTRIVEL_TEXT_SIZE];  /* the service's name of the device (bus, port, IDs, serial), e.g.
                                       "USB-1-2#VID_D7A3&PID_9200#QV0002#"; for display only */
} ConnectedDevice;

/* The devices present, at most 4. */
typedef struct GetConnectedDevices0Packet {
    uint8_t count; /* entries of devices that are meaningful, 0 to 4 */
    ConnectedDevice devices[OSTRIVEL_MAX_DEVICES];
} GetConnectedDevices0Packet;

/* Where the boot of glasses in their bootloader stands. */
typedef struct BootloaderStatus {
    uint64_t status;    /* 0 error, 1 ready to boot, 2 resetting, 0x1000 loading firmware,
                           0x2000 validating firmware, 0x3000 firmware valid, 0x3001 firmware
                           invalid, 0x3002 rebooting into the firmware */
    uint64_t errorCode; /* the bootloader's status word with status 0; 0x0000100000000004: the
                           glasses sit on a USB port too slow for them (see setBootConfig flag 8) */
    char serial[OSTRIVEL_SERIAL_SIZE]; /* the glasses' serial */
} BootloaderStatus;

/* The glasses now in their bootloader, at most 4. */
typedef struct GetBootloaderStatus0Packet {
    uint8_t count; /* entries of statuses that are meaningful, 0 to 4 */
    BootloaderStatus statuses[OSTRIVEL_MAX_DEVICES];
} GetBootloaderStatus0Packet;

/* One wand paired to the glasses. */
typedef struct WandDescription1 {
    uint32_t sessionId;                /* the glasses' own number of the wand */
    uint8_t mappedId;                  /* the service's number of the wand on these glasses, kept for
                                          the service's lifetime: the wand flashWand() takes */
    uint8_t majorVersion;              /* the wand's firmware version: major, */
    uint8_t minorVersion;              /* minor */
    uint16_t patchVersion;             /* and patch */
    uint8_t hash[20];                  /* the wand firmware's hash as the glasses report it, raw bytes */
    uint32_t statusFlags;              /* the wand's status bits as the glasses report them */
    char serial[OSTRIVEL_SERIAL_SIZE]; /* the wand's serial */
    uint8_t extraBytes[16];            /* reserved: the service writes the bytes 0, 1, ... 15 */
    uint32_t pcbRevision;              /* revision of the wand's circuit board */
    uint32_t imuChip;                  /* the wand's IMU chip: 1 BMI160, 2 BMI270, 0 another */
    uint64_t extra0;                   /* reserved: the service sets bit 0 */
    uint64_t extra1;                   /* reserved: 0 */
} WandDescription1;

/* The wands paired to one pair of glasses, at most 8. */
typedef struct WandDescriptions1Packet {
    char serial[OSTRIVEL_SERIAL_SIZE]; /* the glasses' serial */
    uint8_t count;                     /* entries of wands that are meaningful, 0 to 8 */
    WandDescription1 wands[OSTRIVEL_MAX_WANDS];
    uint64_t fwMajor; /* version of the wand firmware the service carries (what flashWand() */
    uint64_t fwMinor; /* with an empty path writes): major, minor and patch; a wand of an */
    uint64_t fwPatch; /* older version can be updated */
} WandDescriptions1Packet;

/* The application that holds a pair of glasses' HMD interface, as it described
 * itself when it locked it. */
typedef struct HmdLockRequest0Packet {
    char serial[OSTRIVEL_SERIAL_SIZE];  /* the glasses' serial */
    uint64_t processId;                 /* the application's process ID */
    uint8_t sdkType;                    /* the kind of the application's developer kit */
    char sdkVersion[OSTRIVEL_TEXT_SIZE]; /* the version of its developer kit */
    char name[OSTRIVEL_TEXT_SIZE];      /* the application's display name */
    char appId[OSTRIVEL_TEXT_SIZE];     /* the application's ID */
    char appVersion[OSTRIVEL_TEXT_SIZE]; /* the application's version */
    uint64_t flags;                     /* the flags of its lock request */
} HmdLockRequest0Packet;

/* The service's answer about a pairing. */
typedef struct WandPairingReply0Packet {
    uint8_t status; /* OstrivelPairing_* */
    char code[7];   /* with status 2 or 3 from pairWand(): the pairing code to show the user
                       (four characters), then NULs; all NULs in every other reply */
} WandPairingReply0Packet;

/* A record without fields; C gives every struct a member. */
typedef struct Void0Packet {
    uint8_t unused;
} Void0Packet;

/* Callback types. "Broadcast thread" is the library's one thread that reads
 * the service's broadcasts; see Threads above for what a callback may call.
 *
 * ServiceStateCallback(state): 1 Connected, 0 Disconnected. Called once inside
 *   init(), on the thread that calls init(), with the state of the new
 *   connection (normally 0), then on the broadcast thread at every change.
 * ShowHideUiCallback(show): 1 after any client of the service (this one
 *   included, see requestShowUi()) asked for the control application's
 *   window, 0 after a client asked to hide it. Broadcast thread.
 * ConnectedDevicesCallback(devices): the list of devices after every change
 *   (arrival, removal, glasses booting). Broadcast thread.
 * BootloaderStatusCallback(statuses): the bootloader statuses after every
 *   change. Broadcast thread.
 * WandsCallback(wands): never called: the service never broadcasts wand lists.
 *   Poll getWands() instead, for instance once a second.
 * HmdLocksCallback(broadcastId, empty): after an application locked or
 *   unlocked the HMD interface of any glasses; broadcastId is 0x3002. Ask
 *   queryHmdLock() who holds it. Broadcast thread.
 * IntegerSettingCallback, FloatingSettingCallback, StringSettingCallback:
 *   (key, keyLength, value[, valueLength]) after any client of the service,
 *   this one included, wrote a setting of that type, with the value as
 *   written, also when the service did not store it (the writer's call
 *   returned ShimResult_NoRoom, say): read the key to learn what the service
 *   holds. Broadcast thread.
 * WandPairCallback(serial, serialLength, reply): each answer of the pairing
 *   poll that pairWand() starts, on the library's pairing thread: status 3
 *   (the thread asks again 1000 ms later), then 5 when a new wand is paired.
 *   After 5 or any other answer of the service the thread ends. When it ends
 *   without one (a lost connection, glasses gone, a failed poll) its last
 *   call has status 0 (OstrivelPairing_Ended), so that a host following the
 *   pairing to its end always gets there; a pairing that cancelPairWand()
 *   ends gets no last call. The session stays open until cancelPairWand().
 *   serial is the glasses'. cancelPairWand() called from it returns
 *   ShimResult_InvalidState and changes nothing, since it would wait for the
 *   thread it runs on: the polls go on and the session stays open. Close the
 *   session from another thread, for instance one the callback signals. */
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

/* init: starts the library's connection to the service.
 *
 * Starts the broadcast thread, which connects whenever the service is there,
 * and calls the state callback once with the new connection's state. Sends
 * nothing; returns at once whether or not the service runs. Called again, it
 * replaces the connection and waits for the old one's thread to end (and for a
 * callback that thread is running); callbacks and an open pairing session
 * stay as they were.
 *
 * Returns ShimResult_Ok; ShimResult_NotConnected when the system refuses the
 * library a thread; ShimResult_InvalidState when called from inside one of the
 * library's callbacks (nothing is changed). */
OSTRIVEL_API ShimResult init(void);

/* getConnectedDevices: the devices of this system the service sees.
 * out: written on success; must not be NULL.
 * Returns ShimResult_Ok; ShimResult_InvalidArgument for a NULL out;
 * ShimResult_NotConnected; ShimResult_Error. One request, 500 ms. */
OSTRIVEL_API ShimResult getConnectedDevices(GetConnectedDevices0Packet* out);

/* getBootloaderStatus: the boot state of the glasses in their bootloader.
 * out: written on success; must not be NULL.
 * Returns ShimResult_Ok; ShimResult_InvalidArgument for a NULL out;
 * ShimResult_NotConnected; ShimResult_Error. One request, 500 ms. */
OSTRIVEL_API ShimResult getBootloaderStatus(GetBootloaderStatus0Packet* out);

/* bootBootloader: asks the service to boot the glasses of this serial that
 * wait in their bootloader (needed when the boot configuration says manual
 * boot, setBootConfig() flag 1). The service takes the request for any serial;
 * follow the boot with getBootloaderStatus() or its callback.
 * Returns ShimResult_Ok when the service took the request;
 * ShimResult_InvalidArgument for a bad serial; ShimResult_NotConnected;
 * ShimResult_Error. One request, 500 ms. */
OSTRIVEL_API ShimResult bootBootloader(const char* serial, size_t serialLength);

/* setBootConfig: how the service boots glasses that arrive in their bootloader.
 *
 * flags, bits: 1 manual boot (only on bootBootloader()), 2 boot the firmware
 * file firmwarePath, which is first uploaded, 4 boot the built-in firmware with
 * the firmware version check switched off (overrideMajor, overrideMinor and
 * overridePatch are kept by the service and not used otherwise), 8 boot
 * glasses on a USB port too slow for them anyway. 0 restores the defaults:
 * automatic boot of the built-in firmware. firmwarePath is read only with bit 2.
 * The configuration is this client's: while it stays connected no other
 * client can change it, and when its connection closes the service returns to
 * the defaults.
 *
 * Returns ShimResult_Ok; ShimResult_InvalidState when another client holds the
 * boot configuration; ShimResult_Overflow for a file above 32 MiB;
 * ShimResult_NoRoom when the service has no room for the file's upload now;
 * ShimResult_InvalidArgument when the service found the upload damaged;
 * ShimResult_Error for a file that cannot be read (not logged) or a failed
 * request; ShimResult_NotConnected.
 * Blocks: 500 ms for the configuration; with bit 2 first 500 ms for each
 * request of the upload: one, plus one per started 16363 bytes of the file. */
OSTRIVEL_API ShimResult setBootConfig(uint8_t flags, const char* firmwarePath, size_t firmwarePathLength,
                                      uint64_t overrideMajor, uint64_t overrideMinor, uint64_t overridePatch);

/* getWands: the wands paired to the running glasses of this serial, and the
 * version of the wand firmware the service carries.
 * out: written on success; must not be NULL.
 * Returns ShimResult_Ok; ShimResult_DeviceNotFound when the service has no
 * running glasses of that serial (unknown, in the bootloader or booting; not
 * logged); ShimResult_InvalidArgument for a bad serial or a NULL out;
 * ShimResult_NotConnected; ShimResult_Error. One request, 500 ms. */
OSTRIVEL_API ShimResult getWands(WandDescriptions1Packet* out, const char* serial, size_t serialLength);

/* pairWand: opens this process's pairing session: locks the glasses' control
 * interface for this client, starts pairing on them and starts the pairing
 * thread, which asks for the pairing's state at once and then 1000 ms after
 * every still-waiting answer, each answer reaching callback (which may be
 * NULL). The user then pairs a new wand with the code in out->code.
 *
 * One session exists per process, whatever the glasses. It stays open, with
 * the glasses locked against other clients, until cancelPairWand(), also after
 * the wand is paired (status 5) or the thread ended on a failure.
 *
 * out: the service's answer, written whenever it answered: status 2 with a new
 * code, or 3 with the code of a pairing the glasses were already running. Must
 * not be NULL.
 * Returns ShimResult_Ok when the session is open; ShimResult_InProgress when
 * one is open already (closed by cancelPairWand() only); ShimResult_InvalidState
 * when another client holds the glasses' control interface;
 * ShimResult_DeviceNotFound when the service has no running glasses of that
 * serial; ShimResult_InvalidArgument for a bad serial or a NULL out;
 * ShimResult_Error when the service refused to start pairing (logged) or a
 * request failed; ShimResult_NotConnected. After any result but Ok and
 * InProgress no session is open and the lock is given back.
 * Blocks: two requests (lock, begin) of 500 ms each, and on a failure one more
 * to unlock. Each poll of the pairing thread has 2 s. */
OSTRIVEL_API ShimResult pairWand(const char* serial, size_t serialLength, WandPairCallback callback,
                                 WandPairingReply0Packet* out);

/* cancelPairWand: closes the pairing session: waits for the pairing thread to
 * end, cancels the pairing on the session's glasses and gives their control
 * interface back. The session's glasses are the ones cancelled, whatever
 * serial is passed; the serial is only checked.
 *
 * out: the service's answer to the cancel (6 Cancelled, also after a
 * successful pairing; 4 NotPairing when the glasses had no pairing running),
 * written whenever it answered; may be NULL.
 * Returns the result of giving the lock back: ShimResult_Ok, ShimResult_NotLocked
 * or ShimResult_InvalidState when the service no longer counts the lock as this
 * client's (after a lost connection), ShimResult_DeviceNotFound,
 * ShimResult_Error; a failed cancel is only logged. ShimResult_InvalidState,
 * changing nothing, when no session is open; ShimResult_InvalidArgument for a
 * serial of 32 bytes or more, which closes the session without a request,
 * leaving the glasses locked until this client's connection closes;
 * ShimResult_NotConnected, leaving the session open.
 * Blocks: until the pairing thread ends (up to 2 s for a poll in progress, or
 * its 1000 ms pause, plus the callback's own time), then two requests of
 * 500 ms each. From the pairing callback: ShimResult_InvalidState, changing
 * nothing (see WandPairCallback). */
OSTRIVEL_API ShimResult cancelPairWand(const char* serial, size_t serialLength, WandPairingReply0Packet* out);

/* flashWand: writes firmware to one wand: locks the glasses' control
 * interface, uploads the file firmwarePath when its length is not 0, asks the
 * service to flash the wand and gives the lock back. With a length of 0 the
 * service writes the wand firmware it carries (see WandDescriptions1Packet).
 * mappedId: the wand's WandDescription1.mappedId from getWands().
 *
 * Returns ShimResult_Ok when the wand is flashed; ShimResult_Failed when the
 * glasses failed to flash it; ShimResult_InvalidState when another client holds
 * the glasses' control interface, or no wand has that mappedId on these
 * glasses; ShimResult_Overflow for a file above 32 MiB; ShimResult_NoRoom when
 * the service has no room for the file's upload now; ShimResult_Error for a
 * file that cannot be read (not logged), for glasses the service does not
 * have (logged: "Device not found") or a failed request;
 * ShimResult_InvalidArgument for a bad serial or an upload the service found
 * damaged; ShimResult_NotConnected. When the flash failed and the unlock too,
 * the flash's result is returned; when only the unlock failed, the unlock's.
 * Blocks: 500 ms each for the lock, the flash and the unlock, and with a file
 * 500 ms for each request of the upload (as for setBootConfig). Glasses that
 * take longer than the flash request's 500 ms to flash the wand make it return
 * ShimResult_Error. */
OSTRIVEL_API ShimResult flashWand(const char* serial, size_t serialLength, const char* firmwarePath,
                                  size_t firmwarePathLength, uint8_t mappedId);

/* queryHmdLock: the application that holds the HMD interface of the glasses
 * of this serial.
 * out: written on success; must not be NULL.
 * Returns ShimResult_Ok; ShimResult_DeviceNotFound when nobody holds it or the
 * service has no such glasses (not logged); ShimResult_InvalidArgument for a
 * bad serial or a NULL out; ShimResult_NotConnected; ShimResult_Error. One
 * request, 500 ms. */
OSTRIVEL_API ShimResult queryHmdLock(const char* serial, size_t serialLength, HmdLockRequest0Packet* out);

/* requestShowUi: asks the service to have the control application show its
 * window: every client's ShowHideUiCallback, this one's included, receives 1.
 * Returns ShimResult_Ok once the service answered; ShimResult_NotConnected;
 * ShimResult_Error. One request with a time-out of 200 ms. */
OSTRIVEL_API ShimResult requestShowUi(void);

/* Settings: values the service keeps for its clients across restarts, each
 * under a key (a dotted name such as "hmd.params.ipd.default") with one type:
 * integer, floating or string. The service's own, written when its store is
 * new: "hmd.params.ipd.default", ".min" and ".max" (floating, interpupillary
 * distance in metres: 0.059, 0.04, 0.08), "ui.notifier.flags" (integer, 1)
 * and "ctl.enhanced_logging" (integer, 0), among others. A client may write
 * keys of its own.
 *
 * get...Setting: reads the value of key into out.
 * Returns ShimResult_Ok; ShimResult_NotFound when no setting has that key;
 * ShimResult_InvalidArgument when its value has another type, for an empty
 * key, a NULL key with a length above 0 (nothing sent), and for a NULL out
 * (getIntegerSetting, getFloatingSetting);
 * ShimResult_Failed when the service failed to read it; ShimResult_Overflow
 * (getStringSetting) when out is NULL or capacity is below the value's length
 * plus its NUL, out then untouched: a buffer of OSTRIVEL_TEXT_SIZE + 1 bytes
 * holds any value; ShimResult_NotConnected; ShimResult_Error. One request,
 * 500 ms.
 *
 * set...Setting: writes value under key. The service announces every write
 * it receives, stored or not: every client's setting callback of that type
 * receives it. Returns ShimResult_Ok when the service stored the value;
 * ShimResult_NoRoom when it had no room for it, the key then holding what it
 * held before (read it back to show the value the service holds). A key other
 * than the service's own is its last writer's, the local user the program
 * runs as; one user's keys may take 896 keys and 224 KiB (keys and values
 * counted together), all users' together 3,584 keys and 896 KiB, and
 * replacing the value of a key this user holds by one no longer always works.
 * A write with an empty key stores nothing, yet the service announces it as
 * any other, with keyLength 0, and it returns Ok.
 * ShimResult_InvalidArgument for a NULL key or value with a length above 0
 * (nothing sent); ShimResult_NotConnected; ShimResult_Error, also when the
 * service failed to store the value (logged). One request, 500 ms. */
OSTRIVEL_API ShimResult getIntegerSetting(const char* key, size_t keyLength, int64_t* out);
OSTRIVEL_API ShimResult getFloatingSetting(const char* key, size_t keyLength, double* out);
OSTRIVEL_API ShimResult getStringSetting(const char* key, size_t keyLength, char* out, size_t capacity);
OSTRIVEL_API ShimResult setIntegerSetting(const char* key, size_t keyLength, int64_t value);
OSTRIVEL_API ShimResult setFloatingSetting(const char* key, size_t keyLength, double value);
OSTRIVEL_API ShimResult setStringSetting(const char* key, size_t keyLength, const char* value, size_t valueLength);

/* set...Callback: registers the callback of its type (see the callback types
 * above), replacing the one before; NULL removes it. Used from the next call
 * on; a call already running on a library thread finishes with the old one.
 * Always returns ShimResult_Ok; any thread, any time, before or after init(),
 * from a callback too. */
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
