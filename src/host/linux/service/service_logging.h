#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "logg/log.h"

namespace host::service {

// Replaces $NAME and ${NAME} with the variable's value; a name that is not set,
// and a '$' that starts no name, stay as written.
[[nodiscard]] std::string expandEnvironmentStrings(std::string_view text);

// Creates the logs folder (core::paths::logsDir, expanded) with every missing
// parent. Succeeds when the folder exists afterwards; the error says why not.
[[nodiscard]] core::Result<> ensureLogPathExists();

// How large the service log grows before it moves to "service.log.1" (and
// that to ".2", and so on), and how many such older files are kept.
struct LogFileLimits {
    std::uint64_t maxBytes = 8u << 20;
    unsigned keep = 3;
};

// Makes the system log and the service log file the process-wide log sinks,
// behind one logger thread, so that no thread that logs waits for a write.
// The file is appended to, so a restart keeps the log of the run before, and
// rotated by size. When the file cannot be set up the reason goes to the
// default sink (standard error), which then stays in place. Resetting the
// logger (logg::setLogger(nullptr)) writes out every line logged before, and
// so does logg::fatalError before it aborts; a fatal signal writes the lines
// still queued into the file (logg::writeQueuedLinesOnFatalSignals).
void initLogging(std::shared_ptr<logg::LogHandler> systemLog, LogFileLimits limits = {});

}  // namespace host::service
