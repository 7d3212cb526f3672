#pragma once

#include <cstdint>
#include <system_error>

// The error codes both ends of the host protocol share: the service's own
// (which the client also receives, mapped from error replies) and the 16-bit
// reply codes of SimpleData0Packet, GenericSubscribeReply0Packet and
// HmdLockResult0Packet.
namespace host::proto {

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

// "Host Service".
const std::error_category& errorCategory() noexcept;
std::error_code make_error_code(Error e) noexcept;

// True when ec is exactly this category's value e.
inline bool is(const std::error_code& ec, Error e) noexcept { return ec == make_error_code(e); }

enum class ServiceErrorCodes : std::uint16_t {
    Success = 0,
    InterfaceNotLocked = 1,
    InterfaceNotOwned = 2,
    Unavailable = 3,
    FileIoError = 4,
    FailedToFlash = 5,
    BinaryHeaderMissing = 6,
    SizeMismatch = 7,
    CrcMismatch = 8,
    Overflow = 9,
    InvalidFlags = 10,
    InvalidState = 11,
    TargetNotFound = 12,
    ReserveSuccess = 13,
    InterfaceAlreadyLocked = 14,
    BootConfigAlreadyLocked = 15,
    InvalidRequest = 16,
};

// "service protocol": a nonzero reply code as an error, so that a refusal by
// the service and a failed upload are handled alike. Its message is toString
// of the value's low 16 bits.
const std::error_category& serviceErrorCodesCategory() noexcept;
std::error_code make_error_code(ServiceErrorCodes code) noexcept;
// The code as an error of that category, for codes outside the enumeration too.
std::error_code serviceError(std::uint16_t code) noexcept;

// "success", "interface not locked", ...; "unrecognized service protocol
// error" for a code outside the table.
const char* toString(std::uint16_t code) noexcept;

}  // namespace host::proto

template <>
struct std::is_error_code_enum<host::proto::Error> : std::true_type {};
template <>
struct std::is_error_code_enum<host::proto::ServiceErrorCodes> : std::true_type {};
