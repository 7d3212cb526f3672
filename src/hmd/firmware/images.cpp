/*
 * Gives access to the firmware images linked into the program, each as a span between two symbols.
 * Nothing is copied, and the spans stay valid for the whole run.
 */
#include "hmd/firmware/images.h"

extern "C" {
// Declared as arrays so that the name itself is the address; end is one past the last byte.
extern const std::uint8_t quorvane_firmware_glasses_begin[];
extern const std::uint8_t quorvane_firmware_glasses_end[];
extern const std::uint8_t quorvane_firmware_wand_begin[];
extern const std::uint8_t quorvane_firmware_wand_end[];
extern const std::uint8_t quorvane_firmware_movidius_begin[];
extern const std::uint8_t quorvane_firmware_movidius_end[];
}

namespace hmd::firmware {

std::span<const std::uint8_t> glassesImage() noexcept {
    return {quorvane_firmware_glasses_begin, quorvane_firmware_glasses_end};
}
std::span<const std::uint8_t> wandImage() noexcept {
    return {quorvane_firmware_wand_begin, quorvane_firmware_wand_end};
}
std::span<const std::uint8_t> movidiusImage() noexcept {
    return {quorvane_firmware_movidius_begin, quorvane_firmware_movidius_end};
}

}  // namespace hmd::firmware
