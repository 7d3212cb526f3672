#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The firmware images the service carries built in.
namespace hmd::firmware {

// Sizes of the product's images, which the generated stand-ins share.
inline constexpr std::size_t kGlassesImageSize = 1'865'433;
inline constexpr std::size_t kWandImageSize = 33'828;
inline constexpr std::size_t kMovidiusImageSize = 2'527'909;

// The wand image ends in a 64-byte trailer: u32 magic, u8 major, u8 minor, u16 patch.
inline constexpr std::uint32_t kWandTrailerMagic = 0x646C2524;
inline constexpr std::size_t kWandTrailerSize = 64;

std::span<const std::uint8_t> glassesImage() noexcept;
std::span<const std::uint8_t> wandImage() noexcept;
std::span<const std::uint8_t> movidiusImage() noexcept;

}  // namespace hmd::firmware
