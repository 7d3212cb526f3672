#include "logg/log.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "core/error_category.h"

namespace logg {
namespace {

class DefaultLogHandler final : public LogHandler {
public:
    void log(std::uint32_t, const char* message, std::size_t) override { std::fprintf(stderr, "%s\n", message); }
};

DefaultLogHandler defaultHandler;

// The installed handler and what keeps it alive.
struct Slot {
    std::shared_ptr<LogHandler> owner;
    LogHandler* handler;
};

// What one thread publishes while it is inside a handler: the slot it took.
// setLogger waits until no record shows the slot it replaced, so a line costs
// its thread no lock and no write to memory that other threads write too: with
// a connection per thread, a shared lock or reference count here made every
// request wait on every other. Records are never freed; a thread that ends
// hands its record to the next thread that logs.
struct Reader {
    std::atomic<const Slot*> inUse{nullptr};
    std::atomic<bool> taken{true};
    Reader* next = nullptr;
};

// Never destroyed: threads may log during static destruction.
struct Current {
    // Guards the owning pointer, for the lines that cannot publish a record
    // (below), and orders the swaps.
    std::mutex mutex;
    std::shared_ptr<const Slot> owner = std::make_shared<const Slot>(Slot{nullptr, &defaultHandler});
    std::atomic<const Slot*> slot{owner.get()};
    std::atomic<Reader*> readers{nullptr};
};
Current& current() {
    static auto* instance = new Current;
    return *instance;
}

Reader* takeReader() {
    Current& c = current();
    for (Reader* r = c.readers.load(std::memory_order_acquire); r; r = r->next) {
        bool expected = false;
        if (r->taken.compare_exchange_strong(expected, true)) return r;
    }
    auto* fresh = new Reader;
    fresh->next = c.readers.load(std::memory_order_relaxed);
    while (!c.readers.compare_exchange_weak(fresh->next, fresh, std::memory_order_release, std::memory_order_relaxed)) {
    }
    return fresh;
}

// This thread's record, from its first line to its end. The pointer and flag
// are trivially destructible, so that lines logged while the thread's other
// thread-local objects are destroyed still find them.
thread_local Reader* threadReader = nullptr;
thread_local bool threadEnding = false;
struct ReaderRelease {
    ~ReaderRelease() {
        threadEnding = true;
        if (Reader* r = std::exchange(threadReader, nullptr)) r->taken.store(false);
    }
};
thread_local ReaderRelease readerRelease;

Reader* ownReader() {
    if (!threadReader && !threadEnding) {
        threadReader = takeReader();
        (void)&readerRelease;  // registers the release at the thread's end
    }
    return threadReader;
}

void install(std::shared_ptr<LogHandler> handler) {
    LogHandler* raw = handler ? handler.get() : &defaultHandler;
    auto previous = std::make_shared<const Slot>(Slot{std::move(handler), raw});
    Current& c = current();
    {
        std::lock_guard lock(c.mutex);
        c.owner.swap(previous);
        c.slot.store(c.owner.get());
    }
    for (Reader* r = c.readers.load(std::memory_order_acquire); r; r = r->next) {
        while (r->inUse.load() == previous.get()) std::this_thread::yield();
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
    const auto level32 = static_cast<std::uint32_t>(level);
    Reader* reader = ownReader();
    if (!reader || reader->inUse.load(std::memory_order_relaxed)) {
        // A line from inside a handler, or from a thread that is ending: its
        // record is taken or gone, so it holds the slot by reference.
        std::shared_ptr<const Slot> held;
        {
            std::lock_guard lock(current().mutex);
            held = current().owner;
        }
        held->handler->log(level32, buffer.data(), length + 1);
        return;
    }
    // Published, then read again: a setLogger that swapped the slot between
    // the two either sees the record or is seen here.
    const Slot* slot = current().slot.load();
    for (;;) {
        reader->inUse.store(slot);
        const Slot* again = current().slot.load();
        if (again == slot) break;
        slot = again;
    }
    slot->handler->log(level32, buffer.data(), length + 1);
    reader->inUse.store(nullptr, std::memory_order_release);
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
    formatLine(prefix, kTimePrefix, 0, sinceStart, "");
    prefix.pop_back();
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
    formatLine(line, flags_, level, (flags_ & kTimePrefix) ? clock_() : std::chrono::milliseconds{}, message);
    // One write keeps lines from several threads whole.
    std::fwrite(line.data(), 1, line.size(), stream_ ? stream_ : stdout);
}

void FormattingLogHandler::flush() { std::fflush(stream_ ? stream_ : stdout); }

void MultiLogHandler::log(std::uint32_t level, const char* message, std::size_t sizeWithNul) {
    for (const auto& handler : handlers_) handler->log(level, message, sizeWithNul);
}

void MultiLogHandler::flush() {
    for (const auto& handler : handlers_) handler->flush();
}

void flushLog() {
    std::shared_ptr<const Slot> held;
    {
        std::lock_guard lock(current().mutex);
        held = current().owner;
    }
    held->handler->flush();
}

void fatalError(SourceLocation where, std::string_view message) {
    internalError(where, message);
    flushLog();
    std::abort();
}

}  // namespace logg
