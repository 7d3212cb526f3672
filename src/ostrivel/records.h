/*
 * Two parts depend on each other here. First, compile-time assertions compare the C structs with
 * their host::proto counterparts by size, alignment, and field offset and size; they generate no
 * code, and a mismatch stops the build of whatever includes the header. Then toC takes a decoded
 * host::proto record, picks the matching C struct from the argument's type and returns a byte copy
 * of it. The copy translates no field, so it is only right while the assertions cover the records
 * it handles.
 */
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "host/proto/proto.h"
#include "ostrivel/include/ostrivel.h"

// The records the C interface passes are the protocol's records in the host's
// own declaration: the same fields at the same offsets. These checks pin the
// C layout the host program compiles against to the records the library
// decodes, so a copy between the two is a copy of bytes.
namespace ostrivel {

// Compares place and size, not type: two fields of equal width but different signedness pass. C
// and P are stringized into the message, so a failure reads like "::ConnectedDevice.type size".
// The last assertion has no semicolon because the line using the macro supplies it.
#define OSTRIVEL_SAME_FIELD(C, P, cField, pField)                                  \
    static_assert(offsetof(C, cField) == offsetof(P, pField), #C "." #cField);     \
    static_assert(sizeof(C::cField) == sizeof(P::pField), #C "." #cField " size")

// The total size catches what field checks can't, such as a member added at the end of one side or
// different tail padding. Equal alignment matters too when the record is nested in another one or
// stored in an array.
#define OSTRIVEL_SAME_RECORD(C, P)                       \
    static_assert(sizeof(C) == sizeof(P), #C " size");   \
    static_assert(alignof(C) == alignof(P), #C " alignment")

namespace layout {
namespace proto = host::proto;

// The element is checked before the packet that holds an array of it. Equal element sizes here and
// equal sizes of the devices array below together mean that both sides have room for the same
// number of entries.
OSTRIVEL_SAME_RECORD(::ConnectedDevice, proto::ConnectedDevice);
OSTRIVEL_SAME_FIELD(::ConnectedDevice, proto::ConnectedDevice, type, type);
OSTRIVEL_SAME_FIELD(::ConnectedDevice, proto::ConnectedDevice, id, id);
OSTRIVEL_SAME_FIELD(::ConnectedDevice, proto::ConnectedDevice, path, path);
// The sum is 294 bytes. Alignment padding between or after the fields would make the struct larger
// and fail here, even if both declarations had the same padding.
static_assert(sizeof(::ConnectedDevice) == 1 + 32 + 261, "no gaps between a device's fields");
OSTRIVEL_SAME_RECORD(::GetConnectedDevices0Packet, proto::GetConnectedDevices0Packet);
OSTRIVEL_SAME_FIELD(::GetConnectedDevices0Packet, proto::GetConnectedDevices0Packet, count, count);
OSTRIVEL_SAME_FIELD(::GetConnectedDevices0Packet, proto::GetConnectedDevices0Packet, devices, devices);
// 1177 is 4 * 294 + 1. A struct's size is a multiple of its alignment, so an odd size also means
// that the packet has alignment 1.
static_assert(sizeof(::GetConnectedDevices0Packet) == 1177);

OSTRIVEL_SAME_RECORD(::BootloaderStatus, proto::BootloaderStatus);
OSTRIVEL_SAME_FIELD(::BootloaderStatus, proto::BootloaderStatus, status, status);
OSTRIVEL_SAME_FIELD(::BootloaderStatus, proto::BootloaderStatus, errorCode, errorCode);
OSTRIVEL_SAME_FIELD(::BootloaderStatus, proto::BootloaderStatus, serial, serial);
OSTRIVEL_SAME_RECORD(::GetBootloaderStatus0Packet, proto::GetBootloaderStatus0Packet);
OSTRIVEL_SAME_FIELD(::GetBootloaderStatus0Packet, proto::GetBootloaderStatus0Packet, count, count);
OSTRIVEL_SAME_FIELD(::GetBootloaderStatus0Packet, proto::GetBootloaderStatus0Packet, statuses, statuses);
// The field checks above only show that both sides agree. This one fixes the offset itself, so a
// change made to both declarations at once still fails.
static_assert(offsetof(::GetBootloaderStatus0Packet, statuses) == 8, "entries 8-byte aligned");

OSTRIVEL_SAME_RECORD(::WandDescription1, proto::WandDescription1);
OSTRIVEL_SAME_FIELD(::WandDescription1, proto::WandDescription1, sessionId, sessionId);
OSTRIVEL_SAME_FIELD(::WandDescription1, proto::WandDescription1, mappedId, mappedId);
OSTRIVEL_SAME_FIELD(::WandDescription1, proto::WandDescription1, majorVersion, majorVersion);
OSTRIVEL_SAME_FIELD(::WandDescription1, proto::WandDescription1, minorVersion, minorVersion);
OSTRIVEL_SAME_FIELD(::WandDescription1, proto::WandDescription1, patchVersion, patchVersion);
OSTRIVEL_SAME_FIELD(::WandDescription1, proto::WandDescription1, hash, hash);
OSTRIVEL_SAME_FIELD(::WandDescription1, proto::WandDescription1, statusFlags, statusFlags);
OSTRIVEL_SAME_FIELD(::WandDescription1, proto::WandDescription1, serial, serial);
// The two sides name this field differently, as they do extra0/entryFlags and extra1/reserved
// below; the pairs are matched by position, so a rename on either side has to be repeated here.
OSTRIVEL_SAME_FIELD(::WandDescription1, proto::WandDescription1, extraBytes, reserved16);
OSTRIVEL_SAME_FIELD(::WandDescription1, proto::WandDescription1, pcbRevision, pcbRevision);
OSTRIVEL_SAME_FIELD(::WandDescription1, proto::WandDescription1, imuChip, imuChip);
OSTRIVEL_SAME_FIELD(::WandDescription1, proto::WandDescription1, extra0, entryFlags);
OSTRIVEL_SAME_FIELD(::WandDescription1, proto::WandDescription1, extra1, reserved);
OSTRIVEL_SAME_RECORD(::WandDescriptions1Packet, proto::WandDescriptions1Packet);
OSTRIVEL_SAME_FIELD(::WandDescriptions1Packet, proto::WandDescriptions1Packet, serial, serial);
OSTRIVEL_SAME_FIELD(::WandDescriptions1Packet, proto::WandDescriptions1Packet, count, count);
OSTRIVEL_SAME_FIELD(::WandDescriptions1Packet, proto::WandDescriptions1Packet, wands, wands);
// The C struct has three flat version fields where the host nests a FirmwareVersion. The macro
// takes one field per side, so the nested offset is added up by hand: the start of currentVersion
// plus the part's offset inside it.
static_assert(offsetof(::WandDescriptions1Packet, fwMajor) ==
                  offsetof(proto::WandDescriptions1Packet, currentVersion) + offsetof(proto::FirmwareVersion, major) &&
              offsetof(::WandDescriptions1Packet, fwMinor) ==
                  offsetof(proto::WandDescriptions1Packet, currentVersion) + offsetof(proto::FirmwareVersion, minor) &&
              offsetof(::WandDescriptions1Packet, fwPatch) ==
                  offsetof(proto::WandDescriptions1Packet, currentVersion) + offsetof(proto::FirmwareVersion, patch));

OSTRIVEL_SAME_RECORD(::HmdLockRequest0Packet, proto::HmdLockRequest0Packet);
OSTRIVEL_SAME_FIELD(::HmdLockRequest0Packet, proto::HmdLockRequest0Packet, serial, serial);
OSTRIVEL_SAME_FIELD(::HmdLockRequest0Packet, proto::HmdLockRequest0Packet, processId, processId);
OSTRIVEL_SAME_FIELD(::HmdLockRequest0Packet, proto::HmdLockRequest0Packet, sdkType, sdkType);
OSTRIVEL_SAME_FIELD(::HmdLockRequest0Packet, proto::HmdLockRequest0Packet, sdkVersion, sdkVersion);
OSTRIVEL_SAME_FIELD(::HmdLockRequest0Packet, proto::HmdLockRequest0Packet, name, name);
OSTRIVEL_SAME_FIELD(::HmdLockRequest0Packet, proto::HmdLockRequest0Packet, appId, appId);
OSTRIVEL_SAME_FIELD(::HmdLockRequest0Packet, proto::HmdLockRequest0Packet, appVersion, appVersion);
OSTRIVEL_SAME_FIELD(::HmdLockRequest0Packet, proto::HmdLockRequest0Packet, flags, flags);

OSTRIVEL_SAME_RECORD(::WandPairingReply0Packet, proto::WandPairingReply0Packet);
OSTRIVEL_SAME_FIELD(::WandPairingReply0Packet, proto::WandPairingReply0Packet, status, status);
OSTRIVEL_SAME_FIELD(::WandPairingReply0Packet, proto::WandPairingReply0Packet, code, code);

// C has no empty struct; the host's has one byte that carries nothing.
static_assert(sizeof(::Void0Packet) == sizeof(proto::Void0Packet));

}  // namespace layout

#undef OSTRIVEL_SAME_FIELD
#undef OSTRIVEL_SAME_RECORD

// The host's copy of a record.
template <typename P>
auto toC(const P& record) {
    using C = std::conditional_t<
        std::is_same_v<P, host::proto::GetConnectedDevices0Packet>, ::GetConnectedDevices0Packet,
        std::conditional_t<
            std::is_same_v<P, host::proto::GetBootloaderStatus0Packet>, ::GetBootloaderStatus0Packet,
            std::conditional_t<std::is_same_v<P, host::proto::WandDescriptions1Packet>, ::WandDescriptions1Packet,
                               std::conditional_t<std::is_same_v<P, host::proto::HmdLockRequest0Packet>,
                                                  ::HmdLockRequest0Packet, ::WandPairingReply0Packet>>>>;
    // The chain above ends in ::WandPairingReply0Packet for every type it doesn't list. A new
    // record therefore needs its own branch: without one, this size check rejects it only if its
    // size differs from the pairing reply's. Trivial copyability is what permits the memcpy.
    static_assert(sizeof(C) == sizeof(P) && std::is_trivially_copyable_v<P>);
    C out;
    // The structs are unrelated types to the compiler, so reading one through a pointer to the
    // other would break the aliasing rules; memcpy doesn't. It fills all of out, which starts
    // uninitialized, padding included.
    std::memcpy(&out, &record, sizeof out);
    return out;
}

}  // namespace ostrivel
