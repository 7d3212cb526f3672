/*
 * Turns text records into stamped lines in an index-0 file and shifts the older files up by one
 * index when that file grows too large. Entries go through writeEntry, which under mutex_ first
 * takes up an unfinished rotation, then writes, then measures the file and rotates it if needed.
 * current_ and pending_ carry the state between entries, and an engaged pending_ tells the next
 * entry where to go on. The private helpers take no lock themselves, so their callers must hold
 * mutex_. Write and rotation failures are logged, not returned by writeEntry.
 */
#include "host/service/ctl/device_log.h"

#include <fmt/format.h>

#include "file_io/folder_file.h"
#include "host/service/ctl/local_time.h"
#include "logg/log.h"
#include "utils/usb/serial.h"

namespace host::service {
namespace {

namespace schema = hmd::sensors::recording::schema;
constexpr std::uint32_t kInfo = 2;

// The rules match the text they frame: rule(29) is 3 + 29 + 3 = 35 characters, as wide as the
// log-stream line, for which both results of streamState take 8.
std::string rule(std::size_t equals) { return "---" + std::string(equals, '=') + "---"; }

std::string streamState(bool enabled) { return enabled ? " Enabled" : "Disabled"; }

char levelLetter(std::uint32_t level) {
    switch (level) {
    case 1: return 'D';
    case 2: return 'I';
    case 3: return 'W';
    case 4: return 'E';
    default: return '?';
    }
}

bool isMissing(const std::error_code& error) { return error == std::errc::no_such_file_or_directory; }

}  // namespace

std::string logFileName(std::string_view serial, std::uint64_t index) {
    return fmt::format("drovel_{}_{}.log", usb::sanitizeSerial(serial), index);
}

std::string logLinePrefix(std::chrono::system_clock::time_point now, std::uint32_t level) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(now.time_since_epoch()).count();
    // floor rounds towards the past, which keeps the difference below within 0 to 999 even before
    // the epoch: -1 ms gives second -1 and -1 + 1000 = 999.
    const auto seconds = floor<std::chrono::seconds>(now.time_since_epoch()).count();
    const auto millis = ms - seconds * 1000;
    const LocalTime t = localTime(seconds);
    std::string prefix = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute,
                                     t.second);
    if (millis != 0) prefix += fmt::format(".{:03}", millis);
    return prefix + fmt::format("{} | {} | ", t.utcOffset, levelLetter(level));
}

TextLogProcessor::TextLogProcessor(std::shared_ptr<ServiceFileProvider> provider, std::string serial, Clock clock)
    : provider_(std::move(provider)),
      serial_(std::move(serial)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

core::Result<std::shared_ptr<TextLogProcessor>> TextLogProcessor::create(std::shared_ptr<ServiceFileProvider> provider,
                                                                        std::string serial, bool enhancedLogging,
                                                                        Clock clock) {
    if (!provider)
        return logg::logAndReturnError(LOGG_HERE, std::make_error_code(std::errc::invalid_argument),
                                       "Invalid fileProvider");
    auto processor = std::make_shared<TextLogProcessor>(std::move(provider), std::move(serial), std::move(clock));
    {
        // openCurrentLog needs the lock, and the scope must end before the banner: writeEntry
        // locks the same non-recursive mutex and would deadlock.
        std::lock_guard lock(processor->mutex_);
        if (auto opened = processor->openCurrentLog(file_io::Disposition::Append, true); !opened)
            return logg::logAndReturnError(LOGG_HERE, opened, "Failed to create current log");
    }
    (void)processor->writeEntry("\n" + rule(71) + "\n---=== Log file opened [Serial: " + processor->serial_ +
                                    "] [Log stream: " + streamState(enhancedLogging) + "] ===---\n" + rule(71),
                                kInfo);
    // The banner was an ordinary entry, so a file that was already too large may have been rotated
    // by now, leaving index 0 empty.
    return processor;
}

core::Result<> TextLogProcessor::onTextLogRecord(const schema::TextLogRecord* record) {
    if (!record || !record->text()) return {};
    return writeEntry(record->text()->string_view(), record->value());
}

core::Result<> TextLogProcessor::writeLogStreamBanner(bool enabled) {
    return writeEntry("\n" + rule(29) + "\n---=== Log stream : " + streamState(enabled) + " ===---\n" + rule(29),
                      kInfo);
}

core::Result<> TextLogProcessor::writeEntry(std::string_view text, std::uint32_t level) {
    std::lock_guard lock(mutex_);
    if (pending_) {
        if (resumeRotation()) {
            logg::logInfo("Rotated the device log of {} after an earlier failure", serial_);
        } else if (!current_.isOpen()) {
            // Nowhere to write until the folder takes a new file again.
            return {};
        }
    }
    (void)writeLine(text, level);
    // Measured after the write, so the entry that crosses the limit stays whole in the old file.
    // Exactly 51200 bytes do not rotate yet.
    auto size = file_io::size(current_);
    if (!size) {
        logg::logError("Failed to determine current log length: {}", size.error().message());
        logg::logError("Failed to check if log rotation is required: {}", size.error().message());
        return {};
    }
    // A file held back by a rotation that could not finish grows until it can.
    if (*size > kDeviceLogRotateSize && !pending_) {
        if (auto rotated = rotateLogs(); !rotated) logg::logError("Failed to rotate logs: {}", rotated.error().message());
    }
    return {};
}

// Puts the prefix before each piece between newlines and writes the whole entry in one call.
// "a\nb" becomes two lines; "ends\n" becomes two as well, the second a bare prefix, and empty text
// still makes one.
core::Result<> TextLogProcessor::writeLine(std::string_view text, std::uint32_t level) {
    if (!current_.isOpen()) return {};
    const std::string prefix = logLinePrefix(clock_(), level);
    std::string buffer;
    buffer.reserve(text.size() + prefix.size() * 2 + 2);
    for (;;) {
        const auto end = text.find('\n');
        buffer += prefix;
        buffer += text.substr(0, end);
        buffer += '\n';
        // Must come before remove_prefix: npos + 1 wraps to 0, nothing would be removed and the
        // loop would not end.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    // The entry counts as written either way: the stream of records goes on.
    if (auto written = file_io::write(current_, buffer.data(), buffer.size()); !written)
        logg::logError("Failed to write to log: {}", written.error().message());
    if (auto flushed = file_io::flush(current_); !flushed)
        logg::logError("Failed to flush log: {}", flushed.error().message());
    return {};
}

core::Result<> TextLogProcessor::rotateLogs() {
    // Given up before the renames, so that no later entry can land through the old handle in a
    // file that has become index 1.
    current_ = file_io::File();
    if (auto removed = provider_->remove(logFileName(serial_, kDeviceLogFiles - 1), FileDomain::Logs);
        !removed && !isMissing(removed.error())) {
        logg::logError("Failed to remove oldest log: {}", removed.error().message());
    }
    // From the last but one: an oldest file that could not be removed is
    // replaced by the next, or holds the rotation up until it can be, rather
    // than move on to a sixth name that nothing would ever remove.
    return continueRotation(kDeviceLogFiles - 2, true);
}

// Walks downwards so that each name is vacated before the next file needs it: from 3 it renames 3
// to 4, 2 to 3, 1 to 2 and 0 to 1. With report false a retry adds no log lines here.
core::Result<> TextLogProcessor::continueRotation(std::uint64_t from, bool report) {
    current_ = file_io::File();
    for (std::uint64_t i = from + 1; i-- > 0;) {
        auto renamed =
            provider_->rename(logFileName(serial_, i), logFileName(serial_, i + 1), FileDomain::Logs, !report);
        // A gap in the sequence is normal while fewer than five files exist.
        if (renamed || isMissing(renamed.error())) continue;
        if (report) logg::logError("Failed to rename log : {} -> {}", i, i + 1);
        // Indexes above i have already been dealt with. Stuck at 1, the retry does 1 to 2 and 0 to
        // 1; starting at 3 again would push another file over the one at 4.
        pending_ = PendingRotation{i};
        // Index 0 has not moved: it takes the entries until the rotation can go on.
        (void)openCurrentLog(file_io::Disposition::Append, false);
        return renamed.error();
    }
    if (auto opened = openCurrentLog(file_io::Disposition::CreateNew, report); !opened) {
        // An engaged pending_ without an index means that the renames are done; repeating them
        // would shift the older files once more.
        pending_ = PendingRotation{};
        if (report) return logg::logAndReturnError(LOGG_HERE, opened, "Failed to create current log");
        return opened;
    }
    pending_.reset();
    return {};
}

core::Result<> TextLogProcessor::resumeRotation() {
    if (pending_->nextRename) return continueRotation(*pending_->nextRename, false);
    // Only the new file is missing; whatever took its name meanwhile is
    // appended to rather than lost.
    if (auto opened = openCurrentLog(file_io::Disposition::Append, false); !opened) return opened;
    pending_.reset();
    return {};
}

core::Result<> TextLogProcessor::openCurrentLog(file_io::Disposition disposition, bool report) {
    const std::string name = logFileName(serial_, 0);
    // Has to precede the open, since opening a symbolic link would reach its target instead of a
    // file in the logs folder.
    setAsideForeignEntry(name);
    auto file = provider_->open(name, FileDomain::Logs, file_io::Access::Write, disposition, !report);
    if (!file) {
        if (report) return logg::logAndReturnErrorFmt(LOGG_HERE, file, "Failed to create current log : {}", name);
        return file.error();
    }
    current_ = std::move(*file);
    return {};
}

void TextLogProcessor::setAsideForeignEntry(const std::string& name) {
    const auto folder = provider_->folder(FileDomain::Logs);
    if (!folder) return;
    const auto aside = file_io::setAsideUnlessRegular(*folder, name);
    if (!aside) {
        // A missing folder is made by the open that follows.
        if (aside.error() != std::errc::no_such_file_or_directory)
            logg::logError("Failed to set aside what stood at the device log name {}: {}", name, aside.error().message());
        return;
    }
    if (*aside) logg::logWarning("{}", file_io::setAsideWarning(**aside, "device log name", name));
}

}  // namespace host::service
