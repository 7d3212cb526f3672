#pragma once

#include <string_view>
#include <system_error>

namespace velmora::service {

// Why an operation on the service did not happen, as the native side's error
// reply names it. The messages finish a sentence shown to the user ("The
// friendly name was not saved: the service is not reachable").
enum class ServiceError {
    NotConnected = 1,   // the client library has no connection to the service
    RequestFailed,      // a request failed or was not answered in time, or a file could not be read
    NotLocked,          // the glasses' control interface was not locked for this client
    Refused,            // the service refused the request (an argument, a full store, ...)
    DeviceNotFound,     // the service has no such glasses
    Busy,               // another client holds the glasses
    DeviceFailed,       // the glasses failed at what they were asked
    TooLarge,           // a file too large to send
    NoRoom,             // the service has no room for the upload now
};

const std::error_category& serviceErrorCategory();
inline std::error_code make_error_code(ServiceError e) { return {static_cast<int>(e), serviceErrorCategory()}; }

// The error of a reply code such as "NotConnected"; a code this application
// does not know is a refusal, so that a newer library's results still read as
// failures.
std::error_code serviceErrorOf(std::string_view replyCode);

}  // namespace velmora::service

template <>
struct std::is_error_code_enum<velmora::service::ServiceError> : std::true_type {};
