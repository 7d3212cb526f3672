#pragma once

// Test equipment: the real model over a channel the test answers, with timers
// that never tick (a test polls by calling the model's callbacks itself).
#include <memory>
#include <string>
#include <vector>

#include "velmora/channel/fake_channel.h"
#include "velmora/model/config.h"

namespace velmora::testing {

struct FakeModel {
    channel::FakeChannel channel;
    service::UiServiceClient client{channel, [](const std::string&) {}, [] {}};
    model::Config config{client, [](auto, auto) { return std::make_unique<model::PollTimer>(); }};

    // The arguments of every call of method so far, as readable text.
    std::vector<std::string> calls(const std::string& method) const {
        std::vector<std::string> out;
        for (const auto& c : channel.calls)
            if (c.method == method) out.push_back(c.argument.describe());
        return out;
    }
    // The client library reaches the service (state 0 goes away again); the
    // model's own reads on reaching it find nothing stored.
    void serviceState(std::int64_t state) {
        (void)channel.call("onServiceState", channel::Value(state));
        while (channel.answerError("getIntegerSetting", "KeyNotFound")) {}
    }
    // Tells the model the service's device list, as (type, id) pairs.
    void connect(const std::vector<std::pair<int, std::string>>& devices) {
        channel::List list;
        for (const auto& [type, id] : devices)
            list.emplace_back(R"({"type":)" + std::to_string(type) + R"(,"id":")" + id + R"(","path":"p"})");
        (void)channel.call("onDeviceConnect", channel::Value(list));
    }
};

}  // namespace velmora::testing
