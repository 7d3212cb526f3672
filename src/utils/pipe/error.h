/*
 * Declares the pipe errors and lets them convert implicitly to std::error_code.
 */
#pragma once

#include <system_error>

namespace utils::pipe {

enum class Error {
    // Numbering starts at 1 because 0 means no error in a std::error_code.
    Interrupted = 1,
    Timeout = 2,
    InvalidOperation = 3,
    InvalidState = 4,
    AddressNotFound = 5,
    Disconnected = 6,
    OverflowOnRead = 7,
    OverflowOnWrite = 8,
    NotOpen = 9,
};

const std::error_category& errorErrorCategory() noexcept;
std::error_code make_error_code(Error e) noexcept;

// The table text of a pipe error.
const char* toString(Error e) noexcept;

}  // namespace utils::pipe

template <>
struct std::is_error_code_enum<utils::pipe::Error> : std::true_type {};
