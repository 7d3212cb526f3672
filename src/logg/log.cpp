#include "logg/log.h"

#include <array>

#include "core/error_category.h"

namespace logg {
namespace {

class DefaultLogHandler final : public LogHandler {
public:
    void log(std::uint32_t, const char* message, std::size_t) override { std::fprintf(stderr, "%s\n", message); }
};

DefaultLogHandler defaultHandler;

// The installed handler and the raw pointer that logging reads without a lock.
std::shared_ptr<LogHandler> installed;
LogHandler* current = &defaultHandler;

constexpr std::array<core::ErrorText, 1> kInternalTexts{{{1, "an internal error occurred"}}};

class InternalErrorCategory final : public core::TableErrorCategory {
public:
    constexpr InternalErrorCategory() : TableErrorCategory("internal errors", kInternalTexts, "(unrecognized internal error)") {}
};

const InternalErrorCategory internalCategory;

std::chrono::milliseconds steadyNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace

const std::error_category& internalErrorCategory() { return internalCategory; }

void setLogger(std::shared_ptr<LogHandler> handler) {
    auto previous = std::move(installed);
    installed = std::move(handler);
    current = installed ? installed.get() : &defaultHandler;
    previous.reset();
}

LogHandler& currentHandler() { return *current; }

namespace detail {
void emit(LogLevel level, Buffer& buffer) {
    const std::size_t length = buffer.size();
    buffer.push_back('\0');
    current->log(static_cast<std::uint32_t>(level), buffer.data(), length + 1);
}
}  // namespace detail

std::error_code logAndReturnError(SourceLocation where, std::error_code error, std::string_view message) {
    log(LogLevel::Error, "[{}:{}:{}] {}: {}", threadId(), where.path, where.line, message, error.message());
    return error;
}

std::error_code internalError(SourceLocation where, std::string_view message) {
    log(LogLevel::Error, "[{}:{}:{}] {}", threadId(), where.path, where.line, message);
    return std::error_code(1, internalCategory);
}

FormattingLogHandler::FormattingLogHandler(std::uint32_t flags, std::FILE* stream, Clock clock)
    : flags_(flags), stream_(stream), clock_(clock ? std::move(clock) : Clock(steadyNow)) {}

FormattingLogHandler::~FormattingLogHandler() {
    if (stream_) std::fclose(stream_);
}

void FormattingLogHandler::setStream(std::FILE* stream) {
    if (stream_) std::fclose(stream_);
    stream_ = stream;
}

std::string FormattingLogHandler::timePrefix(std::chrono::milliseconds sinceStart) {
    const auto ms = sinceStart.count();
    return fmt::format("[{: 4d}.{:03d}] ", ms / 1000, ms % 1000);
}

const char* FormattingLogHandler::colour(std::uint32_t level) {
    switch (level) {
    case 0: return "\033[36m";
    case 2: return "\033[33m";
    case 3: return "\033[31m";
    default: return "\033[37m";
    }
}

void FormattingLogHandler::log(std::uint32_t level, const char* message, std::size_t) {
    detail::Buffer line;
    if (flags_ & kTimePrefix) {
        const auto ms = clock_().count();
        fmt::format_to(std::back_inserter(line), "[{: 4d}.{:03d}] ", ms / 1000, ms % 1000);
    }
    if (flags_ & kColour) fmt::format_to(std::back_inserter(line), "{}", colour(level));
    fmt::format_to(std::back_inserter(line), "{}\n", message);
    // One write keeps lines from several threads whole.
    std::fwrite(line.data(), 1, line.size(), stream_ ? stream_ : stdout);
}

void MultiLogHandler::log(std::uint32_t level, const char* message, std::size_t sizeWithNul) {
    for (const auto& handler : handlers_) handler->log(level, message, sizeWithNul);
}

}  // namespace logg
