#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace velmora::model {

enum class Loglevel { LogError, LogWarn, LogDebug, LogInfo };

// The application's console log: one line per message, written to the file the
// moment it is logged (a process that is told to exit ends at once and must not
// lose lines), or to standard output when the file could not be opened.
class Log {
public:
    // Opens file for writing, creating it or truncating it.
    explicit Log(std::filesystem::path file);

    void log(Loglevel level, std::string_view message);
    void error(std::string_view m) { log(Loglevel::LogError, m); }
    void warn(std::string_view m) { log(Loglevel::LogWarn, m); }
    void info(std::string_view m) { log(Loglevel::LogInfo, m); }
    void debug(std::string_view m) { log(Loglevel::LogDebug, m); }

    const std::filesystem::path& file() const { return file_; }
    bool hasHandle() const { return handle_ != nullptr; }

    // "2024-03-05T09:08:07.123Z | I | message", microseconds added when not zero.
    static std::string formatLine(std::chrono::system_clock::time_point when, Loglevel level, std::string_view message);

private:
    struct Close {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::filesystem::path file_;
    std::unique_ptr<std::FILE, Close> handle_;
};

}  // namespace velmora::model
