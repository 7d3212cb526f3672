#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/result.h"
#include "hmd/client/usb_qv_bootloader_interface.h"
#include "hmd/usb/proto/bootloader/proto.h"

namespace hmd::client {

// A non-owning reference to the callable that gives the image for a
// bootloader version; an empty span means there is none. The callable must
// outlive the step it is passed to, and the span must stay valid until the
// step returns.
class FirmwareProvider {
public:
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FirmwareProvider>>>
    FirmwareProvider(F& callable) noexcept
        : object_(static_cast<void*>(&callable)), invoke_([](void* object, utils::Version version) {
              return std::span<const std::uint8_t>((*static_cast<F*>(object))(version));
          }) {}

    std::span<const std::uint8_t> operator()(utils::Version version) const { return invoke_(object_, version); }

private:
    void* object_;
    std::span<const std::uint8_t> (*invoke_)(void*, utils::Version);
};

// Bit 0: flash and boot even when the bootloader reports an unsupported USB speed.
inline constexpr std::uint32_t kBootAnyway = 1u << 0;

// The steady clock and the sleeps of the flow; tests pass a fake that only
// advances its own time.
struct BootTiming {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::steady_clock::duration)> sleepFor;

    static BootTiming system();
};

// What the flow remembers across steps: that the bootloader version has been
// logged (once per process), and which glasses were sent an image in the flow
// still running for them. The image flag belongs to one pair of glasses and
// is forgotten when that flow ends, so that other glasses, and later flows of
// the same glasses, are judged on their own.
class BootFlowMemory {
public:
    // True the first time only.
    bool firstVersionLog();
    void markImageSent(std::string_view serial);
    bool imageSent(std::string_view serial) const;
    // Called when a flow ends: by the flow itself, or by its owner when it gives
    // the glasses up (they left the bus).
    void endFlow(std::string_view serial);

    static BootFlowMemory& process();

private:
    struct SerialLess {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const noexcept;
    };
    mutable std::mutex mutex_;
    bool versionLogged_ = false;
    std::set<std::string, SerialLess> imageSent_;
};

struct BootContext {
    BootTiming timing = BootTiming::system();
    BootFlowMemory* memory = &BootFlowMemory::process();
};

// The pause that opens every step.
inline constexpr std::chrono::seconds kStepPause{1};

// One step of the flash flow: waits until kStepPause after the call began,
// then goes on as stepAfterPause.
core::Result<hmd::usb::proto::bootloader::GetStatus0Packet> bootGlassesBootloader(
    UsbQVBootloaderInterface& bootloader, FirmwareProvider provider, std::uint32_t bootOptions,
    const BootContext& context = {});

// A step whose opening pause the caller has sat out itself, for a caller that
// decides what to boot with only once the pause is over: reads the
// bootloader's version, chooses the image and acts on the bootloader's state.
// Returns the state found, or {Resetting, 0} after a reset it sent;
// FirmwareValid means the boot request went out and the caller stops.
core::Result<hmd::usb::proto::bootloader::GetStatus0Packet> stepAfterPause(UsbQVBootloaderInterface& bootloader,
                                                                           FirmwareProvider provider,
                                                                           std::uint32_t bootOptions,
                                                                           const BootContext& context = {});

// The state handling of one step, once the image is chosen.
core::Result<hmd::usb::proto::bootloader::GetStatus0Packet> stepBootloader(UsbQVBootloaderInterface& bootloader,
                                                                           std::span<const std::uint8_t> image,
                                                                           std::uint32_t bootOptions,
                                                                           const BootContext& context = {});

}  // namespace hmd::client
