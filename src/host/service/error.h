#pragma once

#include <system_error>

namespace host::service {

enum class Error {
    ModuleDeclinedToOutput = 1,
    ModuleRequestedToSendHandle = 2,
    InvalidPacketHeader = 3,
    ServerProtocolIncompatible = 4,
    ClientProtocolIncompatible = 5,
    RequestIdUnknown = 6,
    DeviceNotFound = 7,
    RebootRequired = 8,
};

const std::error_category& errorCategory() noexcept;
std::error_code make_error_code(Error e) noexcept;

// True when ec is exactly this category's value e.
inline bool is(const std::error_code& ec, Error e) noexcept { return ec == make_error_code(e); }

}  // namespace host::service

template <>
struct std::is_error_code_enum<host::service::Error> : std::true_type {};
