#include "host/linux/service/service_logging.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "core/paths.h"

namespace host::service {
namespace {

bool isNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

logg::FormattingLogHandler& fileSink() {
    static logg::FormattingLogHandler sink(logg::FormattingLogHandler::kTimePrefix);
    return sink;
}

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

void initLogging(std::shared_ptr<logg::LogHandler> systemLog) {
    const std::string logFile = expandEnvironmentStrings(core::paths::serviceLogFile().string());
    if (auto folder = ensureLogPathExists(); !folder) {
        logg::logError("Failed to ensure log path exists (Errno : {:#x}) : {}", folder.error().value(), logFile);
        return;
    }
    // Every start begins a fresh log.
    std::FILE* stream = std::fopen(logFile.c_str(), "we");
    if (!stream) {
        const int error = errno;
        logg::logError("Failed to open log file (Errno : {:#x}) : {}", error, logFile);
        return;
    }
    // Unbuffered, so that the last lines before a crash are on disk.
    if (std::setvbuf(stream, nullptr, _IONBF, 0) != 0) {
        const int error = errno;
        std::fclose(stream);
        logg::logError("Failed to disable log buffering '{}' : {}", logFile, error);
        return;
    }
    fileSink().setStream(stream);
    logg::setLogger(std::make_shared<logg::MultiLogHandler>(
        std::vector<std::shared_ptr<logg::LogHandler>>{std::move(systemLog), logg::unowned(fileSink())}));
}

}  // namespace host::service
