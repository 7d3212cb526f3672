#pragma once

// Test equipment: the real service executable on simulated devices (glasses
// QV0001 unless told otherwise), with its folders in a test's temporary folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "core/temp_dir.h"
#include "host/linux/service/service_child.h"

namespace ostrivel::testing {

class SimulatedService {
public:
    explicit SimulatedService(const std::filesystem::path& root)
        : runtime(root / "run"), state(root / "state"), logs(root / "logs"), root_(root) {
        for (const auto& d : {runtime, state, logs}) std::filesystem::create_directories(d);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    }

    // Starts the service on the devices a QUORVANE_USB_SIM description names,
    // with these further variables in its environment, and waits until it
    // reports itself ready.
    void start(const std::string& devices = "glasses:QV0001", std::map<std::string, std::string> environment = {}) {
        host::service::test::NotifyListener notifications(root_ / "notify");
        ASSERT_TRUE(notifications.bound());
        environment.insert({{"QUORVANE_RUNTIME_DIR", runtime.string()},
                            {"QUORVANE_STATE_DIR", state.string()},
                            {"QUORVANE_LOG_DIR", logs.string()},
                            {"NOTIFY_SOCKET", notifications.path().string()},
                            {"QUORVANE_USB", "sim"},
                            {"QUORVANE_USB_SIM", devices}});
        ASSERT_EQ(child.spawn(QUORVANE_SERVICE_EXE, {}, environment, root_ / "stdout", root_ / "stderr"), 0);
        ASSERT_FALSE(notifications.until("READY=1\nSTATUS=Running", std::chrono::seconds(10)).empty());
    }

    const std::filesystem::path runtime;
    const std::filesystem::path state;
    const std::filesystem::path logs;
    host::service::test::ServiceChild child;

private:
    std::filesystem::path root_;
};

}  // namespace ostrivel::testing
