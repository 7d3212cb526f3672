#pragma once

#include <cstdint>
#include <string_view>
#include <system_error>

#include "core/result.h"

#include "host/proto/proto.h"

// What the client library hands its host: one ShimResult per operation, and
// the error categories only the library defines.
namespace ostrivel::client {

enum class ShimResult : std::int32_t {
    Ok = 0,
    NotConnected = 1,
    Error = 2,
    NotLocked = 3,
    InvalidArgument = 4,
    DeviceNotFound = 5,
    TargetNotFound = 6,
    InvalidState = 7,
    InvalidResult = 8,
    NotFound = 9,
    Failed = 10,
    Overflow = 11,
    InProgress = 12,
    NoRoom = 13,
};

// "Host Client". UnknownServiceError: an error reply whose code the library
// does not know. Unavailable: the service had no room for an upload, the
// memory it keeps for uploads being taken.
enum class ClientError {
    ReserveSucceeded = 1,
    Unavailable = 2,
    UnknownServiceError = 3,
};
const std::error_category& clientErrorCategory() noexcept;
std::error_code make_error_code(ClientError e) noexcept;

// "service setting error": why a get-setting reply carries no value, one above
// the service's GetSettingResult; InvalidSettingResult is a type byte that is
// neither the requested type nor a reason the service gives.
enum class SettingError {
    InvalidSettingResult = 1,
    SettingNotFound = 2,
    WrongSettingType = 3,
    InvalidSettingPath = 4,
    InvalidSettingType = 5,
    InternalSettingError = 6,
};
const std::error_category& settingErrorCategory() noexcept;
std::error_code make_error_code(SettingError e) noexcept;

// A reply code of SimpleData0Packet, GenericSubscribeReply0Packet or
// HmdLockResult0Packet as the host's result; pure.
ShimResult mapServiceError(std::uint16_t code) noexcept;

// The type byte of a get-setting reply: success when it is the requested type,
// else the service's reason (GetSettingResult) as the library's. A missing key
// is NotFound; a type mismatch or an empty key InvalidArgument; anything else
// Failed.
std::error_code settingReplyError(std::uint8_t typeByte, host::proto::SettingType requested) noexcept;
ShimResult settingReplyResult(std::uint8_t typeByte, host::proto::SettingType requested) noexcept;

// How an operation turns the outcome of its requests into a ShimResult. Each
// logs, with the operation's message, what it maps to ShimResult::Error.
//
// Reply-code operations: ec is the request's error, or serviceError(code) for
// a nonzero reply code; a "service protocol" error maps by its value.
ShimResult replyCodeResult(std::error_code ec, std::string_view message);
// The same for an upload that preceded the request: it logged its own
// failure. No room for it in the service is NoRoom.
ShimResult uploadResult(std::error_code ec) noexcept;
// Device operations: the service knowing no such device is DeviceNotFound,
// not logged.
ShimResult deviceResult(std::error_code ec, std::string_view message);
// Plain operations: every failure is Error.
ShimResult plainResult(std::error_code ec, std::string_view message);
// A set request: a failed request as plainResult; a set the service did not
// store by its reason, no room (its user's share, or the store, full for it)
// being NoRoom.
ShimResult setResult(core::Result<> sent, std::uint16_t code, std::string_view message);

}  // namespace ostrivel::client

template <>
struct std::is_error_code_enum<ostrivel::client::ClientError> : std::true_type {};
template <>
struct std::is_error_code_enum<ostrivel::client::SettingError> : std::true_type {};
