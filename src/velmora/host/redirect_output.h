#pragma once

#include <string>

#include "core/result.h"

namespace velmora::host {

// Sends the process's standard output and standard error into the two files
// (appending), as the application asks for on platforms where nobody collects
// its console.
core::Result<void> redirectOutput(const std::string& stdoutFile, const std::string& stderrFile);

}  // namespace velmora::host
