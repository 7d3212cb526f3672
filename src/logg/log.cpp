#include "logg/log.h"

#include <array>
#include <mutex>
#include <thread>

#include "core/error_category.h"

namespace logg {
namespace {

class DefaultLogHandler final : public LogHandler {
public:
    void log(std::uint32_t, const char* message, std::size_t) override { std::fprintf(stderr, "%s\n", message); }
};

DefaultLogHandler defaultHandler;

// The installed handler and what keeps it alive. Logging takes a reference to
// the slot for the length of one line; setLogger swaps the slot and waits for
// those references to go, so a replaced handler is out of use once it returns.
struct Slot {
    std::shared_ptr<LogHandler> owner;
    LogHandler* handler;
};

// The lock guards only the copy and the swap of the slot's pointer. Never
// destroyed: threads may log during static destruction.
struct Current {
    std::mutex mutex;
    std::shared_ptr<const Slot> slot = std::make_shared<const Slot>(Slot{nullptr, &defaultHandler});
};
Current& current() {
    static auto* instance = new Current;
    return *instance;
}

std::shared_ptr<const Slot> currentSlot() {
    std::lock_guard lock(current().mutex);
    return current().slot;
}

void install(std::shared_ptr<LogHandler> handler) {
    LogHandler* raw = handler ? handler.get() : &defaultHandler;
    auto previous = std::make_shared<const Slot>(Slot{std::move(handler), raw});
    {
        std::lock_guard lock(current().mutex);
        current().slot.swap(previous);
    }
    while (previous.use_count() > 1) std::this_thread::yield();
    // The last reference: releasing it orders every line the previous handler
    // took before whatever the caller does with it next.
    previous.reset();
}

// At exit the installed handler goes with the other static objects; whatever
// logs after that (a later static destructor, the handler's own destructor)
// reaches the default handler rather than a destroyed one.
struct ReleaseAtExit {
    ~ReleaseAtExit() { install(nullptr); }
};
ReleaseAtExit releaseAtExit;

constexpr std::array<core::ErrorText, 1> kInternalTexts{{{1, "an internal error occurred"}}};

class InternalErrorCategory final : public core::TableErrorCategory {
public:
    constexpr InternalErrorCategory() : TableErrorCategory("internal errors", kInternalTexts, "(unrecognized internal error)") {}
};

constinit core::ImmortalCategory<InternalErrorCategory> internalCategoryStorage;
const InternalErrorCategory& internalCategory = internalCategoryStorage.object;

template <typename Out>
void appendTimePrefix(Out& out, std::chrono::milliseconds sinceStart) {
    const auto ms = sinceStart.count();
    fmt::format_to(std::back_inserter(out), "[{: 4d}.{:03d}] ", ms / 1000, ms % 1000);
}

std::chrono::milliseconds steadyNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace

const std::error_category& internalErrorCategory() { return internalCategory; }

void setLogger(std::shared_ptr<LogHandler> handler) { install(std::move(handler)); }

namespace detail {
void emit(LogLevel level, Buffer& buffer) {
    const std::size_t length = buffer.size();
    buffer.push_back('\0');
    const auto slot = currentSlot();
    slot->handler->log(static_cast<std::uint32_t>(level), buffer.data(), length + 1);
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
    std::string prefix;
    appendTimePrefix(prefix, sinceStart);
    return prefix;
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
    if (flags_ & kTimePrefix) appendTimePrefix(line, clock_());
    if (flags_ & kColour) fmt::format_to(std::back_inserter(line), "{}", colour(level));
    fmt::format_to(std::back_inserter(line), "{}\n", message);
    // One write keeps lines from several threads whole.
    std::fwrite(line.data(), 1, line.size(), stream_ ? stream_ : stdout);
}

void MultiLogHandler::log(std::uint32_t level, const char* message, std::size_t sizeWithNul) {
    for (const auto& handler : handlers_) handler->log(level, message, sizeWithNul);
}

}  // namespace logg
