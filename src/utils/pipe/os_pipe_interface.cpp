/*
 * Maps a pipe path to its socket file, refusing names that could lead elsewhere, and sets up an
 * endpoint's name, mode and default message limit.
 */
#include "utils/pipe/os_pipe_interface.h"

#include "core/paths.h"
#include "logg/log.h"

namespace utils::pipe {

core::Result<std::filesystem::path> socketPath(std::string_view pipePath) {
    if (!pipePath.starts_with(kPipePathPrefix)) {
        return logg::logAndReturnErrorFmt(LOGG_HERE, std::make_error_code(std::errc::invalid_argument),
                                          "Pipe path '{}' does not start with the pipe prefix", pipePath);
    }
    // The prefix is 9 characters, so "\\.\pipe\jobs" leaves "jobs".
    const std::string_view name = pipePath.substr(kPipePathPrefix.size());
    // A name starting with "/" would replace the runtime folder in the join below; an embedded NUL
    // would cut the path short in system calls.
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return logg::logAndReturnErrorFmt(LOGG_HERE, std::make_error_code(std::errc::invalid_argument),
                                          "Invalid pipe name '{}'", name);
    }
    return core::paths::runtimeDir() / std::string(name);
}

// Opens no socket and doesn't check the name.
OsPipeInterface::OsPipeInterface(std::string name, PipeMode mode) : name_(std::move(name)), mode_(mode) {}

std::uint64_t OsPipeInterface::maxMessageSize() const { return kOsPipeMaxMessageSize; }

}  // namespace utils::pipe
