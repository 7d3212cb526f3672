/*
 * Defines the storage error codes and their std::error_code category.
 */
#pragma once

#include <system_error>

#include "core/error_category.h"

namespace utils::persistent_storage {

enum class Error : int {
    // Starts at 1 because std::error_code treats 0 as success.
    KeyNotFound = 1,
    ValueTypeMismatch = 2,
};

class ErrorErrorCategory final : public core::TableErrorCategory {
public:
    constexpr ErrorErrorCategory() noexcept;
};

const std::error_category& errorCategory() noexcept;

std::error_code make_error_code(Error e) noexcept;

}  // namespace utils::persistent_storage

// Lets an Error convert implicitly to std::error_code through make_error_code().
template <>
struct std::is_error_code_enum<utils::persistent_storage::Error> : std::true_type {};
