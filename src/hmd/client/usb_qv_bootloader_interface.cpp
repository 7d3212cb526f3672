/*
 * Talks to glasses in their bootloader over two paths: small commands go as control requests, the
 * firmware image as one bulk write. Requests with a reply read into a buffer of the packet's wire
 * size and decode it; the others send an encoded payload or none at all. No state is kept between
 * calls and none checks that another came before, so the order of announcing, writing and booting
 * an image is the caller's to keep.
 */
#include "hmd/client/usb_qv_bootloader_interface.h"

#include <limits>

#include <fmt/format.h>

#include "logg/log.h"

namespace hmd::client {

namespace proto = hmd::usb::proto::bootloader;

// Major 1, minor 2 and patch 3 give "1.2.3".
std::string BootloaderVersion::toString() const { return fmt::format("{}.{}.{}", major, minor, patch); }

core::Result<BootloaderVersion> UsbQVBootloaderInterface::getBootloaderVersion() {
    std::uint8_t reply[proto::kWireSize<proto::GetBootloaderVersion0Packet>] = {};
    auto received = interface_.controlIn(static_cast<std::uint8_t>(proto::InRequest::GetBootloaderVersion0), 0, reply,
                                         sizeof reply);
    if (!received) return logg::logAndReturnError(LOGG_HERE, received, "Get bootloader version transaction failed");
    // The decoder gets the number of bytes received, not the buffer's size, so that the zeros left
    // by a short reply need not pass for data.
    auto decoded = proto::decodeGetBootloaderVersion0(reply, *received);
    if (!decoded)
        return logg::logAndReturnError(LOGG_HERE, decoded, "Error decoding GetBootloaderVersion0 response");
    return BootloaderVersion{decoded->major, decoded->minor, decoded->patch};
}

core::Result<proto::GetStatus0Packet> UsbQVBootloaderInterface::getStatus() {
    std::uint8_t reply[proto::kWireSize<proto::GetStatus0Packet>] = {};
    auto received =
        interface_.controlIn(static_cast<std::uint8_t>(proto::InRequest::GetStatus0), 0, reply, sizeof reply);
    if (!received) return logg::logAndReturnError(LOGG_HERE, received, "Get bootloader status transaction failed");
    auto decoded = proto::decodeGetStatus0(reply, *received);
    if (!decoded) return logg::logAndReturnError(LOGG_HERE, decoded, "Error decoding GetStatus0 response");
    return *decoded;
}

// The payload is encoded before anything is sent, so a failure there leaves the device untouched.
// The transfer carries the encoded length. Both failures log the same text; the returned error
// tells them apart.
core::Result<> UsbQVBootloaderInterface::beginFirmwareSend(std::uint64_t imageSize) {
    std::uint8_t payload[proto::kWireSize<proto::BeginFirmwareSend0Packet>] = {};
    auto encoded = proto::encodeBeginFirmwareSend0(payload, sizeof payload, imageSize);
    if (!encoded) return logg::logAndReturnError(LOGG_HERE, encoded, "Error sending BeginFirmwareSend0");
    auto sent = interface_.controlOut(static_cast<std::uint8_t>(proto::OutRequest::BeginFirmwareSend0), 0, payload,
                                      static_cast<std::uint32_t>(*encoded));
    if (!sent) return logg::logAndReturnError(LOGG_HERE, sent, "Error sending BeginFirmwareSend0");
    return {};
}

// The request code alone is the command, with no payload. Success speaks for the control transfer,
// not for the firmware having started.
core::Result<> UsbQVBootloaderInterface::bootFirmware() {
    auto sent = interface_.controlOut(static_cast<std::uint8_t>(proto::OutRequest::BootFirmware0), 0, nullptr, 0);
    if (!sent) return logg::logAndReturnError(LOGG_HERE, sent, "Error sending BootFirmware0");
    return {};
}

core::Result<> UsbQVBootloaderInterface::reset() {
    auto sent = interface_.controlOut(static_cast<std::uint8_t>(proto::OutRequest::Reset0), 0, nullptr, 0);
    if (!sent) return logg::logAndReturnError(LOGG_HERE, sent, "Error sending Reset0");
    return {};
}

// Blocks until the transfer has ended. A size above 4294967295 is refused before any write,
// because the cast to 32 bits would cut 4294967296 down to 0.
core::Result<> UsbQVBootloaderInterface::writeImage(const std::uint8_t* image, std::size_t size) {
    // One transfer carries the whole image; its length field is 32 bits.
    if (size > std::numeric_limits<std::uint32_t>::max())
        return logg::logAndReturnError(LOGG_HERE, std::make_error_code(std::errc::invalid_argument),
                                       "Error performing bulk write on HMD interface");
    ::usb::TransferToken token;
    auto written = interface_.write(token, image, static_cast<std::uint32_t>(size));
    if (!written) return logg::logAndReturnError(LOGG_HERE, written, "Error performing bulk write on HMD interface");
    // Any failed wait is an error here, including a device that has left the bus, which
    // UsbMvBootloaderInterface::sendImage can accept. The caller gets an internal error in place
    // of the wait's own.
    if (auto ended = interface_.waitForCompletion(token); !ended)
        return logg::internalError(LOGG_HERE, "Error waiting for token completion");
    return {};
}

}  // namespace hmd::client
