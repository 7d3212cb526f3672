#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "host/proto/proto.h"
#include "ostrivel/client/result.h"
#include "ostrivel/client/service_client.h"
#include "ostrivel/include/ostrivel.h"

// The state behind the C interface: one service client, the connected flag,
// the host's callbacks and the one pairing session. The shared library keeps
// one instance for the process; tests make their own.
namespace ostrivel {

using client::ServiceClient;
using client::ShimResult;

class Library {
public:
    enum class PairingState : std::uint8_t { Idle = 0, Starting = 1, Pairing = 2, Cancelling = 3 };

    Library() = default;
    // A pairing thread the host left running is stopped and joined before the
    // client goes: it uses the client.
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    ShimResult init();

    ShimResult getConnectedDevices(GetConnectedDevices0Packet* out);
    ShimResult getBootloaderStatus(GetBootloaderStatus0Packet* out);
    ShimResult bootBootloader(const char* serial, std::size_t serialLength);
    ShimResult setBootConfig(std::uint8_t flags, const char* firmwarePath, std::size_t firmwarePathLength,
                             std::uint64_t overrideMajor, std::uint64_t overrideMinor, std::uint64_t overridePatch);
    ShimResult getWands(WandDescriptions1Packet* out, const char* serial, std::size_t serialLength);
    ShimResult pairWand(const char* serial, std::size_t serialLength, WandPairCallback callback,
                        WandPairingReply0Packet* out);
    ShimResult cancelPairWand(const char* serial, std::size_t serialLength, WandPairingReply0Packet* out);
    ShimResult flashWand(const char* serial, std::size_t serialLength, const char* firmwarePath,
                         std::size_t firmwarePathLength, std::uint8_t mappedId);
    ShimResult queryHmdLock(const char* serial, std::size_t serialLength, HmdLockRequest0Packet* out);
    ShimResult requestShowUi();
    ShimResult getIntegerSetting(const char* key, std::size_t keyLength, std::int64_t* out);
    ShimResult getFloatingSetting(const char* key, std::size_t keyLength, double* out);
    ShimResult getStringSetting(const char* key, std::size_t keyLength, char* out, std::size_t capacity);
    ShimResult setIntegerSetting(const char* key, std::size_t keyLength, std::int64_t value);
    ShimResult setFloatingSetting(const char* key, std::size_t keyLength, double value);
    ShimResult setStringSetting(const char* key, std::size_t keyLength, const char* value, std::size_t valueLength);

    // The host's callbacks: each slot one pointer, read by the library's
    // threads as they call it; a null pointer empties the slot.
    std::atomic<ServiceStateCallback> serviceStateCallback{nullptr};
    std::atomic<ShowHideUiCallback> showHideUiCallback{nullptr};
    std::atomic<ConnectedDevicesCallback> connectedDevicesCallback{nullptr};
    std::atomic<BootloaderStatusCallback> bootloaderStatusCallback{nullptr};
    std::atomic<WandsCallback> wandsCallback{nullptr};
    std::atomic<HmdLocksCallback> hmdLocksCallback{nullptr};
    std::atomic<IntegerSettingCallback> integerSettingCallback{nullptr};
    std::atomic<FloatingSettingCallback> floatingSettingCallback{nullptr};
    std::atomic<StringSettingCallback> stringSettingCallback{nullptr};

    PairingState pairingState() const { return pairing_.load(); }

    // Time-outs of the requests; the show request's and the pairing poll's
    // are their own.
    static constexpr std::chrono::milliseconds kTimeout{500};
    static constexpr std::chrono::milliseconds kShowUiTimeout{200};
    static constexpr std::chrono::milliseconds kPollTimeout{2000};
    static constexpr std::chrono::milliseconds kPollInterval{1000};

private:
    bool usable() const { return client_ && connected_.load(); }
    void stateRelay(ServiceClient::ConnectionState state);
    void registerBroadcastHandlers();

    ShimResult lockCtlInterface(const host::proto::GenericSerial0Packet& serial);
    ShimResult unlockCtlInterface(const host::proto::GenericSerial0Packet& serial);
    ShimResult flash(const host::proto::GenericSerial0Packet& serial, const char* firmwarePath,
                     std::size_t firmwarePathLength, std::uint8_t mappedId);
    void pairingThreadMain(WandPairCallback callback, host::proto::GenericSerial0Packet serial);
    // The pairing thread's pause between polls; false when the session ends.
    bool pollPause();
    void joinPairingThread();
    ShimResult getSetting(const char* key, std::size_t keyLength, host::proto::SettingType type,
                          host::proto::Setting0Packet& reply);
    ShimResult setSetting(const host::proto::Setting0Packet& request);

    std::unique_ptr<ServiceClient> client_;
    std::atomic<bool> connected_{false};

    std::atomic<PairingState> pairing_{PairingState::Idle};
    // The serial of the open pairing session: cancel and unlock name these
    // glasses, whatever serial the host passes then.
    host::proto::GenericSerial0Packet pairingSerial_{};
    std::mutex pauseMutex_;
    std::condition_variable pauseCv_;
    std::thread pairingThread_;
};

// The serial rule: serialLength bytes, unchanged, in a zeroed 32-byte field
// with a NUL behind them; nothing for 32 bytes or more.
std::optional<host::proto::GenericSerial0Packet> serialField(const char* serial, std::size_t serialLength);

}  // namespace ostrivel
