/*
 * Takes a bootloader from first contact to boot, one poll for each call, with the caller repeating
 * until FirmwareValid or an error comes back. bootGlassesBootloader sits out the pause,
 * stepAfterPause reads the version and picks the image, and stepBootloader reads the state and
 * answers it. Progress lives in the device; what carries over between calls is BootFlowMemory,
 * which tells whether a valid or invalid report concerns an image sent in this flow.
 */
#include "hmd/client/bootloader_flow.h"

#include <thread>

#include "hmd/client/error.h"
#include "logg/log.h"
#include "utils/string/compare.h"

namespace hmd::client {
namespace {

namespace proto = hmd::usb::proto::bootloader;
using proto::BootloaderState;
using proto::GetStatus0Packet;
using namespace std::chrono_literals;

// The switch compares the raw number from the device, so a value outside the enum ends in its
// default case instead of being forced into a BootloaderState.
constexpr std::uint64_t raw(BootloaderState s) { return static_cast<std::uint64_t>(s); }

bool supportedMajor(std::uint32_t major) { return major == 1 || major == 5 || major == 6; }

}  // namespace

BootTiming BootTiming::system() {
    return {[] { return std::chrono::steady_clock::now(); },
            [](std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(d); }};
}

// Case does not count, so "qv100" and "QV100" are one entry, for the insert as for the lookups.
bool BootFlowMemory::SerialLess::operator()(std::string_view a, std::string_view b) const noexcept {
    return utils::string::caseInsensitiveCompare(a, b) < 0;
}

bool BootFlowMemory::firstVersionLog() {
    std::lock_guard lock(mutex_);
    // exchange returns the old value: false on the first call, which gives true, and true from
    // then on.
    return !std::exchange(versionLogged_, true);
}

void BootFlowMemory::markImageSent(std::string_view serial) {
    std::lock_guard lock(mutex_);
    // A serial already present is left as it is, so a second write in the same flow changes
    // nothing.
    imageSent_.emplace(serial);
}

bool BootFlowMemory::imageSent(std::string_view serial) const {
    std::lock_guard lock(mutex_);
    return imageSent_.find(serial) != imageSent_.end();
}

void BootFlowMemory::endFlow(std::string_view serial) {
    std::lock_guard lock(mutex_);
    // Erases through the iterator because find accepts a string_view, whereas erasing by key would
    // need a std::string. An unknown serial is ignored.
    if (auto it = imageSent_.find(serial); it != imageSent_.end()) imageSent_.erase(it);
}

BootFlowMemory& BootFlowMemory::process() {
    static BootFlowMemory memory;
    return memory;
}

// Marks the serial but does not forget it on boot or failure; stepAfterPause does that, so a
// caller that comes here directly has to call endFlow itself.
core::Result<GetStatus0Packet> stepBootloader(UsbQVBootloaderInterface& bootloader,
                                              std::span<const std::uint8_t> image, std::uint32_t bootOptions,
                                              const BootContext& context) {
    const auto& serial = bootloader.bulkInterface().serial();
    auto& memory = *context.memory;
    auto read = bootloader.getStatus();
    if (!read) return read.error();
    const GetStatus0Packet packet = *read;

    bool bypassingSpeed = false;
    // Checked ahead of the state, so without kBootAnyway nothing is announced, written or booted
    // on such a port.
    if (packet.status == proto::kStatusUnsupportedUsbSpeed) {
        if (!(bootOptions & kBootAnyway)) {
            logg::logError("QV Bootloader : Unsupported USB Speed");
            return Error::UnsupportedUsbSpeed;
        }
        bypassingSpeed = true;
    }

    switch (packet.state) {
    case raw(BootloaderState::Error):
        logg::logError("QV Bootloader : Error (0x{:X})", packet.status);
        // Not a failure of the step: the state is returned after the wait and the caller may poll
        // again.
        context.timing.sleepFor(500ms);
        return packet;
    case raw(BootloaderState::ReadyToBoot):
        // Only the size goes out here. The image follows in a later step, for which the provider
        // is asked again, so it should give the same image both times.
        if (auto begun = bootloader.beginFirmwareSend(image.size()); !begun) return begun.error();
        return packet;
    case raw(BootloaderState::Resetting):
    case raw(BootloaderState::ValidatingFirmware):
        context.timing.sleepFor(100ms);
        return packet;
    case raw(BootloaderState::LoadingFirmware):
        // stepAfterPause has already turned an empty image away; this covers direct callers, and
        // front() and back() below need at least one byte.
        if (image.empty())
            return logg::logAndReturnError(LOGG_HERE, std::make_error_code(std::errc::invalid_argument),
                                           "QV Bootloader : No image to send");
        // Marked before the write: a bootloader that took part of it may still
        // report on it afterwards.
        memory.markImageSent(serial);
        if (bypassingSpeed)
            logg::logWarning("QV Bootloader : WARNING - Bootloader reports unsupported USB - Bypassing for send firmware...");
        if (auto written = bootloader.writeImage(image.data(), image.size()); !written) return written.error();
        logg::logInfo("QV Bootloader : Sent {} bytes [{:02X} ... {:02X}]", image.size(), image.front(), image.back());
        return packet;
    case raw(BootloaderState::FirmwareValid):
        if (memory.imageSent(serial)) {
            if (bypassingSpeed)
                logg::logWarning("QV Bootloader : WARNING - Bootloader reports unsupported USB - Bypassing for boot...");
            logg::logInfo("QV Bootloader : HMD reports firmware valid - Booting...");
            if (auto booted = bootloader.bootFirmware(); !booted) return booted.error();
            context.timing.sleepFor(1s);
            return packet;
        }
        logg::logInfo("QV Bootloader : HMD reports firmware valid, but we've not sent it yet... reset");
        if (auto reset = bootloader.reset(); !reset) return reset.error();
        // The state read was FirmwareValid, but returning that would tell the caller that the boot
        // request went out and end the polling.
        return GetStatus0Packet{raw(BootloaderState::Resetting), 0};
    case raw(BootloaderState::FirmwareInvalid):
        context.timing.sleepFor(500ms);
        // After our own image this is final, or the flow would send the same image again and
        // again. Before it, the report is about something left over, and a reset starts afresh.
        if (memory.imageSent(serial))
            return logg::logAndReturnErrorFmt(LOGG_HERE, Error::FirmwareInvalid, "QV Bootloader : Firmware invalid (0x{:X})",
                                              packet.status);
        if (auto reset = bootloader.reset(); !reset) return reset.error();
        return packet;
    default:
        return logg::internalErrorFmt(LOGG_HERE, "QV Bootloader : State unexpected (0x{:X}/0x{:X})", packet.state,
                                      packet.status);
    }
}

core::Result<GetStatus0Packet> bootGlassesBootloader(UsbQVBootloaderInterface& bootloader, FirmwareProvider provider,
                                                     std::uint32_t bootOptions, const BootContext& context) {
    const auto began = context.timing.now();
    if (auto left = began + kStepPause - context.timing.now(); left > left.zero()) context.timing.sleepFor(left);
    return stepAfterPause(bootloader, provider, bootOptions, context);
}

core::Result<GetStatus0Packet> stepAfterPause(UsbQVBootloaderInterface& bootloader, FirmwareProvider provider,
                                              std::uint32_t bootOptions, const BootContext& context) {
    const auto serial = bootloader.bulkInterface().serial();
    auto& memory = *context.memory;
    // The flow for these glasses is over once a step fails or has sent the boot request.
    auto finish = [&](core::Result<GetStatus0Packet> result) {
        // Each return below goes through here. A serial left marked would let a later flow boot a
        // stale valid image instead of resetting it. States such as Error or Resetting keep the
        // mark, as the flow is still running.
        if (!result || result->state == raw(BootloaderState::FirmwareValid)) memory.endFlow(serial);
        return result;
    };

    auto version = bootloader.getBootloaderVersion();
    if (!version) return finish(version.error());
    // Logged ahead of the checks below, so that a version about to be refused shows up as well.
    if (memory.firstVersionLog()) logg::logInfo("QV Bootloader : Detected version {}", *version);

    // Asked before the major version is checked, so when both fail, the missing image is what gets
    // reported.
    const auto image = provider(*version);
    if (image.empty())
        return finish(logg::logAndReturnErrorFmt(LOGG_HERE, Error::UnsupportedBootloader,
                                                 "QV Bootloader : Firmware provider doesn't support version ({})",
                                                 *version));
    if (!supportedMajor(version->major))
        return finish(logg::logAndReturnErrorFmt(LOGG_HERE, Error::UnsupportedBootloader,
                                                 "QV Bootloader : Unsupported version detected: {}",
                                                 *version));
    return finish(stepBootloader(bootloader, image, bootOptions, context));
}

}  // namespace hmd::client
