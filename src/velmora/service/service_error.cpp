/*
 * Gives the service's failures a std::error_code category with a message for each, and maps the
 * reply codes of the native side onto them. serviceErrorOf picks the enumerator, make_error_code
 * pairs it with the category defined here, and the category looks its text up in the table.
 */
#include "velmora/service/service_error.h"

#include <array>
#include <utility>

#include "core/error_category.h"

namespace velmora::service {
namespace {

// The array size is written out, so a new enumerator needs both a row here and a larger size.
constexpr std::array<core::ErrorText, 9> kTexts{{
    {static_cast<int>(ServiceError::NotConnected), "the service is not reachable"},
    {static_cast<int>(ServiceError::RequestFailed), "the request to the service failed"},
    {static_cast<int>(ServiceError::NotLocked), "the glasses were not locked for this application"},
    {static_cast<int>(ServiceError::Refused), "the service refused it"},
    {static_cast<int>(ServiceError::DeviceNotFound), "the service does not have these glasses"},
    {static_cast<int>(ServiceError::Busy), "another application is using the glasses"},
    {static_cast<int>(ServiceError::DeviceFailed), "the glasses could not do it"},
    {static_cast<int>(ServiceError::TooLarge), "the file is too large"},
    {static_cast<int>(ServiceError::NoRoom), "the service has no room for it now"},
}};

class ServiceErrorCategory final : public core::TableErrorCategory {
public:
    constexpr ServiceErrorCategory() noexcept : TableErrorCategory("velmora.service", kTexts, "the service refused it") {}
};

// Error categories compare by address, so every code must refer to this one object. constinit has
// it ready before any dynamic initialisation runs.
constinit core::ImmortalCategory<ServiceErrorCategory> category;

}  // namespace

const std::error_category& serviceErrorCategory() { return category.object; }

// The names differ in places: "InvalidState" becomes Busy and "Overflow" becomes TooLarge. Refused
// has no row, as it is the fallback.
std::error_code serviceErrorOf(std::string_view replyCode) {
    // The names the native side gives the library's results.
    static constexpr std::pair<std::string_view, ServiceError> kCodes[] = {
        {"NotConnected", ServiceError::NotConnected}, {"Error", ServiceError::RequestFailed},
        {"NotLocked", ServiceError::NotLocked},       {"DeviceNotFound", ServiceError::DeviceNotFound},
        {"InvalidState", ServiceError::Busy},         {"Failed", ServiceError::DeviceFailed},
        {"Overflow", ServiceError::TooLarge},         {"NoRoom", ServiceError::NoRoom},
    };
    for (const auto& [name, error] : kCodes)
        if (name == replyCode) return error;
    return ServiceError::Refused;
}

}  // namespace velmora::service
