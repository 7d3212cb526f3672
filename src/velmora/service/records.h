#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "velmora/channel/value.h"

// The small records that carry device state through the application. Each is
// built from the JSON text or channel map the native side sends; a value of the
// wrong kind fails the conversion with std::errc::bad_message.
namespace velmora::service {

struct WandStatus {
    std::int64_t sessionId = 0;
    std::int64_t mappedId = 0;
    std::int64_t majorVersion = 0;
    std::int64_t minorVersion = 0;
    std::int64_t patchVersion = 0;
    std::int64_t pcbRevision = 0;
    std::int64_t imuChip = 0;
    std::int64_t statusFlags = 0;
    std::string hash;
    std::string serial;

    static core::Result<WandStatus> fromJson(std::string_view json);
    friend bool operator==(const WandStatus&, const WandStatus&) = default;
};

struct WandPairEvent {
    std::int64_t status = 0;
    std::string code;

    static core::Result<WandPairEvent> fromMap(const channel::Value& map);
    static WandPairEvent nullFromDeviceId() { return {}; }
    static WandPairEvent errorFromDeviceId(std::int64_t status) { return {status, {}}; }
    friend bool operator==(const WandPairEvent&, const WandPairEvent&) = default;
};

// Device kinds of ConnectedDevice::type, as the service numbers them.
enum DeviceType : std::int64_t {
    kOtherDevice = 0,
    kMovidiusBootRom = 1,
    kGlassesInBootloader = 2,
    kRunningGlasses = 3,
    kRebootingGlasses = 4,
};

struct ConnectedDevice {
    std::int64_t type = 0;
    std::string id;

    static core::Result<ConnectedDevice> fromJson(std::string_view json);
    friend bool operator==(const ConnectedDevice&, const ConnectedDevice&) = default;
};

struct BootloaderStatus {
    std::int64_t status = 0;
    std::int64_t errorCode = 0;
    std::string id;

    static core::Result<BootloaderStatus> fromJson(std::string_view json);
    friend bool operator==(const BootloaderStatus&, const BootloaderStatus&) = default;
};

struct HmdLockStatus {
    std::string displayName;

    static core::Result<HmdLockStatus> fromMap(const channel::Value& map);
    friend bool operator==(const HmdLockStatus&, const HmdLockStatus&) = default;
};

// The service's built-in wand firmware version (the "major", "minor", "patch" map).
struct WandVersion {
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;

    static core::Result<WandVersion> fromJson(std::string_view json);
    friend bool operator==(const WandVersion&, const WandVersion&) = default;
};

// Bootloader statuses keyed by glasses id in the order they first arrived: a later
// record of an id replaces the earlier one's value and keeps its place.
class BootloaderStatusMap {
public:
    BootloaderStatusMap() = default;
    explicit BootloaderStatusMap(const std::vector<BootloaderStatus>& list) {
        for (const auto& s : list) put(s);
    }
    void put(const BootloaderStatus& s);
    const BootloaderStatus* find(std::string_view id) const;
    const std::vector<BootloaderStatus>& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }
    friend bool operator==(const BootloaderStatusMap&, const BootloaderStatusMap&) = default;

private:
    std::vector<BootloaderStatus> entries_;
};

// What the wand listeners get: a failed fetch has an error code and no wands.
struct WandList {
    std::string error;
    std::optional<std::vector<WandStatus>> wands;
    std::optional<WandVersion> currentVersion;
    friend bool operator==(const WandList&, const WandList&) = default;
};

}  // namespace velmora::service
