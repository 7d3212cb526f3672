#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "velmora/model/config.h"

namespace velmora::model {

// A screen's view of the service's connection: whether the service can be
// reached now, and a call at every change. While the service is away a screen
// says so and takes no edit that would have to reach it; once it is back the
// screen reads again what the service holds, which may have changed meanwhile
// (another client, or a service started anew).
class ServiceFollower {
public:
    // reachedAgain is true when the service is reachable after it was away.
    using Changed = std::function<void(bool reachedAgain)>;

    ServiceFollower() = default;
    ~ServiceFollower();
    ServiceFollower(const ServiceFollower&) = delete;
    ServiceFollower& operator=(const ServiceFollower&) = delete;

    // Once; the state known now counts without a call.
    void follow(Config& config, Changed changed);
    bool connected() const { return state_ == 1; }

private:
    Config* config_ = nullptr;
    std::optional<ListenerId> listener_;
    std::int64_t state_ = 0;
};

}  // namespace velmora::model
