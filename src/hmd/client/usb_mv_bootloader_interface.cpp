#include "hmd/client/usb_mv_bootloader_interface.h"

#include "logg/log.h"

namespace hmd::client {

core::Result<> UsbMvBootloaderInterface::sendImage(const std::uint8_t* image, std::uint32_t length,
                                                   std::uint32_t reenumerate) {
    ::usb::TransferToken token;
    auto written = interface_.write(token, image, length);
    // A device already gone may have taken the image and left; the wait below
    // decides with the flag.
    if (!written && written.error() != std::errc::no_such_device)
        return logg::logAndReturnError(LOGG_HERE, written, "error performing bulk write on HMD interface");
    auto ended = interface_.waitForCompletion(token);
    if (ended) return {};
    if (ended.error() == std::errc::no_such_device && reenumerate == 1) return {};
    return logg::internalError(LOGG_HERE, "error waiting for token completion");
}

}  // namespace hmd::client
