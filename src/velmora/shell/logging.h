#pragma once

#include <filesystem>

#include "velmora/model/config.h"

namespace velmora::shell {

// The console log's folder: the user's state folder + "/Quorvane".
std::filesystem::path logFolder();

// Creates folder with its missing parents; false (and logged) when it cannot.
bool ensureDirectoryExists(const std::filesystem::path& folder);

// Sets up the model's console log, "vlm_console.log" in logFolder(), truncated at
// every start. Standard output and error stay where they are on Linux.
void prepareLogging(model::Config& config);

}  // namespace velmora::shell
