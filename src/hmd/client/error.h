/*
 * Lets Error values be used directly as std::error_code, under a category of their own.
 */
#pragma once

#include <system_error>

#include "core/error_category.h"

namespace hmd::client {

// Values start at 1 because an std::error_code of 0 reads as success.
enum class Error {
    NoDevicesFound = 1,
    UnsupportedUsbSpeed = 2,
    UnsupportedBootloader = 3,
    FirmwareInvalid = 4,
};

class ErrorErrorCategory final : public core::TableErrorCategory {
public:
    constexpr ErrorErrorCategory() noexcept;
};

const std::error_category& errorCategory() noexcept;
std::error_code make_error_code(Error e) noexcept;

}  // namespace hmd::client

template <>
struct std::is_error_code_enum<hmd::client::Error> : std::true_type {};
