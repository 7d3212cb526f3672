/*
 * Builds an export table that involves no library: each slot is a template instance that ignores
 * its arguments and returns a fixed result. The init slot and the callback setters answer Ok, so a
 * channel can start over this table, while the operations answer NotConnected and leave their out
 * parameters as the caller set them.
 */
#include "velmora/host/exports.h"

namespace velmora::host {
namespace {

template <typename... A>
ShimResult notConnected(A...) {
    return ShimResult_NotConnected;
}
template <typename... A>
ShimResult accepted(A...) {
    return ShimResult_Ok;
}

}  // namespace

// The entries are matched to the members of Exports by position, so both lists must keep the same
// order.
Exports disconnectedExports() {
    return Exports{
        accepted<>,
        notConnected<GetConnectedDevices0Packet*>,
        notConnected<GetBootloaderStatus0Packet*>,
        notConnected<const char*, size_t>,
        notConnected<uint8_t, const char*, size_t, uint64_t, uint64_t, uint64_t>,
        notConnected<WandDescriptions1Packet*, const char*, size_t>,
        notConnected<const char*, size_t, WandPairCallback, WandPairingReply0Packet*>,
        notConnected<const char*, size_t, WandPairingReply0Packet*>,
        notConnected<const char*, size_t, const char*, size_t, uint8_t>,
        notConnected<const char*, size_t, HmdLockRequest0Packet*>,
        notConnected<>,
        notConnected<const char*, size_t, int64_t*>,
        notConnected<const char*, size_t, double*>,
        notConnected<const char*, size_t, char*, size_t>,
        notConnected<const char*, size_t, int64_t>,
        notConnected<const char*, size_t, double>,
        notConnected<const char*, size_t, const char*, size_t>,
        accepted<ServiceStateCallback>,
        accepted<ShowHideUiCallback>,
        accepted<ConnectedDevicesCallback>,
        accepted<BootloaderStatusCallback>,
        accepted<WandsCallback>,
        accepted<HmdLocksCallback>,
        accepted<IntegerSettingCallback>,
    };
}

}  // namespace velmora::host
