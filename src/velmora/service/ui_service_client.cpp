/*
 * Speaks to the service over a channel in both directions. Outgoing requests invoke a named method
 * and pass the reply through convert, which separates a failed call, an error reply and a value;
 * each request decides whether an error reply becomes a fallback value or an error. Incoming calls
 * reach handleCall once initCallbackHandler has run, and are decoded and passed to whichever
 * callback members are set. Many of the lambdas, and the call handler, hold this, so the client
 * must outlive the replies and calls they serve.
 */
#include "velmora/service/ui_service_client.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "velmora/service/service_error.h"

namespace velmora::service {

using channel::ErrorReply;
using channel::List;
using channel::Map;
using channel::Reply;
using channel::Value;

namespace {

// Flushes after each line, so that output shows at once even when stdout is a file or a pipe.
void printToStdout(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void exitAtOnce() {
    // Ends the process without running destructors, as a request to exit must
    // not wait for anything; the console log writes each line unbuffered.
    std::fflush(stdout);
    // std::_Exit is not required to flush stdio buffers, so pending output has to be written
    // before it.
    std::fflush(stderr);
    std::_Exit(0);
}

// Calls onValue with the reply's value, onError with an error reply; a failed
// call fails the result.
template <typename T, typename OnValue, typename OnError>
channel::Future<core::Result<T>> convert(channel::Future<Reply> reply, OnValue onValue, OnError onError) {
    // The order matters: the value is dereferenced without a test, which relies on a reply that is
    // neither a failure nor an error reply holding one.
    return reply.map([onValue = std::move(onValue), onError = std::move(onError)](Reply r) -> core::Result<T> {
        if (const auto* failure = r.failure()) return *failure;
        if (const auto* error = r.errorReply()) return onError(*error);
        return onValue(*r.value());
    });
}

// Decodes a list of JSON texts with one record's fromJson.
template <typename R>
core::Result<std::vector<R>> decodeList(const Value* list) {
    // A null list stands for a key the caller did not find, and fails like a value of the wrong
    // kind. An empty list is fine and gives an empty vector.
    if (!list) return std::errc::bad_message;
    const auto* items = list->get<List>();
    if (!items) return std::errc::bad_message;
    std::vector<R> out;
    out.reserve(items->size());
    for (const auto& item : *items) {
        const auto* text = item.get<std::string>();
        if (!text) return std::errc::bad_message;
        auto record = R::fromJson(*text);
        // One bad entry fails the whole list: of three texts with a broken second, the caller gets
        // the error and not the two good records.
        if (!record) return record.error();
        out.push_back(std::move(*record));
    }
    return out;
}

// Folds a missing key and a value that is not text into one null, so that callers need a single
// test.
const std::string* textOf(const Value* v) { return v ? v->get<std::string>() : nullptr; }

}  // namespace

// An empty function selects the default: printing to stdout, and ending the process with code 0.
UiServiceClient::UiServiceClient(channel::Channel& channel, Print print, Exit exitProcess)
    : channel_(channel),
      print_(print ? std::move(print) : Print(printToStdout)),
      exit_(exitProcess ? std::move(exitProcess) : Exit(exitAtOnce)) {}

// Has three kinds of outcome. An unknown key succeeds with an empty optional, so the caller can
// apply its own default; any other error reply is printed and succeeds with 0, which looks like a
// stored 0; a failed call or a value of the wrong kind fails the result.
UiServiceClient::Async<std::optional<std::int64_t>> UiServiceClient::getIntegerSetting(const std::string& key) {
    using R = std::optional<std::int64_t>;
    return convert<R>(
        channel_.invoke("getIntegerSetting", key),
        [](const Value& v) -> core::Result<R> {
            if (const auto* i = v.get<std::int64_t>()) return R(*i);
            return std::errc::bad_message;
        },
        [this, key](const ErrorReply& e) -> core::Result<R> {
            // R() is the empty optional, while R(0) below is an optional that holds zero.
            if (e.code == "KeyNotFound") return R();
            print_(e.code == "RequestIdUnknown" ? "getIntegerSetting(" + key + "): RequestIdUnknown" : e.describe());
            return R(0);
        });
}

// Follows the same outcomes as the integer getter, with 0.0 as the value after an error reply.
UiServiceClient::Async<std::optional<double>> UiServiceClient::getFloatingSetting(const std::string& key) {
    using R = std::optional<double>;
    return convert<R>(
        channel_.invoke("getFloatingSetting", key),
        [](const Value& v) -> core::Result<R> {
            if (const auto* d = v.get<double>()) return R(*d);
            return std::errc::bad_message;
        },
        [this, key](const ErrorReply& e) -> core::Result<R> {
            if (e.code == "KeyNotFound") return R();
            if (e.code == "RequestIdUnknown") {
                print_("getFloatingSetting(" + key + "): RequestIdUnknown");
            } else {
                // Error replies without a special case print two lines here, the bare code and
                // then the full description.
                print_("ERROR: " + e.code);
                print_(e.describe());
            }
            return R(0.0);
        });
}

// An unknown key gives an empty optional, but other error replies give an optional holding an
// empty string; test has_value() to tell them apart.
UiServiceClient::Async<std::optional<std::string>> UiServiceClient::getStringSetting(const std::string& key) {
    using R = std::optional<std::string>;
    return convert<R>(
        channel_.invoke("getStringSetting", key),
        [](const Value& v) -> core::Result<R> {
            if (const auto* s = v.get<std::string>()) return R(*s);
            return std::errc::bad_message;
        },
        [this, key](const ErrorReply& e) -> core::Result<R> {
            if (e.code == "KeyNotFound") return R();
            print_(e.code == "RequestIdUnknown" ? "getStringSetting(" + key + "): RequestIdUnknown" : e.describe());
            return R(std::string());
        });
}

namespace {
// Operations that return nothing: an error reply prints its line and fails the
// operation with the reason it names, which the screens tell the user.
template <typename Print>
channel::Future<core::Result<void>> completion(channel::Future<Reply> reply, Print print, std::string unknownLine) {
    // The lambda holds copies of the printer and the line instead of this, so it does not depend
    // on the client still being there when the reply comes. An empty unknownLine means that
    // RequestIdUnknown is described like any other code.
    return convert<void>(
        std::move(reply), [](const Value&) { return core::Result<void>(); },
        [print, unknownLine](const ErrorReply& e) -> core::Result<void> {
            print(e.code == "RequestIdUnknown" && !unknownLine.empty() ? unknownLine : e.describe());
            return serviceErrorOf(e.code);
        });
}
}  // namespace

// Unlike the getters, the setters report an error reply as a failed result, so a caller can tell
// that the value was not saved.
UiServiceClient::Async<void> UiServiceClient::setIntegerSetting(const std::string& key, std::int64_t value) {
    return completion(channel_.invoke("setIntegerSetting", Map{{"key", key}, {"value", value}}), print_,
                         "setIntegerSetting(" + key + "): RequestIdUnknown");
}

UiServiceClient::Async<void> UiServiceClient::setFloatingSetting(const std::string& key, double value) {
    return completion(channel_.invoke("setFloatingSetting", Map{{"key", key}, {"value", value}}), print_,
                         "setFloatingSetting(" + key + "): RequestIdUnknown");
}

UiServiceClient::Async<void> UiServiceClient::setStringSetting(const std::string& key, const std::string& value) {
    return completion(channel_.invoke("setStringSetting", Map{{"key", key}, {"value", value}}), print_,
                         "setStringSetting(" + key + "): RequestIdUnknown");
}

UiServiceClient::Async<void> UiServiceClient::bootBootloader(const std::string& id) {
    return completion(channel_.invoke("bootBootloader", id), print_, "bootBootloader(): RequestIdUnknown");
}

// The caller has no say in the version: major, minor and patch are sent as 0 each time.
UiServiceClient::Async<void> UiServiceClient::setBootConfig(std::int64_t flags, const std::string& firmware) {
    Map arg{{"flags", flags}, {"firmware", firmware}, {"major", 0}, {"minor", 0}, {"patch", 0}};
    return completion(channel_.invoke("setBootConfig", std::move(arg)), print_, "setBootConfig(): RequestIdUnknown");
}

// An error reply must fail the result here, since a fallback number could be taken for the integer
// the service returns on success.
UiServiceClient::Async<std::int64_t> UiServiceClient::flashWand(const std::string& serial, const std::string& firmware,
                                                                 std::int64_t mappedId) {
    Map arg{{"serial", serial}, {"firmware", firmware}, {"mappedId", mappedId}};
    return convert<std::int64_t>(
        channel_.invoke("flashWand", std::move(arg)),
        [](const Value& v) -> core::Result<std::int64_t> {
            if (const auto* i = v.get<std::int64_t>()) return *i;
            return std::errc::bad_message;
        },
        [this](const ErrorReply& e) -> core::Result<std::int64_t> {
            print_(e.code == "RequestIdUnknown" ? "flashWand: RequestIdUnknown" : e.describe());
            return serviceErrorOf(e.code);
        });
}

// An error reply still succeeds, as a WandList with the reply code in error and both optionals
// empty, and nothing is printed. Callers therefore have to check error as well as the result.
// Replies that cannot be decoded fail the result instead.
UiServiceClient::Async<WandList> UiServiceClient::getWands(const std::string& id) {
    return convert<WandList>(
        channel_.invoke("getWands", id),
        [this, id](const Value& v) -> core::Result<WandList> {
            const auto* deviceId = textOf(v.find("deviceId"));
            const auto* version = textOf(v.find("currentVersion"));
            if (!deviceId || !version) return std::errc::bad_message;
            // A reply for other glasses is only logged; its wands are still decoded and returned.
            if (*deviceId != id) print_("Serial mismatch on getWands() ['" + id + "' != '" + *deviceId + "']");
            auto wands = decodeList<WandStatus>(v.find("statuses"));
            if (!wands) return wands.error();
            auto current = WandVersion::fromJson(*version);
            if (!current) return current.error();
            return WandList{{}, std::move(*wands), *current};
        },
        [](const ErrorReply& e) -> core::Result<WandList> { return WandList{e.code, std::nullopt, std::nullopt}; });
}

// There is a single callback slot, so a new pairing replaces the callback of an earlier one. It
// stays set after this call completes, and handleCall goes on passing pairing events to it.
UiServiceClient::Async<WandPairEvent> UiServiceClient::pairWand(const std::string& id, PairEventCallback callback) {
    // Stored first: the native side sends pairing events while the call runs.
    onWandPairEvent = std::move(callback);
    return convert<WandPairEvent>(
        channel_.invoke("pairWand", id), [](const Value& v) { return WandPairEvent::fromMap(v); },
        [this](const ErrorReply& e) -> core::Result<WandPairEvent> {
            // A pairing already under way is an expected answer: it is not printed and comes back
            // as an event with status 3 and an empty code. Other error replies give status 0 and
            // an empty code.
            if (e.code == "PairingInProgress") return WandPairEvent::errorFromDeviceId(3);
            print_(e.code == "RequestIdUnknown" ? "pairWand(): RequestIdUnknown" : e.describe());
            return WandPairEvent::nullFromDeviceId();
        });
}

// Leaves onWandPairEvent set, so events that arrive after the cancellation still reach the
// callback. An error reply is printed and gives the default event.
UiServiceClient::Async<WandPairEvent> UiServiceClient::cancelWandPair(const std::string& id) {
    return convert<WandPairEvent>(
        channel_.invoke("cancelPairWand", id), [](const Value& v) { return WandPairEvent::fromMap(v); },
        [this](const ErrorReply& e) -> core::Result<WandPairEvent> {
            print_(e.code == "RequestIdUnknown" ? "cancelWandPair(): RequestIdUnknown" : e.describe());
            return WandPairEvent{};
        });
}

// Building the map merges repeated ids: a list of A, B, A becomes two entries, with A holding its
// last status. An error reply gives an empty map, which looks the same as having no statuses.
UiServiceClient::Async<BootloaderStatusMap> UiServiceClient::getBootloaderStatus() {
    return convert<BootloaderStatusMap>(
        channel_.invoke("getBootloaderStatus", Value()),
        [](const Value& v) -> core::Result<BootloaderStatusMap> {
            auto list = decodeList<BootloaderStatus>(v.find("statuses"));
            if (!list) return list.error();
            return BootloaderStatusMap(*list);
        },
        [this](const ErrorReply& e) -> core::Result<BootloaderStatusMap> {
            print_(e.code == "RequestIdUnknown" ? "getBootloaderStatus(): RequestIdUnknown" : e.describe());
            return BootloaderStatusMap();
        });
}

UiServiceClient::Async<std::vector<ConnectedDevice>> UiServiceClient::getConnectedDevices() {
    using R = std::vector<ConnectedDevice>;
    // The reply itself is the list, so its address is passed directly instead of looking up a
    // "statuses" key.
    return convert<R>(
        channel_.invoke("getConnectedDevices", Value()), [](const Value& v) { return decodeList<ConnectedDevice>(&v); },
        [this](const ErrorReply& e) -> core::Result<R> {
            print_(e.code == "RequestIdUnknown" ? "getConnectedDevices(): RequestIdUnknown" : e.describe());
            return R();
        });
}

UiServiceClient::Async<std::optional<HmdLockStatus>> UiServiceClient::queryHmdLock(const std::string& id) {
    using R = std::optional<HmdLockStatus>;
    return convert<R>(
        channel_.invoke("queryHmdLock", id),
        [](const Value& v) -> core::Result<R> {
            auto s = HmdLockStatus::fromMap(v);
            if (!s) return s.error();
            return R(std::move(*s));
        },
        [this](const ErrorReply& e) -> core::Result<R> {
            // Unknown glasses are an ordinary answer and stay out of the log. Other error replies
            // are printed, yet give the same empty optional.
            if (e.code != "DeviceNotFound") print_(e.describe());
            return R();
        });
}

UiServiceClient::Async<void> UiServiceClient::requestShowUi() {
    return completion(channel_.invoke("requestShowUi", Value()), print_, "requestShowUi(): RequestIdUnknown");
}

// Passes no line of its own for RequestIdUnknown, so that code prints its general description.
UiServiceClient::Async<void> UiServiceClient::bringToForeground() {
    return completion(channel_.invoke("bringToForeground", Value()), print_, {});
}

UiServiceClient::Async<void> UiServiceClient::redirectLogs(const std::string& stdoutFile, const std::string& stderrFile) {
    return completion(channel_.invoke("redirectLogs", Map{{"stdout", stdoutFile}, {"stderr", stderrFile}}), print_,
                         {});
}

// Until this has run, the callback members get nothing from the channel through this client.
void UiServiceClient::initCallbackHandler() {
    channel_.setCallHandler([this](const std::string& method, const Value& payload) { return handleCall(method, payload); });
}

namespace {
// Carries a payload problem from the helpers below up to the catch in handleCall, which turns it
// into a logged line and an error answer.
struct BadPayload : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::int64_t integerPayload(const Value& v) {
    if (const auto* i = v.get<std::int64_t>()) return *i;
    throw BadPayload("payload is not an integer: " + v.describe());
}

// Wraps decodeList for incoming calls: a bad list throws with the payload in the message, and a
// null v is reported as "missing".
template <typename R>
std::vector<R> listPayload(const Value* v, const char* what) {
    auto list = decodeList<R>(v);
    if (!list) throw BadPayload(std::string("bad ") + what + ": " + (v ? v->describe() : "missing"));
    return std::move(*list);
}
}  // namespace

// Returns nothing when the call was handled and an error text otherwise. A known method whose
// callback is not set counts as handled. Standard exceptions thrown by the callbacks end in the
// same catch as bad payloads, so they do not reach the channel.
std::optional<std::string> UiServiceClient::handleCall(const std::string& method, const Value& payload) {
    try {
        if (method == "onIntegerSettingChange") {
            // The payload is checked only when someone listens; the list methods further down
            // decode first, so a bad list is reported even without a listener.
            if (onIntegerSettingChange) {
                const auto* key = textOf(payload.find("key"));
                const auto* value = payload.find("value");
                if (!key || !value) throw BadPayload("bad setting change: " + payload.describe());
                onIntegerSettingChange(*key, integerPayload(*value));
            }
        } else if (method == "onUiShowHide") {
            if (onShowHideUi) onShowHideUi(integerPayload(payload));
        } else if (method == "onUiFlags") {
            if (onUiFlags) onUiFlags(integerPayload(payload));
        } else if (method == "onServiceState") {
            if (onServiceState) onServiceState(integerPayload(payload));
        } else if (method == "onTerminateRequested") {
            // The default exit does not return; with a supplied function that does, the call is
            // answered as handled.
            exit_();
        } else if (method == "onDeviceConnect") {
            auto devices = listPayload<ConnectedDevice>(&payload, "device list");
            if (onHardwareChange) onHardwareChange(devices);
        } else if (method == "onBootloaderStatus") {
            auto statuses = listPayload<BootloaderStatus>(payload.find("statuses"), "bootloader statuses");
            if (onBootloaderStatus) onBootloaderStatus(statuses);
        } else if (method == "onWands") {
            const auto* deviceId = textOf(payload.find("deviceId"));
            const auto* error = textOf(payload.find("error"));
            const auto* version = textOf(payload.find("currentVersion"));
            // Throws before the other fields are tested, so a bad wand list is reported under its
            // own message.
            auto wands = listPayload<WandStatus>(payload.find("statuses"), "wand list");
            // A missing version is given the same error as an unreadable one, so the single test
            // below covers both.
            auto current = version ? WandVersion::fromJson(*version) : core::Result<WandVersion>(std::errc::bad_message);
            if (!deviceId || !error || !current) throw BadPayload("bad wand list: " + payload.describe());
            if (onWands) onWands(*deviceId, *error, wands, *current);
        } else if (method == "onWandPairingEvent") {
            auto event = WandPairEvent::fromMap(payload);
            if (!event) throw BadPayload("bad pairing event: " + payload.describe());
            if (onWandPairEvent) onWandPairEvent(*event, false);
        } else if (method == "onHmdLocks") {
            // Lock holders are polled; the notification carries nothing to act on.
        } else {
            return "Unknown callback";
        }
    } catch (const std::exception& e) {
        // Logs what went wrong for the local reader; the other side gets just the short text
        // returned below.
        print_(std::string("Exception : ") + e.what());
        // C++ keeps no stack trace; the method tells where the call failed.
        print_("StackTrace : " + method);
        return "Error in callback";
    }
    return std::nullopt;
}

}  // namespace velmora::service
