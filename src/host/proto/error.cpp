/*
 * Turns the host protocol's two sets of numeric codes into std::error_code values with readable
 * messages. Each set has its own text table and category object, and the make_error_code overloads
 * pair a number with the matching object. Error categories compare by address, so 7 in one set
 * never equals 7 in the other.
 */
#include "host/proto/error.h"

#include <array>

#include "core/error_category.h"

namespace host::proto {
namespace {

// The numbers repeat enum Error and have to change together with it.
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

// The array size is spelled out, so it has to grow with the rows. Code 0 has a text too, as a
// reply code may report success.
constexpr std::array<core::ErrorText, 17> kServiceCodeTexts{{
    {0, "success"},
    {1, "interface not locked"},
    {2, "interface not owned"},
    {3, "unavailable"},
    {4, "file i/o error"},
    {5, "failed to flash"},
    {6, "binary header missing"},
    {7, "size mismatch"},
    {8, "crc mismatch"},
    {9, "overflow"},
    {10, "invalid flags"},
    {11, "invalid state"},
    {12, "target not found"},
    {13, "reserve success"},
    {14, "interface already locked"},
    {15, "boot config already locked"},
    {16, "invalid request"},
}};

class ServiceErrorCodesErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "service protocol"; }
    std::string message(int value) const override { return toString(static_cast<std::uint16_t>(value)); }
};

// constinit makes both objects ready before any dynamic initialization, so other static
// initializers can already build errors from them.
constinit core::ImmortalCategory<ErrorErrorCategory> category;
constinit core::ImmortalCategory<ServiceErrorCodesErrorCategory> serviceCodes;

}  // namespace

const std::error_category& errorCategory() noexcept { return category.object; }
std::error_code make_error_code(Error e) noexcept { return {static_cast<int>(e), category.object}; }

const std::error_category& serviceErrorCodesCategory() noexcept { return serviceCodes.object; }
std::error_code make_error_code(ServiceErrorCodes code) noexcept { return serviceError(static_cast<std::uint16_t>(code)); }
// Code 0 gives an error_code that tests false, so a success reply passes as no error.
std::error_code serviceError(std::uint16_t code) noexcept { return {code, serviceCodes.object}; }

const char* toString(std::uint16_t code) noexcept {
    // Matches by value and not by index, so the order of the rows is free.
    for (const auto& entry : kServiceCodeTexts) {
        if (entry.value == code) return entry.text;
    }
    return "unrecognized service protocol error";
}

}  // namespace host::proto
