#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "core/result.h"
#include "host/linux/service/service_child.h"

namespace velmora::testing {

// A virtual X display of its own (Xvfb) for one test process. The server picks
// a free display number and tells it through a pipe once it accepts clients,
// so parallel tests never race for a number.
class VirtualDisplay {
public:
    VirtualDisplay() = default;
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // Starts the server, its output in folder; the display name (":N") once it
    // is ready.
    core::Result<std::string> start(const std::filesystem::path& folder, std::chrono::milliseconds timeout);
    // The server's process, -1 when none was started.
    int pid() const { return server_.pid(); }

private:
    ::host::service::test::ServiceChild server_;
};

}  // namespace velmora::testing
