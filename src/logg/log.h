#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/result.h"

namespace logg {

enum class LogLevel : std::uint32_t { Debug = 0, Info = 1, Warning = 2, Error = 3 };

// Where a log line comes from: the source path relative to src/ and the line.
struct SourceLocation {
    const char* path;
    std::uint32_t line;
};

#define LOGG_HERE (::logg::SourceLocation{__FILE__, static_cast<std::uint32_t>(__LINE__)})

// A logging sink. Handlers print the message as a C string; sizeWithNul is the
// message length plus its terminating NUL.
class LogHandler {
public:
    virtual void log(std::uint32_t level, const char* message, std::size_t sizeWithNul) = 0;
    virtual ~LogHandler() = default;
    // Returns once every line logged before the call has been written out as
    // far as this handler goes (a buffered stream flushed, a queue delivered).
    virtual void flush() {}
};

// Writes "{prefix}{message}\n" in one write, to its own stream or to standard
// output. Flag bit 0 colours the line by level, bit 1 adds the steady-clock
// time prefix "[{: 4d}.{:03d}] ".
class FormattingLogHandler : public LogHandler {
public:
    static constexpr std::uint32_t kColour = 1u << 0;
    static constexpr std::uint32_t kTimePrefix = 1u << 1;
    using Clock = std::function<std::chrono::milliseconds()>;

    explicit FormattingLogHandler(std::uint32_t flags, std::FILE* stream = nullptr, Clock clock = {});
    ~FormattingLogHandler() override;
    FormattingLogHandler(const FormattingLogHandler&) = delete;
    FormattingLogHandler& operator=(const FormattingLogHandler&) = delete;

    void log(std::uint32_t level, const char* message, std::size_t sizeWithNul) override;
    void flush() override;

    // Takes ownership of stream, closing the one held before.
    void setStream(std::FILE* stream);

    static std::string timePrefix(std::chrono::milliseconds sinceStart);
    // The line exactly as this handler writes it, time prefix included.
    template <typename Out>
    static void formatLine(Out& out, std::uint32_t flags, std::uint32_t level, std::chrono::milliseconds time,
                           std::string_view message) {
        const auto ms = time.count();
        if (flags & kTimePrefix) fmt::format_to(std::back_inserter(out), "[{: 4d}.{:03d}] ", ms / 1000, ms % 1000);
        if (flags & kColour) fmt::format_to(std::back_inserter(out), "{}", colour(level));
        fmt::format_to(std::back_inserter(out), "{}\n", message);
    }
    static const char* colour(std::uint32_t level);

private:
    std::uint32_t flags_;
    std::FILE* stream_;
    Clock clock_;
};

// Passes each message to every handler of its list, in order.
class MultiLogHandler : public LogHandler {
public:
    MultiLogHandler() = default;
    explicit MultiLogHandler(std::vector<std::shared_ptr<LogHandler>> handlers) : handlers_(std::move(handlers)) {}
    void log(std::uint32_t level, const char* message, std::size_t sizeWithNul) override;
    void flush() override;
    // Only while the handler is not installed.
    void add(std::shared_ptr<LogHandler> handler) { handlers_.push_back(std::move(handler)); }

private:
    std::vector<std::shared_ptr<LogHandler>> handlers_;
};

// A shared pointer to a handler with static storage, which is never destroyed.
template <typename H>
std::shared_ptr<LogHandler> unowned(H& handler) {
    return std::shared_ptr<LogHandler>(std::shared_ptr<LogHandler>(), &handler);
}

// Installs the process-wide handler and then releases the previous one. Other
// threads may be logging: once this returns, none of them is still inside the
// previous handler. A handler must not call it from its own log().
void setLogger(std::shared_ptr<LogHandler> handler);

// Flushes the installed handler (LogHandler::flush).
void flushLog();

// Logs "[{thread}:{path}:{line}] {message}" at the error level like
// internalError, writes out every line logged before, and aborts the process:
// for the states the process cannot go on from.
[[noreturn]] void fatalError(SourceLocation where, std::string_view message);

// The OS thread id of the calling thread.
std::uint64_t threadId();

namespace detail {
using Buffer = fmt::basic_memory_buffer<char, 500>;
void emit(LogLevel level, Buffer& buffer);
}  // namespace detail

template <typename... Args>
void log(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
    detail::Buffer buffer;
    fmt::format_to(std::back_inserter(buffer), format, std::forward<Args>(args)...);
    detail::emit(level, buffer);
}

template <typename... Args>
void logDebug(fmt::format_string<Args...> format, Args&&... args) {
    log(LogLevel::Debug, format, std::forward<Args>(args)...);
}
template <typename... Args>
void logInfo(fmt::format_string<Args...> format, Args&&... args) {
    log(LogLevel::Info, format, std::forward<Args>(args)...);
}
template <typename... Args>
void logWarning(fmt::format_string<Args...> format, Args&&... args) {
    log(LogLevel::Warning, format, std::forward<Args>(args)...);
}
template <typename... Args>
void logError(fmt::format_string<Args...> format, Args&&... args) {
    log(LogLevel::Error, format, std::forward<Args>(args)...);
}

// Logs "[{thread}:{path}:{line}] {message}: {error text}" at the error level and
// returns the code unchanged.
std::error_code logAndReturnError(SourceLocation where, std::error_code error, std::string_view message);

template <typename T>
std::error_code logAndReturnError(SourceLocation where, const core::Result<T>& result, std::string_view message) {
    return logAndReturnError(where, result.error(), message);
}

// Logs "[{thread}:{path}:{line}] {message}" at the error level and returns value 1
// of the internal-error category: for failures without an underlying code.
std::error_code internalError(SourceLocation where, std::string_view message);

template <typename... Args>
std::error_code logAndReturnErrorFmt(SourceLocation where, std::error_code error, fmt::format_string<Args...> format,
                                     Args&&... args) {
    detail::Buffer buffer;
    fmt::format_to(std::back_inserter(buffer), format, std::forward<Args>(args)...);
    return logAndReturnError(where, error, std::string_view(buffer.data(), buffer.size()));
}

template <typename T, typename... Args>
std::error_code logAndReturnErrorFmt(SourceLocation where, const core::Result<T>& result,
                                     fmt::format_string<Args...> format, Args&&... args) {
    return logAndReturnErrorFmt(where, result.error(), format, std::forward<Args>(args)...);
}

template <typename... Args>
std::error_code internalErrorFmt(SourceLocation where, fmt::format_string<Args...> format, Args&&... args) {
    detail::Buffer buffer;
    fmt::format_to(std::back_inserter(buffer), format, std::forward<Args>(args)...);
    return internalError(where, std::string_view(buffer.data(), buffer.size()));
}

// The category of internal errors; only internalError makes its codes.
const std::error_category& internalErrorCategory();

}  // namespace logg
