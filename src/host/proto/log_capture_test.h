#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "logg/log.h"

namespace host::proto::testing {

// Installs itself as the process's log handler for its lifetime and keeps every
// line, so that tests can check what was logged and at which level.
class LogCapture final : public logg::LogHandler {
public:
    struct Line {
        std::uint32_t level;
        std::string text;
    };

    LogCapture() { logg::setLogger(logg::unowned(*this)); }
    ~LogCapture() override { logg::setLogger(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void log(std::uint32_t level, const char* message, std::size_t sizeWithNul) override {
        lines.push_back({level, std::string(message, sizeWithNul ? sizeWithNul - 1 : 0)});
    }

    // The level of the first line that contains text, or -1 when none does.
    int levelOf(std::string_view text) const {
        for (const auto& line : lines) {
            if (line.text.find(text) != std::string::npos) return static_cast<int>(line.level);
        }
        return -1;
    }
    bool contains(std::string_view text) const { return levelOf(text) >= 0; }
    void clear() { lines.clear(); }

    std::vector<Line> lines;
};

}  // namespace host::proto::testing
