// The 26 functions of the C interface: each hands its call to the process's
// one library state and returns its result as the C integer. No exception
// crosses this boundary.
#include "ostrivel/library.h"

namespace {

// Destroyed when the library is unloaded, after a pairing thread the host
// left running has been stopped.
ostrivel::Library library;

// Runs the call at once and converts its result. Because the function is noexcept, an exception
// that got past the catch would end the host process through std::terminate.
template <typename F>
::ShimResult guarded(F&& call) noexcept {
    try {
        // The cast keeps the numeric value, so the codes the library returns must have the same
        // numbers as those of the C enum.
        return static_cast<::ShimResult>(call());
    } catch (...) {
        // The kind of exception is lost here: running out of memory, for example, reaches the host
        // as the same general error as any other throw.
        return ShimResult_Error;
    }
}

// Replaces whatever callback the slot held. The slot is atomic, so it can be set while another
// thread reads it, but the store does not wait for a call already under way through the old
// pointer. T is deduced from both arguments, so the slot and the callback must have exactly the
// same type.
template <typename T>
::ShimResult store(std::atomic<T>& slot, T callback) noexcept {
    slot.store(callback);
    return ShimResult_Ok;
}

}  // namespace

extern "C" {

// C linkage keeps the name unmangled, so a plain C program can link to it. The lambda captures
// nothing because library has static storage.
ShimResult init(void) {
    return guarded([] { return library.init(); });
}
// Capturing by reference works here and in the wrappers below because guarded calls the lambda
// before the wrapper returns, while the parameters still exist. The lambda must not be kept for
// later use.
ShimResult getConnectedDevices(GetConnectedDevices0Packet* out) {
    return guarded([&] { return library.getConnectedDevices(out); });
}
ShimResult getBootloaderStatus(GetBootloaderStatus0Packet* out) {
    return guarded([&] { return library.getBootloaderStatus(out); });
}
// Text crosses the boundary as a pointer and a length, which are handed on unchanged; the
// interpretation of both is left to the library.
ShimResult bootBootloader(const char* serial, size_t serialLength) {
    return guarded([&] { return library.bootBootloader(serial, serialLength); });
}
ShimResult setBootConfig(uint8_t flags, const char* firmwarePath, size_t firmwarePathLength, uint64_t overrideMajor,
                         uint64_t overrideMinor, uint64_t overridePatch) {
    return guarded([&] {
        return library.setBootConfig(flags, firmwarePath, firmwarePathLength, overrideMajor, overrideMinor,
                                     overridePatch);
    });
}
ShimResult getWands(WandDescriptions1Packet* out, const char* serial, size_t serialLength) {
    return guarded([&] { return library.getWands(out, serial, serialLength); });
}
// This callback goes along with the request instead of into a slot like those set at the end of
// the file, so it belongs to one pairing. Progress arrives through it, while out receives the
// reply to the call itself.
ShimResult pairWand(const char* serial, size_t serialLength, WandPairCallback callback, WandPairingReply0Packet* out) {
    return guarded([&] { return library.pairWand(serial, serialLength, callback, out); });
}
ShimResult cancelPairWand(const char* serial, size_t serialLength, WandPairingReply0Packet* out) {
    return guarded([&] { return library.cancelPairWand(serial, serialLength, out); });
}
// The wand is chosen by its mappedId, which a host can take from the entries that getWands fills
// in.
ShimResult flashWand(const char* serial, size_t serialLength, const char* firmwarePath, size_t firmwarePathLength,
                     uint8_t mappedId) {
    return guarded([&] { return library.flashWand(serial, serialLength, firmwarePath, firmwarePathLength, mappedId); });
}
ShimResult queryHmdLock(const char* serial, size_t serialLength, HmdLockRequest0Packet* out) {
    return guarded([&] { return library.queryHmdLock(serial, serialLength, out); });
}
ShimResult requestShowUi(void) {
    return guarded([] { return library.requestShowUi(); });
}
// C has no overloading, so each setting type has its own getter, setter and change callback.
ShimResult getIntegerSetting(const char* key, size_t keyLength, int64_t* out) {
    return guarded([&] { return library.getIntegerSetting(key, keyLength, out); });
}
ShimResult getFloatingSetting(const char* key, size_t keyLength, double* out) {
    return guarded([&] { return library.getFloatingSetting(key, keyLength, out); });
}
// Capacity is the size of the whole buffer; the consumer program passes sizeof its array, which
// has one byte more than OSTRIVEL_TEXT_SIZE for the terminator.
ShimResult getStringSetting(const char* key, size_t keyLength, char* out, size_t capacity) {
    return guarded([&] { return library.getStringSetting(key, keyLength, out, capacity); });
}
ShimResult setIntegerSetting(const char* key, size_t keyLength, int64_t value) {
    return guarded([&] { return library.setIntegerSetting(key, keyLength, value); });
}
ShimResult setFloatingSetting(const char* key, size_t keyLength, double value) {
    return guarded([&] { return library.setFloatingSetting(key, keyLength, value); });
}
ShimResult setStringSetting(const char* key, size_t keyLength, const char* value, size_t valueLength) {
    return guarded([&] { return library.setStringSetting(key, keyLength, value, valueLength); });
}

// The setters from here on bypass guarded, as storing a pointer cannot throw, and report success
// every time. They touch only their own slot, so a host can call them before init and have its
// callbacks in place when the first notifications arrive.
ShimResult setServiceStateCallback(ServiceStateCallback callback) {
    return store(library.serviceStateCallback, callback);
}
ShimResult setShowHideUiCallback(ShowHideUiCallback callback) { return store(library.showHideUiCallback, callback); }
ShimResult setConnectedDevicesCallback(ConnectedDevicesCallback callback) {
    return store(library.connectedDevicesCallback, callback);
}
ShimResult setBootloaderStatusCallback(BootloaderStatusCallback callback) {
    return store(library.bootloaderStatusCallback, callback);
}
ShimResult setWandsCallback(WandsCallback callback) { return store(library.wandsCallback, callback); }
ShimResult setHmdLocksCallback(HmdLocksCallback callback) { return store(library.hmdLocksCallback, callback); }
ShimResult setIntegerSettingCallback(IntegerSettingCallback callback) {
    return store(library.integerSettingCallback, callback);
}
ShimResult setFloatingSettingCallback(FloatingSettingCallback callback) {
    return store(library.floatingSettingCallback, callback);
}
ShimResult setStringSettingCallback(StringSettingCallback callback) {
    return store(library.stringSettingCallback, callback);
}

}  // extern "C"
