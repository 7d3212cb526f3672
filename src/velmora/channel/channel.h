#pragma once

#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "velmora/channel/future.h"
#include "velmora/channel/value.h"

namespace velmora::channel {

// The name the native side serves the application under.
inline constexpr const char* kChannelName = "ui_service_client";

// An error reply of the native side: what the application handles case by case.
struct ErrorReply {
    std::string code;
    std::string message;
    Value details;

    std::string describe() const;
};

// The answer to one invoked method: a value, an error reply, or a failure of the
// call itself (no handler for the method, an undecodable reply).
struct Reply {
    std::variant<Value, ErrorReply, std::error_code> outcome;

    const Value* value() const { return std::get_if<Value>(&outcome); }
    const ErrorReply* errorReply() const { return std::get_if<ErrorReply>(&outcome); }
    const std::error_code* failure() const { return std::get_if<std::error_code>(&outcome); }
};

// The method channel between the application and its host program.
class Channel {
public:
    // Answers one call of the native side: nullopt for success, else the error text.
    using CallHandler = std::function<std::optional<std::string>(const std::string& method, const Value& payload)>;

    virtual ~Channel() = default;
    virtual Future<Reply> invoke(std::string method, Value argument) = 0;
    virtual void setCallHandler(CallHandler handler) = 0;
};

}  // namespace velmora::channel
