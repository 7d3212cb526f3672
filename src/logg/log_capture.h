#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logg/log.h"

namespace logg::testing {

// Test equipment: installs itself as the process's log handler for its
// lifetime and keeps every line, so that tests can check what was logged and at
// which level. Lines may come from several threads.
class LogCapture final : public LogHandler {
public:
    struct Line {
        std::uint32_t level;
        std::string text;
    };

    LogCapture() { setLogger(unowned(*this)); }
    ~LogCapture() override { setLogger(nullptr); }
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
    // The level of the first line that contains text, or -1 when none does.
    int levelOf(std::string_view text) const {
        std::lock_guard lock(mutex_);
        for (const auto& line : lines_) {
            if (line.text.find(text) != std::string::npos) return static_cast<int>(line.level);
        }
        return -1;
    }
    bool contains(std::string_view text) const { return levelOf(text) >= 0; }
    // The number of lines that contain text.
    std::size_t count(std::string_view text) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& line : lines_) n += line.text.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return lines_.size();
    }
    bool empty() const { return size() == 0; }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

// Test equipment: drops every line for its lifetime, for the fuzz targets,
// whose inputs are mostly malformed and would fill the log.
class LogSilence final : public LogHandler {
public:
    LogSilence() { setLogger(unowned(*this)); }
    ~LogSilence() override { setLogger(nullptr); }
    LogSilence(const LogSilence&) = delete;
    LogSilence& operator=(const LogSilence&) = delete;

    void log(std::uint32_t, const char*, std::size_t) override {}
};

}  // namespace logg::testing
