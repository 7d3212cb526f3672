#pragma once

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

// Makes the system log and the service log file, truncated and unbuffered,
// the process-wide log sinks. When the file cannot be set up the reason goes to
// the default sink (standard error), which then stays in place. The file sink
// lives until the process exits; reset the logger before that.
void initLogging(std::shared_ptr<logg::LogHandler> systemLog);

}  // namespace host::service
