#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "file_io/file.h"
#include "hmd/sensors/recording/sensor_data_processor.h"
#include "host/service/file_provider/file_provider.h"

namespace host::service {

// Files above this size after an entry are rotated.
inline constexpr std::uint64_t kDeviceLogRotateSize = 51200;
// Index 0 is the current file, up to 4 the older ones.
inline constexpr std::uint64_t kDeviceLogFiles = 5;

// "drovel_{serial}_{index}.log", the serial reduced to letters, digits, '-'
// and '_' so that the name stays one file of the logs folder.
std::string logFileName(std::string_view serial, std::uint64_t index);

// The start of every line: local time with milliseconds when they are not 0,
// the UTC offset and the level's letter, e.g.
// "2024-05-01T13:45:07.123+0200 | W | ".
std::string logLinePrefix(std::chrono::system_clock::time_point now, std::uint32_t level);

// Writes the text-log records of one pair of glasses into their device log:
// time-stamped lines in "drovel_{serial}_0.log", rotated over five files at
// kDeviceLogRotateSize. Records come on the glasses' bulk-read thread and
// banners from the module's worker; one entry at a time.
class TextLogProcessor final : public hmd::sensors::recording::SensorDataProcessor {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Opens (appending) the index-0 file and writes the file-opened banner.
    static core::Result<std::shared_ptr<TextLogProcessor>> create(std::shared_ptr<ServiceFileProvider> provider,
                                                                 std::string serial, bool enhancedLogging,
                                                                 Clock clock = {});

    core::Result<> onTextLogRecord(const hmd::sensors::recording::schema::TextLogRecord* record) override;

    // One entry: its lines, then the rotation when the file has grown past the size.
    core::Result<> writeEntry(std::string_view text, std::uint32_t level);
    // The log-stream banner, " Enabled" or "Disabled".
    core::Result<> writeLogStreamBanner(bool enabled);

    TextLogProcessor(std::shared_ptr<ServiceFileProvider> provider, std::string serial, Clock clock);

private:
    core::Result<> writeLine(std::string_view text, std::uint32_t level);
    core::Result<> rotateLogs();
    // The renames from index `from` down, then the new index-0 file. A rename
    // that fails stops the walk, so no file replaces one that could not move.
    core::Result<> continueRotation(std::uint64_t from, bool report);
    core::Result<> resumeRotation();
    core::Result<> openCurrentLog(file_io::Disposition disposition, bool report);
    // Moves a link, FIFO, folder or other entry that is not a regular file
    // away from the index-0 name, so that the device log can be written.
    void setAsideForeignEntry(const std::string& name);

    const std::shared_ptr<ServiceFileProvider> provider_;
    const std::string serial_;
    const Clock clock_;
    std::mutex mutex_;
    file_io::File current_;
    // A rotation that could not finish, taken up again at every entry without
    // further log lines: the index whose rename is next, or none when only the
    // new index-0 file is missing. Nothing is removed again.
    struct PendingRotation {
        std::optional<std::uint64_t> nextRename;
    };
    std::optional<PendingRotation> pending_;
};

}  // namespace host::service
