/*
 * Gives the service's error numbers their texts and ties them to std::error_code through one
 * category object.
 */
#include "host/service/error.h"

#include <array>

#include "core/error_category.h"

namespace host::service {
namespace {

constexpr std::array<core::ErrorText, 8> kTexts{{
    {1, "Module declined to output"},
    {2, "Module requested to send a handle"},
    {3, "Invalid packet header"},
    {4, "Server protocol incompatible"},
    {5, "Client protocol incompatible"},
    {6, "RequestID unknown"},
    {7, "Device not found"},
    {8, "Reboot required"},
}};

class ErrorErrorCategory final : public core::TableErrorCategory {
public:
    constexpr ErrorErrorCategory() : TableErrorCategory("Host Service", kTexts, "Unrecognized host/service error") {}
};

// std::error_code compares categories by address, so errorCategory and make_error_code must both
// refer to this one object for equal codes to match.
const ErrorErrorCategory category;

}  // namespace

const std::error_category& errorCategory() noexcept { return category; }
std::error_code make_error_code(Error e) noexcept { return {static_cast<int>(e), category}; }

}  // namespace host::service
