/*
 * Provides a scriptable service module for tests. Calls such as init, terminate, broadcasts and
 * client or device events append a line to a journal, then run the matching hook if the test set
 * one. Several fakes can share one journal and its mutex, so the order of lines shows the order in
 * which modules were called.
 */
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/service/error.h"
#include "host/service/module.h"
#include "utils/usb/device_id/device_id.h"

namespace host::service::testing {

// A module that records what reaches it into a journal shared by all fakes of
// a test, and answers as its hooks say.
class FakeModule : public ServiceModule {
public:
    // The journal and its mutex are borrowed, not owned: both must outlive the module, and fakes
    // that share a journal must share its mutex too.
    FakeModule(std::string name, std::vector<std::uint16_t> ids, std::vector<std::string>* journal,
               std::mutex* journalLock)
        : name_(std::move(name)), ids_(std::move(ids)), journal_(journal), lock_(journalLock) {}

    std::string name() const override { return name_; }
    std::vector<std::uint16_t> requestIds() const override { return ids_; }
    core::Result<> init(const ModuleContext& context) override {
        context_ = context;
        note("init " + name_);
        // The context is kept and the line written even when initResult is set to a failure, so a
        // test can see that a failing init was reached.
        return initResult;
    }
    core::Result<> terminate() override {
        note("terminate " + name_);
        if (onTerminate) onTerminate();
        return {};
    }
    core::Result<std::uint16_t> getBroadcast(OutBuffer& out) override {
        note("broadcast " + name_);
        if (onBroadcast) return onBroadcast(out);
        return Error::ModuleDeclinedToOutput;
    }
    core::Result<> handleRequest(const ClientInfo& client, const proto::ProtocolVersion& version, std::uint8_t flags,
                                 std::uint16_t requestId, InBuffer request, OutBuffer& reply) override {
        // Requests leave no journal line; a test that wants to see them records them in onRequest.
        // Without that hook the module declines.
        if (onRequest) return onRequest(client, version, flags, requestId, request, reply);
        return Error::ModuleDeclinedToOutput;
    }
    void onClientEvent(const ClientInfo& client, const ClientEvent& event) override {
        note(std::string(event == ClientEvent::Connected ? "connected " : "disconnected ") + std::to_string(client.id) +
             " " + name_);
        if (onClient) onClient(client, event);
    }
    void onDeviceEvent(const usb::UsbDeviceId& device, const DeviceEvent& event) override {
        note(std::string(event == DeviceEvent::Arrival ? "arrival " : "removal ") + device.serial + " " + name_);
        if (onDevice) onDevice(device, event);
    }

    const ModuleContext& context() const { return context_; }

    core::Result<> initResult;
    std::function<core::Result<std::uint16_t>(OutBuffer&)> onBroadcast;
    std::function<core::Result<>(const ClientInfo&, const proto::ProtocolVersion&, std::uint8_t, std::uint16_t,
                                 InBuffer, OutBuffer&)>
        onRequest;
    std::function<void(const usb::UsbDeviceId&, const DeviceEvent&)> onDevice;
    std::function<void(const ClientInfo&, const ClientEvent&)> onClient;
    std::function<void()> onTerminate;

private:
    // The lock is released on return, before the caller runs its hook, so a hook may write to the
    // same journal under the same mutex without deadlocking.
    void note(std::string line) {
        std::lock_guard lock(*lock_);
        journal_->push_back(std::move(line));
    }

    std::string name_;
    std::vector<std::uint16_t> ids_;
    std::vector<std::string>* journal_;
    std::mutex* lock_;
    ModuleContext context_;
};

}  // namespace host::service::testing
