/*
 * Holds the process-wide syslog connection open for the object's lifetime and passes each line on
 * under its mapped priority.
 */
#include "logg/linux/syslog_log_handler.h"

#include <syslog.h>

namespace logg {

SyslogLogHandler::SyslogLogHandler(std::string ident) : ident_(std::move(ident)) {
    ::openlog(ident_.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
}

SyslogLogHandler::~SyslogLogHandler() { ::closelog(); }

int SyslogLogHandler::priority(std::uint32_t level) {
    switch (level) {
    case 2: return LOG_WARNING;
    case 3: return LOG_ERR;
    default: return LOG_INFO;
    }
}

// The fixed format keeps a percent sign in the message plain text.
void SyslogLogHandler::log(std::uint32_t level, const char* message, std::size_t) {
    ::syslog(priority(level), "%s", message);
}

}  // namespace logg
