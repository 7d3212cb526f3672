/*
 * Runs the clock loop on a hand-moved clock, so no test waits a real second. The loop registers a
 * deadline each time it goes to sleep; a new entry in deadlines() therefore shows that an exchange
 * has finished, and only then do the tests advance time or count requests. Nothing runs until a
 * test calls start().
 */
#include <gtest/gtest.h>

#include "hmd/client/ctl/test_support.h"

namespace hmd::client::testing {
namespace {

using ClockSync = CtlFixture;
constexpr std::int64_t kSecond = 1'000'000'000;

TEST_F(ClockSync, ExchangesTheDeviceTimeOnceASecond) {
    const auto deviceTime = key(proto::ControlInRequest::GetDeviceTime0);
    start();
    waitUntil([&] { return timing->deadlines().size() == 1; });
    EXPECT_EQ(glasses->requestCount(deviceTime), 1);
    // The clock starts at 0, so the first deadline is 0 + 1 s and the next 2 s.
    EXPECT_EQ(timing->deadlines()[0], kSecond);
    // Short of the second: still asleep.
    timing->advance(std::chrono::milliseconds(999));
    timing->advance(std::chrono::milliseconds(1));
    waitUntil([&] { return timing->deadlines().size() == 2; });
    EXPECT_EQ(glasses->requestCount(deviceTime), 2);
    EXPECT_EQ(timing->deadlines()[1], 2 * kSecond);
    EXPECT_TRUE(logs.empty());
}

TEST_F(ClockSync, FailuresAreLoggedAndTheExchangeGoesOn) {
    glasses->failRequest(key(proto::ControlInRequest::GetDeviceTime0), std::make_error_code(std::errc::broken_pipe));
    start();
    for (std::size_t pass = 1; pass <= 3; ++pass) {
        waitUntil([&] { return timing->deadlines().size() == pass; });
        timing->advance(std::chrono::seconds(1));
    }
    int failures = 0;
    for (const auto& line : logs.lines()) failures += line.text.find("clock sync transaction failed") != std::string::npos;
    EXPECT_GE(failures, 3);
    // The third advance wakes the loop once more, and its fourth failure may or may not be logged
    // before the lines are counted.
    EXPECT_LE(failures, 4);

    ctl.reset();
    logs.clear();
    // An empty error code lifts the failure, so that the short reply gets as far as the decoder.
    glasses->failRequest(key(proto::ControlInRequest::GetDeviceTime0), {});
    glasses->setDeviceTimeReplyLength(4);
    // A new clock has no recorded deadlines, so a count of 1 can only come from the restarted
    // loop.
    timing = std::make_shared<ManualTiming>();
    start();
    waitUntil([&] { return timing->deadlines().size() == 1; });
    EXPECT_TRUE(logs.contains("error decoding GetDeviceTime0 response"));
}

TEST_F(ClockSync, DestructionEndsTheSleepAtOnce) {
    start();
    waitUntil([&] { return timing->deadlines().size() == 1; });
    // Time never moves: only the stop can end this sleep.
    ctl.reset();
    EXPECT_EQ(timing->deadlines().size(), 1u);
}

}  // namespace
}  // namespace hmd::client::testing
