#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "sim/usb/bus.h"

// Device models of the system's USB devices: glasses in their bootloader,
// running glasses, and the vision processor's boot ROM. Each speaks the device
// side of its protocol; faults are scripted through its options.
namespace sim::usb {

inline constexpr std::uint16_t kGlassesVid = 0xD7A3;
inline constexpr std::uint16_t kGlassesPid = 0x9200;
inline constexpr std::uint16_t kBootloaderPid = 0x424C;
inline constexpr std::uint16_t kMovidiusVid = 0x03E7;
inline constexpr std::uint16_t kMovidiusPid = 0x2485;

struct BootloaderScript {
    std::array<std::uint16_t, 4> version{6, 2, 1, 0};
    std::uint64_t state = 1;  // ReadyToBoot
    // Reported with every state; kStatusUnsupportedUsbSpeed for a slow port.
    std::uint64_t status = 0;
    // GetStatus0 polls spent validating an image, and resetting after Reset0.
    int validationPolls = 2;
    int resetPolls = 1;
    // Judges a received image of the announced size valid.
    bool acceptImage = true;
    // Bytes of the replies actually sent (short replies when below 8 and 16).
    std::size_t versionReplyLength = 8;
    std::size_t statusReplyLength = 16;
    // Control requests that fail, by (direction bit | bRequest): 0x80|1 is GetBootloaderVersion0.
    std::map<std::uint8_t, std::error_code> failingRequests;
    // Leaves the bus while the image arrives.
    bool unplugDuringImage = false;
    // Re-enumerates as running glasses after BootFirmware0.
    bool bootsIntoGlasses = true;
    // The running glasses it re-enumerates as, made from the serial; none:
    // SimGlasses.
    std::function<std::shared_ptr<SimDevice>(const std::string& serial)> bootsInto;
    // When given, the bootloader leaves the bus at BootFirmware0 and hands the
    // running glasses with its port here, for whoever plugs them in once their
    // firmware has started; otherwise they take its place at once.
    std::function<void(std::shared_ptr<SimDevice> glasses, std::string location)> startLater;
};

class SimBootloader final : public SimDevice {
public:
    explicit SimBootloader(std::string serial, BootloaderScript script = {});

    // What the device has seen; read after SimBus::drain or while the flow is stopped.
    std::uint64_t announcedSize() const noexcept { return announcedSize_; }
    const std::vector<std::uint8_t>& receivedImage() const noexcept { return image_; }
    int resets() const noexcept { return resets_; }
    bool booted() const noexcept { return booted_; }
    std::uint64_t state() const noexcept { return script_.state; }

protected:
    core::Result<std::uint32_t> handleControl(const ::usb::ControlSetup& setup, std::uint8_t* data) override;
    core::Result<std::uint32_t> handleBulkOut(std::uint8_t endpoint, std::span<const std::uint8_t> data) override;

private:
    core::Result<std::uint32_t> reply(std::span<const std::uint8_t> bytes, std::size_t cut, const ::usb::ControlSetup&,
                                      std::uint8_t* data);
    void advanceAfterPoll();

    BootloaderScript script_;
    std::uint64_t announcedSize_ = 0;
    std::vector<std::uint8_t> image_;
    int pollsLeft_ = 0;
    int resets_ = 0;
    bool booted_ = false;
};

// Running glasses: the control interface (0) and the HMD interface (1). The
// control requests come with the control-interface model; RebootToBootloader0
// re-enumerates as a bootloader with the same serial.
class SimGlasses final : public SimDevice {
public:
    explicit SimGlasses(std::string serial, BootloaderScript bootloader = {});

    void rebootToBootloader();

protected:
    core::Result<std::uint32_t> handleControl(const ::usb::ControlSetup& setup, std::uint8_t* data) override;

private:
    BootloaderScript bootloader_;
};

struct MovidiusScript {
    // Leaves the bus as the last byte arrives, before the transfer completes.
    bool vanishDuringWrite = false;
    // Fails the image transfer with this error instead.
    std::error_code writeFailure;
};

// The vision processor's boot ROM: takes one image on its bulk OUT pipe and
// leaves the bus.
class SimMovidiusBootRom final : public SimDevice {
public:
    explicit SimMovidiusBootRom(MovidiusScript script = {});
    const std::vector<std::uint8_t>& receivedImage() const noexcept { return image_; }

protected:
    core::Result<std::uint32_t> handleBulkOut(std::uint8_t endpoint, std::span<const std::uint8_t> data) override;

private:
    MovidiusScript script_;
    std::vector<std::uint8_t> image_;
};

}  // namespace sim::usb
