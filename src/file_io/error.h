#pragma once

#include <system_error>

#include "core/error_category.h"

namespace file_io {

enum class Error {
    // The file ended before the requested number of bytes.
    EndOfFile = 1,
    // A stream reported an error without a C error number.
    UnknownIoError = 2,
};

class ErrorErrorCategory final : public core::TableErrorCategory {
public:
    constexpr ErrorErrorCategory() noexcept;
};

const std::error_category& errorCategory() noexcept;
std::error_code make_error_code(Error e) noexcept;

}  // namespace file_io

template <>
struct std::is_error_code_enum<file_io::Error> : std::true_type {};
