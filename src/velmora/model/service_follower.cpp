/*
 * Keeps the latest service state and calls changed only for a later update that differs; the
 * callback holds this, so the destructor must unsubscribe while the Config still lives.
 */
#include "velmora/model/service_follower.h"

namespace velmora::model {

ServiceFollower::~ServiceFollower() {
    if (config_ && listener_) config_->removeServiceStatusCallback(*listener_);
}

void ServiceFollower::follow(Config& config, Changed changed) {
    if (listener_) return;
    config_ = &config;
    listener_ = config.addServiceStatusCallback([this, changed = std::move(changed)](std::int64_t state, bool isDefault) {
        const std::int64_t before = std::exchange(state_, state);
        if (isDefault || before == state) return;
        changed(state == 1);
    });
}

}  // namespace velmora::model
