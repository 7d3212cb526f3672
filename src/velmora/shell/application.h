#pragma once

#include <functional>
#include <memory>

#include "velmora/host/exports.h"

class QQuickWindow;

namespace velmora::shell {

struct RunOptions {
    // Called once the window has shown its first frame (tests grab it).
    std::function<void(QQuickWindow& window)> afterFirstFrame;
};

// The application's composition root: the toolkit, the host glue over the
// client library's exports, the model, the log files, the window. Returns the
// process's exit code.
int runApplication(int argc, char** argv, host::Exports exports, RunOptions options = {});

}  // namespace velmora::shell
