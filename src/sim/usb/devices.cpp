/*
 * Plays the device side of the USB protocols, changing state as the host's control requests and
 * bulk transfers arrive. The bootloader is a state machine: a reset leads to ReadyToBoot, an
 * announced image is loaded and then validated over a number of status polls, and a valid one can
 * be booted into running glasses. The glasses go the other way on a reboot request, and the boot
 * ROM takes one image and leaves. Handlers run under the bus lock, so they change places on the
 * bus only through leaveBus and reenumerateAs. A refused request returns broken_pipe, which stands
 * for a stall.
 */
#include "sim/usb/devices.h"

#include <algorithm>
#include <cstring>

#include "hmd/usb/proto/bootloader/proto.h"

namespace sim::usb {
namespace {

namespace proto = hmd::usb::proto::bootloader;
using proto::BootloaderState;
using ::usb::EndpointType;

// The state is kept as the 64-bit number that goes into the status reply, so enum values are
// converted before they are compared or stored.
constexpr std::uint64_t raw(BootloaderState s) { return static_cast<std::uint64_t>(s); }

// Bit 0x80 of an endpoint address marks the IN direction: 0x81 is read by the host, 0x01 is
// written.
std::vector<::usb::InterfaceSetting> bootloaderInterfaces() {
    return {{0, 0xFF, 0x00, 0x00, {{0x81, EndpointType::Bulk, 512, 0}, {0x01, EndpointType::Bulk, 512, 0}}}};
}

// Endpoint numbers differ between the two interfaces because submitBulk is given only an address,
// from which the owning interface has to be found.
std::vector<::usb::InterfaceSetting> glassesInterfaces() {
    return {{0, 0xFF, 0xC0, 0x00, {{0x81, EndpointType::Bulk, 512, 0}, {0x01, EndpointType::Bulk, 512, 0}}},
            {1, 0xFF, 0x00, 0x00, {{0x82, EndpointType::Bulk, 512, 0}, {0x02, EndpointType::Bulk, 512, 0}}}};
}

std::vector<::usb::InterfaceSetting> movidiusInterfaces() {
    return {{0, 0xFF, 0x11, 0xFF, {{0x81, EndpointType::Bulk, 512, 0}, {0x01, EndpointType::Bulk, 512, 0}}}};
}

}  // namespace

SimBootloader::SimBootloader(std::string serial, BootloaderScript script)
    : SimDevice(kGlassesVid, kBootloaderPid, std::move(serial), bootloaderInterfaces()), script_(std::move(script)) {
    // A script may start the device in the middle of a reset or a validation. Without a count here
    // the first poll would take pollsLeft_ from 0 to -1 and end that state at once, whatever the
    // script asked for.
    if (script_.state == raw(BootloaderState::Resetting)) pollsLeft_ = script_.resetPolls;
    if (script_.state == raw(BootloaderState::ValidatingFirmware)) pollsLeft_ = script_.validationPolls;
}

// Sends the smallest of the encoded size, the scripted cut and the length the host asked for. An
// 8-byte version cut to 5 returns 5 even if the host asked for 8; a host asking for 4 gets 4. With
// nothing to send, data is not touched.
core::Result<std::uint32_t> SimBootloader::reply(std::span<const std::uint8_t> bytes, std::size_t cut,
                                                 const ::usb::ControlSetup& setup, std::uint8_t* data) {
    const auto n = std::min({bytes.size(), cut, static_cast<std::size_t>(setup.length)});
    if (n) std::memcpy(data, bytes.data(), n);
    return static_cast<std::uint32_t>(n);
}

// Counts one status poll and leaves the timed state when the count runs out. With validationPolls
// at 2, the first two replies say ValidatingFirmware and the third carries the verdict. A count of
// 0 behaves like 1.
void SimBootloader::advanceAfterPoll() {
    auto& s = script_.state;
    if (s != raw(BootloaderState::Resetting) && s != raw(BootloaderState::ValidatingFirmware)) return;
    if (--pollsLeft_ > 0) return;
    if (s == raw(BootloaderState::Resetting)) {
        s = raw(BootloaderState::ReadyToBoot);
        return;
    }
    // The size check waits until the last poll, so an image of the wrong length is taken on the
    // bulk pipe and only then reported as FirmwareInvalid.
    const bool valid = script_.acceptImage && image_.size() == announcedSize_;
    s = raw(valid ? BootloaderState::FirmwareValid : BootloaderState::FirmwareInvalid);
}

core::Result<std::uint32_t> SimBootloader::handleControl(const ::usb::ControlSetup& setup, std::uint8_t* data) {
    // The direction bit keeps an IN and an OUT request with the same number apart. The lookup
    // comes before every other check, so a scripted failure wins over a stall and leaves the state
    // unchanged.
    const auto key = static_cast<std::uint8_t>((setup.requestType & 0x80) | setup.request);
    if (auto failing = script_.failingRequests.find(key); failing != script_.failingRequests.end())
        return failing->second;
    // Every request goes to interface 0 with wValue 0; the bootloader stalls others.
    if (setup.index != 0 || setup.value != 0) return std::errc::broken_pipe;
    if (setup.requestType == ::usb::kRequestTypeClassInterfaceIn) {
        switch (static_cast<proto::InRequest>(setup.request)) {
        case proto::InRequest::GetBootloaderVersion0: {
            std::uint8_t bytes[8];
            const auto& v = script_.version;
            (void)proto::encode(proto::GetBootloaderVersion0Packet{v[0], v[1], v[2], v[3]}, bytes, sizeof bytes);
            return reply(bytes, script_.versionReplyLength, setup, data);
        }
        case proto::InRequest::GetStatus0: {
            std::uint8_t bytes[16];
            (void)proto::encode(proto::GetStatus0Packet{script_.state, script_.status}, bytes, sizeof bytes);
            // The reply is built before the poll is counted, so the host sees the state as it was
            // when it asked. A reply cut short still counts as a poll.
            auto sent = reply(bytes, script_.statusReplyLength, setup, data);
            advanceAfterPoll();
            return sent;
        }
        }
        return std::errc::broken_pipe;
    }
    if (setup.requestType != ::usb::kRequestTypeClassInterfaceOut) return std::errc::broken_pipe;
    switch (static_cast<proto::OutRequest>(setup.request)) {
    // Accepted in every state, and the only way out of FirmwareInvalid. The image and its
    // announced size are dropped together so that a later validation cannot compare against old
    // values.
    case proto::OutRequest::Reset0:
        ++resets_;
        image_.clear();
        announcedSize_ = 0;
        script_.state = raw(BootloaderState::Resetting);
        pollsLeft_ = script_.resetPolls;
        return 0u;
    case proto::OutRequest::BeginFirmwareSend0: {
        // A second image cannot be announced while one is loading or has been judged; the host has
        // to reset first.
        if (script_.state != raw(BootloaderState::ReadyToBoot)) return std::errc::broken_pipe;
        auto begin = proto::decode<proto::BeginFirmwareSend0Packet>(data, setup.length);
        if (!begin) return std::errc::broken_pipe;
        announcedSize_ = begin->imageSize;
        image_.clear();
        script_.state = raw(BootloaderState::LoadingFirmware);
        return static_cast<std::uint32_t>(setup.length);
    }
    case proto::OutRequest::BootFirmware0:
        // Only a validated image boots. If bootsIntoGlasses is off, the device stays on the bus in
        // the Rebooting state.
        if (script_.state != raw(BootloaderState::FirmwareValid)) return std::errc::broken_pipe;
        script_.state = raw(BootloaderState::Rebooting);
        booted_ = true;
        if (script_.bootsIntoGlasses) {
            auto glasses = script_.bootsInto ? script_.bootsInto(serial()) : std::make_shared<SimGlasses>(serial());
            if (script_.startLater) {
                // The port is copied before the device leaves, so the glasses can later come back
                // in the same place. The callback runs inside this handler with the bus lock held,
                // so it should keep the glasses for later and not call the bus itself.
                std::string port = location();
                leaveBus();
                script_.startLater(std::move(glasses), std::move(port));
            } else {
                reenumerateAs(std::move(glasses));
            }
        }
        return 0u;
    }
    return std::errc::broken_pipe;
}

// The whole image is expected in one transfer: taking it moves the state on, so a second transfer
// is stalled.
core::Result<std::uint32_t> SimBootloader::handleBulkOut(std::uint8_t endpoint, std::span<const std::uint8_t> data) {
    if (endpoint != 0x01 || script_.state != raw(BootloaderState::LoadingFirmware)) return std::errc::broken_pipe;
    if (script_.unplugDuringImage) {
        // Half of the data, rounded down, is kept as what arrived before the unplug: 5 bytes leave
        // 2.
        image_.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(data.size() / 2));
        leaveBus();
        return std::errc::no_such_device;
    }
    image_.assign(data.begin(), data.end());
    script_.state = raw(BootloaderState::ValidatingFirmware);
    pollsLeft_ = script_.validationPolls;
    return static_cast<std::uint32_t>(data.size());
}

SimGlasses::SimGlasses(std::string serial, BootloaderScript bootloader)
    : SimDevice(kGlassesVid, kGlassesPid, std::move(serial), glassesInterfaces()), bootloader_(std::move(bootloader)) {}

// The script is copied, not moved, so each reboot starts a fresh bootloader from the same scripted
// state.
void SimGlasses::rebootToBootloader() { reenumerateAs(std::make_shared<SimBootloader>(serial(), bootloader_)); }

core::Result<std::uint32_t> SimGlasses::handleControl(const ::usb::ControlSetup& setup, std::uint8_t*) {
    constexpr std::uint8_t kRebootToBootloader0 = 3;
    // Index and value must both be 0 as well; the same request with value 1 is stalled and the
    // glasses keep running.
    if (setup.requestType == ::usb::kRequestTypeClassInterfaceOut && setup.index == 0 && setup.value == 0 &&
        setup.request == kRebootToBootloader0) {
        rebootToBootloader();
        return 0u;
    }
    return std::errc::broken_pipe;
}

SimMovidiusBootRom::SimMovidiusBootRom(MovidiusScript script)
    : SimDevice(kMovidiusVid, kMovidiusPid, "", movidiusInterfaces()), script_(script) {}

core::Result<std::uint32_t> SimMovidiusBootRom::handleBulkOut(std::uint8_t endpoint,
                                                              std::span<const std::uint8_t> data) {
    if (endpoint != 0x01) return std::errc::broken_pipe;
    // A scripted failure leaves the boot ROM on the bus with no image recorded, so the host can
    // still reach it afterwards.
    if (script_.writeFailure) return script_.writeFailure;
    // Stored before leaving, so receivedImage holds the full image even when the host is told that
    // the device has gone.
    image_.assign(data.begin(), data.end());
    // The processor starts its image and the boot ROM leaves the bus: either
    // before the host has seen the transfer end, or just after.
    leaveBus();
    if (script_.vanishDuringWrite) return std::errc::no_such_device;
    return static_cast<std::uint32_t>(data.size());
}

}  // namespace sim::usb
