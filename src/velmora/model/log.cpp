/*
 * Formats each message as one UTC line and flushes it at once, to the log file or, when that did
 * not open, to standard output.
 */
#include "velmora/model/log.h"

#include <cerrno>
#include <cstring>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace velmora::model {

Log::Log(std::filesystem::path file) : file_(std::move(file)), handle_(std::fopen(file_.c_str(), "w")) {
    if (!handle_) {
        std::printf("Cannot open the console log %s: %s\n", file_.c_str(), std::strerror(errno));
        std::fflush(stdout);
    }
}

std::string Log::formatLine(std::chrono::system_clock::time_point when, Loglevel level, std::string_view message) {
    using namespace std::chrono;
    // Indexed by the level, so the order has to match Loglevel: LogDebug is 2 and gives D.
    static constexpr const char* letters[] = {"E", "W", "D", "I"};
    auto micros = duration_cast<microseconds>(when.time_since_epoch()).count() % 1'000'000;
    // Before 1970 the remainder is negative: -1 becomes 999999, which fits the seconds that floor
    // rounds down.
    if (micros < 0) micros += 1'000'000;
    auto tm = fmt::gmtime(system_clock::to_time_t(floor<std::chrono::seconds>(when)));
    // 123000 prints as 123, 123456 in full.
    std::string fraction = micros % 1000 == 0 ? fmt::format("{:03d}", micros / 1000) : fmt::format("{:06d}", micros);
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{}Z | {} | {}\n", tm, fraction, letters[static_cast<int>(level)],
                       message);
}

void Log::log(Loglevel level, std::string_view message) {
    auto line = formatLine(std::chrono::system_clock::now(), level, message);
    std::FILE* out = handle_ ? handle_.get() : stdout;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

}  // namespace velmora::model
