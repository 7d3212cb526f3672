/*
 * Places the console log under the user's state folder and gives the model's config a log that
 * writes there, once the folder has been made.
 */
#include "velmora/shell/logging.h"

#include <system_error>

#include "core/paths.h"
#include "logg/log.h"

namespace velmora::shell {

std::filesystem::path logFolder() { return core::paths::userStateDir() / "Quorvane"; }

bool ensureDirectoryExists(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // Only ec tells a failure: create_directories also returns false for a folder that already
    // exists.
    if (ec) {
        (void)logg::logAndReturnErrorFmt(LOGG_HERE, ec, "Cannot create the log folder {}", folder.string());
        return false;
    }
    return true;
}

void prepareLogging(model::Config& config) {
    auto folder = logFolder();
    // A folder that cannot be made leaves the log on standard output.
    (void)ensureDirectoryExists(folder);
    config.setLog(std::make_unique<model::Log>(folder / "vlm_console.log"));
}

}  // namespace velmora::shell
