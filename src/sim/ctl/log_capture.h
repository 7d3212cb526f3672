#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logg/log.h"

namespace sim::ctl {

// Takes the process's log lines for as long as it lives, so that a scripted
// device's peer can be checked for what it reported.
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

    void log(std::uint32_t level, const char* message, std::size_t) override {
        std::lock_guard lock(mutex_);
        lines_.push_back({level, message});
    }

    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // True when some line contains the text.
    bool contains(std::string_view text) const {
        std::lock_guard lock(mutex_);
        for (const auto& line : lines_)
            if (line.text.find(text) != std::string::npos) return true;
        return false;
    }
    bool empty() const {
        std::lock_guard lock(mutex_);
        return lines_.empty();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace sim::ctl
