/*
 * Translates failures into the two forms the client library reports: error codes in its own
 * categories, and a single ShimResult per operation. Reply codes go through mapServiceError and
 * get-setting type bytes through settingReplyError. The functions taking an error code each choose
 * which failures get a result of their own before falling back to ShimResult::Error.
 */
#include "ostrivel/client/result.h"

#include <array>

#include "core/error_category.h"
#include "logg/log.h"

namespace ostrivel::client {
namespace {

// The numbers must match the values of ClientError, since a code carries only the number and its
// text is looked up here.
constexpr std::array<core::ErrorText, 3> kClientTexts{{
    {1, "Reserve succeeded"},
    {2, "Unavailable"},
    {3, "Unknown service error"},
}};

class ClientErrorErrorCategory final : public core::TableErrorCategory {
public:
    constexpr ClientErrorErrorCategory()
        : TableErrorCategory("Host Client", kClientTexts, "Unrecognized host/client error") {}
};

// Keyed by the values of SettingError; a new enumerator needs an entry here and a larger array
// size.
constexpr std::array<core::ErrorText, 6> kSettingTexts{{
    {1, "invalid setting result"},
    {2, "setting not found"},
    {3, "wrong setting type"},
    {4, "invalid setting path"},
    {5, "invalid setting type"},
    {6, "internal setting error"},
}};

class SettingErrorErrorCategory final : public core::TableErrorCategory {
public:
    constexpr SettingErrorErrorCategory()
        : TableErrorCategory("service setting error", kSettingTexts, "unrecognized service setting error") {}
};

// An error code refers to its category by address and compares it by identity, so there is one
// object of each. constinit guarantees constant initialization, which makes them usable from the
// constructors of other static objects.
constinit core::ImmortalCategory<ClientErrorErrorCategory> clientCategory;
constinit core::ImmortalCategory<SettingErrorErrorCategory> settingCategory;

}  // namespace

const std::error_category& clientErrorCategory() noexcept { return clientCategory.object; }
// Together with the is_error_code_enum specialization in the header, this lets a function that
// returns std::error_code simply return an enumerator, as settingReplyError does.
std::error_code make_error_code(ClientError e) noexcept { return {static_cast<int>(e), clientCategory.object}; }
const std::error_category& settingErrorCategory() noexcept { return settingCategory.object; }
std::error_code make_error_code(SettingError e) noexcept { return {static_cast<int>(e), settingCategory.object}; }

// Several service codes share one result, so the original code cannot be recovered from it.
// FileIoError is the one code that becomes ShimResult::Error, which setResult uses to decide
// whether to log.
ShimResult mapServiceError(std::uint16_t code) noexcept {
    using host::proto::ServiceErrorCodes;
    switch (static_cast<ServiceErrorCodes>(code)) {
    case ServiceErrorCodes::Success:
    case ServiceErrorCodes::ReserveSuccess: return ShimResult::Ok;
    case ServiceErrorCodes::InterfaceNotLocked: return ShimResult::NotLocked;
    case ServiceErrorCodes::InterfaceNotOwned:
    case ServiceErrorCodes::Unavailable:
    case ServiceErrorCodes::BinaryHeaderMissing:
    case ServiceErrorCodes::InvalidState:
    case ServiceErrorCodes::InterfaceAlreadyLocked:
    case ServiceErrorCodes::BootConfigAlreadyLocked: return ShimResult::InvalidState;
    case ServiceErrorCodes::FileIoError: return ShimResult::Error;
    case ServiceErrorCodes::FailedToFlash: return ShimResult::Failed;
    case ServiceErrorCodes::Overflow: return ShimResult::Overflow;
    case ServiceErrorCodes::TargetNotFound: return ShimResult::TargetNotFound;
    // Also catches numbers that name no enumerator, so every 16-bit code has a result.
    default: return ShimResult::InvalidArgument;
    }
}

std::error_code settingReplyError(std::uint8_t typeByte, host::proto::SettingType requested) noexcept {
    using host::proto::GetSettingResult;
    // The byte holds either the setting's type or a reason for failure, so the requested type is
    // compared first and the reasons are considered only on a mismatch.
    if (typeByte == static_cast<std::uint8_t>(requested)) return {};
    switch (static_cast<GetSettingResult>(typeByte)) {
    case GetSettingResult::MissingKey: return SettingError::SettingNotFound;
    case GetSettingResult::TypeMismatch: return SettingError::WrongSettingType;
    case GetSettingResult::EmptyKey: return SettingError::InvalidSettingPath;
    case GetSettingResult::UnknownType: return SettingError::InvalidSettingType;
    case GetSettingResult::OtherFailure: return SettingError::InternalSettingError;
    }
    // Reached by a byte that matches neither the requested type nor a listed reason, for example
    // the number of some other setting type that is not also a reason.
    return SettingError::InvalidSettingResult;
}

ShimResult settingReplyResult(std::uint8_t typeByte, host::proto::SettingType requested) noexcept {
    const std::error_code ec = settingReplyError(typeByte, requested);
    if (!ec) return ShimResult::Ok;
    // The cast is valid because settingReplyError returns either success or a SettingError.
    // MissingKey, for example, becomes SettingNotFound there and NotFound here.
    switch (static_cast<SettingError>(ec.value())) {
    case SettingError::SettingNotFound: return ShimResult::NotFound;
    case SettingError::WrongSettingType:
    case SettingError::InvalidSettingPath: return ShimResult::InvalidArgument;
    // Takes the remaining three: InvalidSettingType, InternalSettingError and
    // InvalidSettingResult.
    default: return ShimResult::Failed;
    }
}

ShimResult replyCodeResult(std::error_code ec, std::string_view message) {
    if (!ec) return ShimResult::Ok;
    // The category has to be checked before the value is used, because the same number means
    // something else in another category.
    if (ec.category() == host::proto::serviceErrorCodesCategory()) {
        return mapServiceError(static_cast<std::uint16_t>(ec.value()));
    }
    (void)logg::logAndReturnError(LOGG_HERE, ec, message);
    return ShimResult::Error;
}

ShimResult uploadResult(std::error_code ec) noexcept {
    if (!ec) return ShimResult::Ok;
    // Matches category as well as value. ServiceErrorCodes::Unavailable belongs to another
    // category, so it passes this line and ends as InvalidState through mapServiceError.
    if (ec == ClientError::Unavailable) return ShimResult::NoRoom;
    if (ec.category() == host::proto::serviceErrorCodesCategory()) {
        return mapServiceError(static_cast<std::uint16_t>(ec.value()));
    }
    return ShimResult::Error;
}

ShimResult deviceResult(std::error_code ec, std::string_view message) {
    if (!ec) return ShimResult::Ok;
    // checkReplyHeader produces this error from an error reply. It is a result of its own, so it
    // is picked out before the logging below.
    if (host::proto::is(ec, host::proto::Error::DeviceNotFound)) return ShimResult::DeviceNotFound;
    (void)logg::logAndReturnError(LOGG_HERE, ec, message);
    return ShimResult::Error;
}

ShimResult plainResult(std::error_code ec, std::string_view message) {
    if (!ec) return ShimResult::Ok;
    (void)logg::logAndReturnError(LOGG_HERE, ec, message);
    return ShimResult::Error;
}

ShimResult setResult(core::Result<> sent, std::uint16_t code, std::string_view message) {
    // The code is meaningful only if the request went through, so a failed request is dealt with
    // first.
    if (!sent) return plainResult(sent.error(), message);
    // Has to come before mapServiceError, which would turn the same code into
    // ShimResult::Overflow.
    if (code == static_cast<std::uint16_t>(host::proto::ServiceErrorCodes::Overflow)) return ShimResult::NoRoom;
    const ShimResult result = mapServiceError(code);
    // mapServiceError does not log, so the code is turned back into an error here to give the log
    // line its text.
    if (result == ShimResult::Error) (void)logg::logAndReturnError(LOGG_HERE, host::proto::serviceError(code), message);
    return result;
}

}  // namespace ostrivel::client
