/*
 * Runs the service client against a fake channel that replays scripted replies and keeps the calls
 * it received, so no native side is needed. Most tests script a reply under a channel method name,
 * run one client operation and compare its result and the lines it printed. Calls in the other
 * direction go through the channel's call(), which hands back the handler's answer, and they need
 * initCallbackHandler() first. Nothing here waits or runs an event loop, so an operation has to be
 * complete as soon as its scripted reply is consumed.
 */
#include "velmora/service/ui_service_client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velmora/channel/fake_channel.h"
#include "velmora/service/service_error.h"

namespace velmora::service {
namespace {

using channel::FakeChannel;
using channel::List;
using channel::Map;
using channel::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The client comes last because it is built from the channel and from lambdas that write to
// printed and exits; members declared earlier are constructed before it and destroyed after it.
// Injecting the print and exit functions makes output comparable and lets the termination path run
// without ending the test process.
struct BindingTest : ::testing::Test {
    FakeChannel channel;
    std::vector<std::string> printed;
    int exits = 0;
    UiServiceClient client{channel, [this](const std::string& l) { printed.push_back(l); }, [this] { ++exits; }};

    // Unwraps a future that is already complete. The continuation writes to a local by reference,
    // so it has to run before this function returns. An incomplete future records a test failure
    // and yields timed_out, which spares the caller from reading an empty optional.
    template <typename T>
    static core::Result<T> take(channel::Future<core::Result<T>> f) {
        std::optional<core::Result<T>> out;
        f.then([&](core::Result<T> r) { out = std::move(r); });
        EXPECT_TRUE(out.has_value()) << "operation did not complete";
        return out ? std::move(*out) : core::Result<T>(std::errc::timed_out);
    }
    // Folds the three outcomes of an optional read into one comparable string. A present empty
    // string gives "", which stays distinct from "none" for an absent value and from "failed" for
    // a failed operation.
    template <typename T>
    static std::string opt(const core::Result<std::optional<T>>& r) {
        if (!r) return "failed";
        return r->has_value() ? fmt::format("{}", **r) : "none";
    }
    static std::string done(const core::Result<void>& r) { return r ? "done" : "failed"; }
    // The slash keeps an empty code visible: status 0 without a code reads "0/".
    static std::string event(const core::Result<WandPairEvent>& r) {
        return r ? fmt::format("{}/{}", r->status, r->code) : "failed";
    }
};

// Every operation's result and printed lines when the native side answers with
// an error reply: a read gives its neutral value, what the user asked the
// service to do fails.
TEST_F(BindingTest, ErrorRepliesGiveNeutralReadsFailedActionsAndTheirLines) {
    // The line expected for a code the client has no special case for. scriptError is given just
    // the code, so the words message and details are supplied on the channel's side.
    const std::string err = "ChannelError(Boom, message, \"details\")";
    // method is the channel name to script, which can differ from the client's own, as
    // cancelPairWand does for cancelWandPair. run takes the fixture as a parameter, so the lambdas
    // need no captures and several rows can share one.
    struct Case {
        std::string method;
        std::string code;
        std::function<std::string(BindingTest&)> run;
        std::string result;
        std::vector<std::string> lines;
    };
    auto intSetting = [](BindingTest& t) { return opt(take(t.client.getIntegerSetting("k"))); };
    auto floatSetting = [](BindingTest& t) { return opt(take(t.client.getFloatingSetting("k"))); };
    auto textSetting = [](BindingTest& t) { return opt(take(t.client.getStringSetting("k"))); };
    auto flash = [](BindingTest& t) {
        auto r = take(t.client.flashWand("G1", "", 2));
        return r ? std::to_string(*r) : "failed";
    };
    // An empty callback is enough, since these rows deliver no pairing event.
    auto pair = [](BindingTest& t) { return event(take(t.client.pairWand("G1", {}))); };
    // The return type is spelled out because the branches return a literal and a std::string,
    // which deduction would reject.
    auto lock = [](BindingTest& t) -> std::string {
        auto r = take(t.client.queryHmdLock("G1"));
        if (!r) return "failed";
        return r->has_value() ? (*r)->displayName : "none";
    };
    // For the setting reads, KeyNotFound silently gives no value, while other codes give a present
    // zero or empty string: RequestIdUnknown on getIntegerSetting yields 0, not "none".
    // PairingInProgress is likewise turned into an event, status 3 with an empty code. The printed
    // text is pinned exactly, including its irregularities: flashWand has no parentheses, and an
    // unmapped code on the floating read prints an additional ERROR line.
    const std::vector<Case> cases = {
        {"getIntegerSetting", "KeyNotFound", intSetting, "none", {}},
        {"getIntegerSetting", "RequestIdUnknown", intSetting, "0", {"getIntegerSetting(k): RequestIdUnknown"}},
        {"getIntegerSetting", "Boom", intSetting, "0", {err}},
        {"getFloatingSetting", "KeyNotFound", floatSetting, "none", {}},
        {"getFloatingSetting", "RequestIdUnknown", floatSetting, "0", {"getFloatingSetting(k): RequestIdUnknown"}},
        {"getFloatingSetting", "Boom", floatSetting, "0", {"ERROR: Boom", err}},
        {"getStringSetting", "KeyNotFound", textSetting, "none", {}},
        {"getStringSetting", "RequestIdUnknown", textSetting, "", {"getStringSetting(k): RequestIdUnknown"}},
        {"setIntegerSetting", "RequestIdUnknown", [](BindingTest& t) { return done(take(t.client.setIntegerSetting("k", 1))); },
         "failed", {"setIntegerSetting(k): RequestIdUnknown"}},
        {"setFloatingSetting", "Boom", [](BindingTest& t) { return done(take(t.client.setFloatingSetting("k", 1.5))); },
         "failed", {err}},
        {"setBootConfig", "RequestIdUnknown", [](BindingTest& t) { return done(take(t.client.setBootConfig(8, ""))); },
         "failed", {"setBootConfig(): RequestIdUnknown"}},
        {"bootBootloader", "RequestIdUnknown", [](BindingTest& t) { return done(take(t.client.bootBootloader("G1"))); },
         "failed", {"bootBootloader(): RequestIdUnknown"}},
        // A failed flash is not the 0 of a finished one.
        {"flashWand", "RequestIdUnknown", flash, "failed", {"flashWand: RequestIdUnknown"}},
        {"flashWand", "Boom", flash, "failed", {err}},
        {"getWands", "DeviceNotFound", [](BindingTest& t) {
             // Either optional being set would read "with wands", so the expected text shows that
             // both are absent and not merely empty.
             auto r = take(t.client.getWands("G1"));
             return r->error + (r->wands || r->currentVersion ? " with wands" : " no wands");
         }, "DeviceNotFound no wands", {}},
        {"pairWand", "PairingInProgress", pair, "3/", {}},
        {"pairWand", "RequestIdUnknown", pair, "0/", {"pairWand(): RequestIdUnknown"}},
        {"pairWand", "Boom", pair, "0/", {err}},
        {"cancelPairWand", "RequestIdUnknown", [](BindingTest& t) { return event(take(t.client.cancelWandPair("G1"))); },
         "0/", {"cancelWandPair(): RequestIdUnknown"}},
        {"getBootloaderStatus", "Boom", [](BindingTest& t) { return std::to_string(take(t.client.getBootloaderStatus())->size()); },
         "0", {err}},
        {"getConnectedDevices", "RequestIdUnknown",
         [](BindingTest& t) { return std::to_string(take(t.client.getConnectedDevices())->size()); }, "0",
         {"getConnectedDevices(): RequestIdUnknown"}},
        {"queryHmdLock", "DeviceNotFound", lock, "none", {}},
        {"queryHmdLock", "Boom", lock, "none", {err}},
        {"requestShowUi", "RequestIdUnknown", [](BindingTest& t) { return done(take(t.client.requestShowUi())); }, "failed",
         {"requestShowUi(): RequestIdUnknown"}},
        {"bringToForeground", "Boom", [](BindingTest& t) { return done(take(t.client.bringToForeground())); }, "failed", {err}},
        {"redirectLogs", "Boom", [](BindingTest& t) { return done(take(t.client.redirectLogs("o", "e"))); }, "failed", {err}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " answered " + c.code);
        // One fixture serves all rows, so leftovers are dropped first. A line printed by the
        // previous row would otherwise be counted in this one.
        printed.clear();
        channel.scripted.clear();
        channel.scriptError(c.method, c.code);
        EXPECT_EQ(c.run(*this), c.result);
        EXPECT_EQ(printed, c.lines);
    }
}

// A failed action says why, in words the screens finish their sentence with;
// a result this application does not know yet still reads as a refusal.
TEST_F(BindingTest, AFailedActionCarriesTheReasonItsReplyNames) {
    // Each code is tried on a setting write and on a flash, so both have to translate it the same
    // way. "Error" and "Failed" are easily confused: the first is a failed request, the second a
    // failed device.
    const std::vector<std::pair<std::string, ServiceError>> cases = {
        {"NotConnected", ServiceError::NotConnected}, {"Error", ServiceError::RequestFailed},
        {"InvalidState", ServiceError::Busy},         {"Failed", ServiceError::DeviceFailed},
        {"NoRoom", ServiceError::NoRoom},             {"SomethingNewer", ServiceError::Refused},
    };
    for (const auto& [code, reason] : cases) {
        SCOPED_TRACE(code);
        // Scripts are not cleared between rows, so the loop counts on the newest scripted error
        // being the one that answers.
        channel.scriptError("setStringSetting", code);
        channel.scriptError("flashWand", code);
        EXPECT_EQ(take(client.setStringSetting("k", "v")).error(), reason);
        EXPECT_EQ(take(client.flashWand("G1", "", 2)).error(), reason);
    }
    EXPECT_EQ(std::error_code(ServiceError::NotConnected).message(), "the service is not reachable");
    EXPECT_EQ(std::error_code(ServiceError::RequestFailed).message(), "the request to the service failed");
}

TEST_F(BindingTest, ArgumentsTravelInTheirChannelShapes) {
    channel.scriptValue("setBootConfig", Value());
    channel.scriptValue("flashWand", Value(0));
    (void)take(client.setBootConfig(10, "/fw.bin"));
    (void)take(client.flashWand("G1", "", 7));
    // calls is in call order, so the boot configuration is entry 0 and the flash entry 1. The map
    // has five keys for two arguments: major, minor and patch are sent as 0 although the operation
    // takes no version.
    EXPECT_EQ(channel.calls[0].argument,
              Value(Map{{"flags", 10}, {"firmware", "/fw.bin"}, {"major", 0}, {"minor", 0}, {"patch", 0}}));
    // An empty firmware path is sent as an empty string; the key is not left out.
    EXPECT_EQ(channel.calls[1].argument, Value(Map{{"serial", "G1"}, {"firmware", ""}, {"mappedId", 7}}));
}

TEST_F(BindingTest, FailedCallsAndUndecodableRepliesFailTheOperation) {
    // A Reply built from an error code stands for a call that never got an answer. Unlike an error
    // reply to a read, it is passed on unchanged and does not become a neutral value.
    channel.script("getIntegerSetting", channel::Reply{std::make_error_code(std::errc::function_not_supported)});
    EXPECT_EQ(take(client.getIntegerSetting("k")).error(), std::errc::function_not_supported);
    // The outer shape is right, a list of text, but its one element is not JSON. The whole read
    // fails; the bad element is not skipped.
    channel.scriptValue("getConnectedDevices", List{Value("{not json")});
    EXPECT_EQ(take(client.getConnectedDevices()).error(), std::errc::bad_message);
}

TEST_F(BindingTest, WandListDecodesStatusesAndReportsASerialMismatch) {
    // A record travels as JSON text inside the channel map. The key "extra" has no counterpart in
    // the expected record and has to be ignored, and all numbers differ so that swapped fields
    // would show.
    const std::string wand =
        R"({"sessionId":305419896,"mappedId":1,"majorVersion":2,"minorVersion":3,"patchVersion":4,)"
        R"("pcbRevision":5,"imuChip":6,"statusFlags":7,"hash":"ab12","serial":"W1","extra":true})";
    // The reply names G2 although G1 is asked for. A mismatch costs a printed line, but the wands
    // are still delivered and error stays empty.
    channel.scriptValue("getWands", Map{{"deviceId", "G2"},
                                        {"statuses", List{Value(wand)}},
                                        {"currentVersion", R"({"major":1,"minor":2,"patch":3})"}});
    auto r = take(client.getWands("G1"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, "");
    EXPECT_EQ(r->wands, (std::vector<WandStatus>{{305419896, 1, 2, 3, 4, 5, 6, 7, "ab12", "W1"}}));
    EXPECT_EQ(r->currentVersion, (WandVersion{1, 2, 3}));
    EXPECT_THAT(printed, ElementsAre("Serial mismatch on getWands() ['G1' != 'G2']"));

    // An empty list has to stay distinct from an absent one: here wands is present without
    // elements, while a DeviceNotFound reply leaves it unset.
    channel.scriptValue("getWands",
                        Map{{"deviceId", "G1"}, {"statuses", List{}}, {"currentVersion", R"({"major":1,"minor":2,"patch":3})"}});
    auto empty = take(client.getWands("G1"));
    EXPECT_EQ(empty->error, "");
    EXPECT_THAT(*empty->wands, IsEmpty());
}

TEST_F(BindingTest, RecordsRefuseValuesOfTheWrongKind) {
    // A quoted number, a fraction and a number in a text field each have to be refused, not
    // converted.
    EXPECT_FALSE(WandStatus::fromJson(R"({"sessionId":"1"})"));
    EXPECT_FALSE(WandStatus::fromJson(R"({"sessionId":1.5})"));
    EXPECT_FALSE(WandStatus::fromJson(R"({"hash":3})"));
    // path has to be text although it plays no part in the decoded value, which equals one built
    // from type and id alone.
    EXPECT_FALSE(ConnectedDevice::fromJson(R"({"type":3,"id":"G1","path":4})"));
    EXPECT_EQ(*ConnectedDevice::fromJson(R"({"type":3,"id":"G1","path":"/dev/x"})"), (ConnectedDevice{3, "G1"}));
    // The number is 2^44 + 4, so an error code squeezed into 32 bits would come out as 4.
    EXPECT_EQ(BootloaderStatus::fromJson(R"({"status":0,"errorCode":17592186044420,"id":"G1"})")->errorCode,
              0x100000000004);
    EXPECT_FALSE(WandPairEvent::fromMap(Value(Map{{"deviceId", 5}})));
}

TEST_F(BindingTest, BootloaderStatusesAreKeyedByIdAndALaterRecordWins) {
    // Three records leave two entries: the second one for A replaces status 1 with 4096, and A is
    // still listed before B.
    channel.scriptValue("getBootloaderStatus",
                        Map{{"statuses", List{Value(R"({"status":1,"errorCode":0,"id":"A"})"),
                                              Value(R"({"status":2,"errorCode":0,"id":"B"})"),
                                              Value(R"({"status":4096,"errorCode":0,"id":"A"})")}}});
    auto map = take(client.getBootloaderStatus());
    ASSERT_TRUE(map);
    EXPECT_EQ(map->entries(), (std::vector<BootloaderStatus>{{4096, 0, "A"}, {2, 0, "B"}}));
}

TEST_F(BindingTest, PairingEventsReachTheCallbackOfTheLatestPairing) {
    std::vector<std::string> events;
    channel.scriptValue("pairWand", Map{{"deviceId", "G1"}, {"status", 2}, {"code", "ABBA"}});
    client.initCallbackHandler();
    // The client keeps this callback beyond the call to pairWand, so events, captured by
    // reference, has to live until the last event is delivered.
    auto first = take(client.pairWand("G1", [&](const WandPairEvent& e, bool isDefault) {
        events.push_back(fmt::format("{}/{}/{}", e.status, e.code, isDefault));
    }));
    EXPECT_EQ(event(first), "2/ABBA");
    EXPECT_EQ(channel.call("onWandPairingEvent", Map{{"deviceId", "G1"}, {"status", 5}, {"code", "ABBA"}}), std::nullopt);
    // Just the later event is listed: the reply's own 2/ABBA is the operation's result and is not
    // repeated to the callback. isDefault is false for an event that reaches the callback given to
    // pairWand.
    EXPECT_THAT(events, ElementsAre("5/ABBA/false"));
}

// Calls of the native side: which callback each reaches, and how a bad call is
// refused.
TEST_F(BindingTest, IncomingCallsReachTheirCallbacks) {
    client.initCallbackHandler();
    std::vector<std::string> seen;
    // Each callback writes its own prefix, so a call routed to the wrong one shows in the
    // comparison.
    client.onIntegerSettingChange = [&](const std::string& k, std::int64_t v) { seen.push_back(fmt::format("int {}={}", k, v)); };
    client.onShowHideUi = [&](std::int64_t f) { seen.push_back(fmt::format("showhide {}", f)); };
    client.onUiFlags = [&](std::int64_t f) { seen.push_back(fmt::format("flags {}", f)); };
    client.onServiceState = [&](std::int64_t s) { seen.push_back(fmt::format("state {}", s)); };
    client.onHardwareChange = [&](const std::vector<ConnectedDevice>& d) {
        seen.push_back(fmt::format("devices {} {}", d.size(), d.empty() ? "" : d[0].id));
    };
    client.onBootloaderStatus = [&](const std::vector<BootloaderStatus>& s) { seen.push_back(fmt::format("boot {}", s.size())); };
    client.onWands = [&](const std::string& id, const std::string& error, const std::vector<WandStatus>& w,
                         const WandVersion& v) { seen.push_back(fmt::format("wands {} '{}' {} {}", id, error, w.size(), v.patch)); };

    // answer is what the native side gets back, with nullopt for success. An empty seen means no
    // callback may run, which covers calls accepted without effect as well as refused ones.
    struct Case {
        std::string method;
        Value payload;
        std::optional<std::string> answer;
        std::string seen;
    };
    // Method and callback names do not always match: onUiShowHide reaches onShowHideUi, and
    // onDeviceConnect reaches onHardwareChange. onHmdLocks is accepted without effect, while an
    // unknown name is refused. A payload of the wrong kind, such as the text "one" for a state, is
    // refused before its callback runs.
    const std::vector<Case> cases = {
        {"onIntegerSettingChange", Map{{"key", "ctl.enhanced_logging"}, {"value", 1}}, std::nullopt, "int ctl.enhanced_logging=1"},
        {"onUiShowHide", Value(3), std::nullopt, "showhide 3"},
        {"onUiFlags", Value(1), std::nullopt, "flags 1"},
        {"onServiceState", Value(1), std::nullopt, "state 1"},
        {"onDeviceConnect", List{Value(R"({"type":3,"id":"G1","path":"p"})")}, std::nullopt, "devices 1 G1"},
        {"onBootloaderStatus", Map{{"statuses", List{Value(R"({"status":1,"errorCode":0,"id":"G1"})")}}}, std::nullopt, "boot 1"},
        {"onWands", Map{{"deviceId", "G1"}, {"error", ""}, {"statuses", List{}}, {"currentVersion", R"({"major":1,"minor":0,"patch":9})"}},
         std::nullopt, "wands G1 '' 0 9"},
        {"onHmdLocks", Value(), std::nullopt, ""},
        {"onSomethingElse", Value(), "Unknown callback", ""},
        {"onServiceState", Value("one"), "Error in callback", ""},
        {"onDeviceConnect", List{Value(R"({"type":3,"id":"G1","path":7})")}, "Error in callback", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.payload.describe());
        seen.clear();
        printed.clear();
        EXPECT_EQ(channel.call(c.method, c.payload), c.answer);
        // Comparing the whole vector also catches a callback that ran twice.
        EXPECT_EQ(seen, c.seen.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.seen});
        if (c.answer == "Error in callback") {
            // The count is asserted because the next lines index into printed. Of the exception's
            // line just the prefix is checked, which leaves its wording free.
            ASSERT_EQ(printed.size(), 2u);
            EXPECT_THAT(printed[0], ::testing::StartsWith("Exception : "));
            EXPECT_EQ(printed[1], "StackTrace : " + c.method);
        }
    }
    // Termination is kept out of the table so that exits can be seen at 0 after all the other
    // calls and at 1 after this one. The injected exit returns, so the handler still gets to
    // answer with success.
    EXPECT_EQ(exits, 0);
    EXPECT_EQ(channel.call("onTerminateRequested", Value()), std::nullopt);
    EXPECT_EQ(exits, 1);
}

// No callback is set here, so the scalar payload is never decoded and "bad" counts as success,
// while a list is decoded first and refused. Installing a callback therefore changes the answer to
// a malformed scalar call.
TEST_F(BindingTest, ListCallsAreCheckedEvenWithoutACallbackButScalarsOnlyWithOne) {
    client.initCallbackHandler();
    EXPECT_EQ(channel.call("onServiceState", Value("bad")), std::nullopt);
    EXPECT_EQ(channel.call("onDeviceConnect", Value("bad")), "Error in callback");
}

TEST_F(BindingTest, AThrowingCallbackFailsTheCall) {
    client.initCallbackHandler();
    // The exception must not escape into the channel. The caller gets the same answer as for an
    // undecodable payload, and the printed lines carry the exception's text and the method's name.
    client.onUiFlags = [](std::int64_t) { throw std::runtime_error("listener broke"); };
    EXPECT_EQ(channel.call("onUiFlags", Value(1)), "Error in callback");
    EXPECT_THAT(printed, ElementsAre("Exception : listener broke", "StackTrace : onUiFlags"));
}

}  // namespace
}  // namespace velmora::service
