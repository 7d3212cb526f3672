#pragma once

#include <string>

#include "logg/log.h"

namespace logg {

// The system log sink of the service: each message, without the time prefix, as
// an info (levels 0, 1 and any other), warning (2) or error (3) entry.
class SyslogLogHandler final : public LogHandler {
public:
    explicit SyslogLogHandler(std::string ident);
    ~SyslogLogHandler() override;
    SyslogLogHandler(const SyslogLogHandler&) = delete;
    SyslogLogHandler& operator=(const SyslogLogHandler&) = delete;

    void log(std::uint32_t level, const char* message, std::size_t sizeWithNul) override;

    // The syslog priority of a level.
    static int priority(std::uint32_t level);

private:
    std::string ident_;  // openlog keeps the pointer
};

}  // namespace logg
