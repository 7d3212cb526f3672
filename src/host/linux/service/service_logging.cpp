#include "host/linux/service/service_logging.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/paths.h"
#include "file_io/folder_file.h"
#include "logg/async_log_handler.h"
#include "logg/linux/fatal_signals.h"

namespace host::service {
namespace {

bool isNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

// Opened as the device logs are: no link followed, no wait on a FIFO, only a
// regular file written. Anything else at the name is moved aside first, and
// warning then says so, for the caller to log once the log can take it. A
// failure leaves its error number in errno.
std::FILE* openAppending(const std::string& path, std::string& warning) {
    const std::filesystem::path file(path);
    const std::string name = file.filename().string();
    if (auto aside = file_io::setAsideUnlessRegular(file.parent_path(), name); aside && *aside) {
        warning = file_io::setAsideWarning(**aside, "service log name", name);
    }
    auto opened = file_io::openInFolder(file.parent_path(), name, file_io::Access::Write, file_io::Disposition::Append,
                                        false);
    if (!opened) {
        errno = opened.error().value();
        return nullptr;
    }
    return opened->release();
}

// The newest lines a crash can still write when they have not reached the
// file: at most 512 KiB.
constexpr std::size_t kCrashRingLines = 1024;

// The service log file: lines with the steady-clock time they were logged at,
// buffered and flushed after each batch of the logger thread; moved aside to
// "<file>.1", "<file>.2", ... once it has grown past its limit.
class ServiceLogFile final : public logg::LogHandler {
public:
    ServiceLogFile(std::string path, LogFileLimits limits, std::FILE* stream, std::uint64_t size)
        : path_(std::move(path)),
          limits_(limits),
          stream_(stream),
          size_(size),
          lines_(logg::FormattingLogHandler::kTimePrefix, stream, logg::AsyncLogHandler::lineTime) {
        std::setvbuf(stream_, nullptr, _IOFBF, 64 * 1024);
    }

    void log(std::uint32_t level, const char* message, std::size_t sizeWithNul) override {
        lines_.log(level, message, sizeWithNul);
        // The time prefix is 12 characters for the first three hours, more later.
        size_ += sizeWithNul + 12;
    }

    // Points the handler's crash output at the file held now and after each rotation.
    void reportStreamTo(logg::AsyncLogHandler* owner) {
        owner_.store(owner);
        owner->setCrashOutput(::fileno(stream_));
    }

    void afterBatch() {
        std::fflush(stream_);
        if (size_ >= limits_.maxBytes) rotate();
    }

    // Moves the files one place along and starts an empty one. When no new
    // file can be opened, lines go on into the one held.
    void rotate() {
        std::fflush(stream_);
        const auto numbered = [&](unsigned i) { return path_ + "." + std::to_string(i); };
        std::error_code ignored;
        std::filesystem::remove(numbered(limits_.keep), ignored);
        for (unsigned i = limits_.keep; i > 1; --i) std::filesystem::rename(numbered(i - 1), numbered(i), ignored);
        std::filesystem::rename(path_, numbered(1), ignored);
        std::string warning;
        std::FILE* fresh = openAppending(path_, warning);
        if (!warning.empty()) logg::logWarning("{}", warning);
        if (!fresh) {
            const int error = errno;
            logg::logError("Failed to open log file (Errno : {:#x}) : {}", error, path_);
            size_ = 0;
            return;
        }
        std::setvbuf(fresh, nullptr, _IOFBF, 64 * 1024);
        // Before the old stream is closed, so that a crash never writes to a
        // descriptor that is gone.
        if (auto* owner = owner_.load()) owner->setCrashOutput(::fileno(fresh));
        stream_ = fresh;
        lines_.setStream(fresh);
        size_ = 0;
    }

private:
    std::string path_;
    LogFileLimits limits_;
    std::FILE* stream_;  // owned by lines_
    std::atomic<logg::AsyncLogHandler*> owner_{nullptr};
    std::uint64_t size_;
    logg::FormattingLogHandler lines_;
};

}  // namespace

std::string expandEnvironmentStrings(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '$' || i + 1 == text.size()) {
            result += text[i++];
            continue;
        }
        const bool braced = text[i + 1] == '{';
        const std::size_t nameStart = i + (braced ? 2 : 1);
        std::size_t nameEnd = nameStart;
        if (nameEnd < text.size() && isNameStart(text[nameEnd])) {
            while (nameEnd < text.size() && isNameChar(text[nameEnd])) ++nameEnd;
        }
        const bool closed = !braced || (nameEnd < text.size() && text[nameEnd] == '}');
        const std::size_t end = nameEnd + (braced ? 1 : 0);
        const char* value = nullptr;
        if (nameEnd > nameStart && closed) {
            value = std::getenv(std::string(text.substr(nameStart, nameEnd - nameStart)).c_str());
        }
        if (value) {
            result += value;
            i = end;
        } else {
            result += text[i++];
        }
    }
    return result;
}

core::Result<> ensureLogPathExists() {
    const std::filesystem::path folder = expandEnvironmentStrings(core::paths::logsDir().string());
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::error_code(ec.value(), std::system_category());
    if (!std::filesystem::is_directory(folder, ec)) {
        return std::error_code(ec ? ec.value() : ENOTDIR, std::system_category());
    }
    return {};
}

void initLogging(std::shared_ptr<logg::LogHandler> systemLog, LogFileLimits limits) {
    limits.keep = std::max(limits.keep, 1u);
    const std::string logFile = expandEnvironmentStrings(core::paths::serviceLogFile().string());
    if (auto folder = ensureLogPathExists(); !folder) {
        logg::logError("Failed to ensure log path exists (Errno : {:#x}) : {}", folder.error().value(), logFile);
        return;
    }
    // Appending: the log of a run that crashed or was killed is still there
    // after the restart.
    std::string warning;
    std::FILE* stream = openAppending(logFile, warning);
    if (!stream) {
        const int error = errno;
        if (!warning.empty()) logg::logWarning("{}", warning);
        logg::logError("Failed to open log file (Errno : {:#x}) : {}", error, logFile);
        return;
    }
    struct stat status {};
    const std::uint64_t size = ::fstat(::fileno(stream), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
    auto file = std::make_shared<ServiceLogFile>(logFile, limits, stream, size);
    if (size >= limits.maxBytes) file->rotate();
    auto sinks = std::make_shared<logg::MultiLogHandler>(
        std::vector<std::shared_ptr<logg::LogHandler>>{std::move(systemLog), file});
    logg::AsyncLogHandler::Options options;
    options.afterBatch = [file] { file->afterBatch(); };
    options.crashRing = kCrashRingLines;
    // The logger thread starts with every signal blocked, as it inherits this
    // thread's mask: the stop signals, which the service blocks later to take
    // them off a signalfd, must never reach it and end the process.
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    const bool masked = ::pthread_sigmask(SIG_BLOCK, &all, &previous) == 0;
    auto handler = std::make_shared<logg::AsyncLogHandler>(std::move(sinks), std::move(options));
    if (masked) ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    file->reportStreamTo(handler.get());
    handler->makeCrashTarget();
    logg::writeQueuedLinesOnFatalSignals();
    logg::setLogger(std::move(handler));
    if (!warning.empty()) logg::logWarning("{}", warning);
}

}  // namespace host::service
