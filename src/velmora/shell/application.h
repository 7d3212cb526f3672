#pragma once

#include <functional>
#include <memory>
#include <string>

#include "velmora/host/exports.h"

class QQuickWindow;

namespace velmora::model {
class Config;
}

namespace velmora::shell {

class App;

struct RunOptions {
    // Called once the window has shown its first frame (tests grab it).
    std::function<void(QQuickWindow& window)> afterFirstFrame;
    // When set, the window is saved into this file once it lists running
    // glasses, or after a minute without, and the application goes on running.
    std::string screenshot;
};

// The application's composition root: the host glue over the client library's
// exports, the model, the log files, the UI and its window. It needs the
// toolkit's application object and lives inside it; the window tests build one
// in their own process to drive it.
class Application {
public:
    explicit Application(host::Exports exports);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // None when the window could not be created (logged).
    QQuickWindow* window() const;
    model::Config& config();
    App& app();

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// Starts the toolkit and the application and runs it until its window closes
// or SIGINT or SIGTERM arrives; returns the process's exit code.
int runApplication(int argc, char** argv, host::Exports exports, RunOptions options = {});

}  // namespace velmora::shell
