#pragma once

#include <string>
#include <vector>

#include "core/result.h"

namespace host::service {

struct ProgramOutput {
    // The exit status, or -1 when a signal ended the program.
    int exitStatus = 0;
    // What the program wrote to standard output, when asked for.
    std::string output;
};

// Runs argv[0] (searched in PATH) with exactly these arguments, no shell in
// between, and waits for it. Standard input and error are the caller's.
// Failing to start it, or to wait for it, is a system error; a program that
// ran and failed is a value with its exit status.
[[nodiscard]] core::Result<ProgramOutput> runProgram(const std::vector<std::string>& argv, bool captureOutput);

}  // namespace host::service
