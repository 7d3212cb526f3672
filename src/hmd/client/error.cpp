/*
 * Supplies the message texts and the single category object behind the client's error codes.
 */
#include "hmd/client/error.h"

#include <array>

namespace hmd::client {
namespace {

constexpr std::array<core::ErrorText, 4> kTexts{{
    {1, "no devices found"},
    {2, "Unsupported USB speed"},
    {3, "Unsupported Bootloader"},
    {4, "Firmware invalid"},
}};

}  // namespace

constexpr ErrorErrorCategory::ErrorErrorCategory() noexcept
    : TableErrorCategory("hmd client", kTexts, "unrecognized hmd client error") {}

namespace {
// std::error_code compares categories by address, so both functions below must use this one
// object; constinit makes it ready before dynamic initialisation.
constinit core::ImmortalCategory<ErrorErrorCategory> category;
}  // namespace

const std::error_category& errorCategory() noexcept { return category.object; }

std::error_code make_error_code(Error e) noexcept { return {static_cast<int>(e), category.object}; }

}  // namespace hmd::client
