/*
 * Gathers log files from several folders into one zip archive. saveLogs() lists the candidates
 * with logPackageEntries(), then writes a time stamp entry and each regular file through ZipWriter
 * and closes it. Trouble with a single file is logged and the rest goes on, while failing to
 * create, stamp or close the archive fails the package. Names and entry dates use local time.
 */
#include "velmora/settings/log_package.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <minizip/zip.h>

namespace velmora::settings {
namespace {

using model::Loglevel;

// to_time_t works in whole seconds, so finer digits have to come from the time point itself, as in
// timestampEntryName().
std::tm localTime(std::chrono::system_clock::time_point when) {
    return fmt::localtime(std::chrono::system_clock::to_time_t(when));
}

// ZIP_ERRNO leaves the cause in errno, so call this right after the failing zip call, before
// anything else can overwrite it.
std::string zipErrorText(int code) {
    switch (code) {
    case ZIP_ERRNO: return std::strerror(errno);
    case ZIP_PARAMERROR: return "invalid zip parameter";
    case ZIP_BADZIPFILE: return "bad zip file";
    case ZIP_INTERNALERROR: return "zip internal error";
    default: return fmt::format("zip error {}", code);
    }
}

zip_fileinfo entryInfo(std::chrono::system_clock::time_point when) {
    std::tm tm = localTime(when);
    // Zeroing leaves dosDate at 0, which makes minizip take the date from tmz_date.
    zip_fileinfo info{};
    info.tmz_date.tm_sec = static_cast<uInt>(tm.tm_sec);
    info.tmz_date.tm_min = static_cast<uInt>(tm.tm_min);
    info.tmz_date.tm_hour = static_cast<uInt>(tm.tm_hour);
    info.tmz_date.tm_mday = static_cast<uInt>(tm.tm_mday);
    info.tmz_date.tm_mon = static_cast<uInt>(tm.tm_mon);
    // std::tm counts years from 1900 and minizip takes the full year, so 100 becomes 2000. Months
    // count from 0 in both.
    info.tmz_date.tm_year = static_cast<uInt>(tm.tm_year + 1900);
    return info;
}

// unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose.
struct CloseFile {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// The zip being written; closing it writes its central directory, so the
// outcome of the close is the outcome of the package.
class ZipWriter {
public:
    // Creation mode replaces a file already at target. On failure the handle is null, so check
    // isOpen() before using the other methods.
    explicit ZipWriter(const std::filesystem::path& target) : zip_(zipOpen64(target.c_str(), APPEND_STATUS_CREATE)) {}
    // Covers the paths that never reach close(); the result is dropped because a destructor cannot
    // report it.
    ~ZipWriter() {
        if (zip_) (void)zipClose(zip_, nullptr);
    }
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    bool isOpen() const { return zip_ != nullptr; }

    // Method 0 and level 0 store without compression. No data is written, so the entry carries
    // just its name and date.
    int addEmptyStored(const std::string& name, std::chrono::system_clock::time_point when) {
        zip_fileinfo info = entryInfo(when);
        int r = zipOpenNewFileInZip64(zip_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0);
        if (r != ZIP_OK) return r;
        return zipCloseFileInZip(zip_);
    }

    // Reads the file in pieces into a compressed entry; the error's text, or
    // empty on success.
    std::string addFile(const std::string& name, const std::filesystem::path& file) {
        // Opened before the entry is created, so an unreadable file leaves nothing in the archive.
        std::unique_ptr<std::FILE, CloseFile> in(std::fopen(file.c_str(), "rb"));
        if (!in) return fmt::format("Cannot read {} : {}", file.string(), std::strerror(errno));
        std::error_code ec;
        auto modified = std::filesystem::last_write_time(file, ec);
        // An unreadable modification time dates the entry now instead of failing it. The cast is
        // explicit because the file clock may be finer than the system clock.
        auto when = ec ? std::chrono::system_clock::now()
                       : std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                                 std::chrono::file_clock::to_sys(modified));
        zip_fileinfo info = entryInfo(when);
        // zip64 extensions only where a file needs them: the service's log files
        // are small, but nothing bounds the others.
        int r = zipOpenNewFileInZip64(zip_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                      Z_DEFAULT_COMPRESSION, 1);
        if (r != ZIP_OK) return fmt::format("Cannot add {} : {}", name, zipErrorText(r));
        std::string error;
        char buffer[64 * 1024];
        for (;;) {
            std::size_t n = std::fread(buffer, 1, sizeof buffer, in.get());
            if (n > 0) {
                r = zipWriteInFileInZip(zip_, buffer, static_cast<unsigned>(n));
                if (r != ZIP_OK) {
                    error = fmt::format("Cannot add {} : {}", name, zipErrorText(r));
                    break;
                }
            }
            // A short read is either the end or an error, and ferror tells which. A file of
            // exactly 65536 bytes fills the first read and ends on a second one of 0 bytes, which
            // writes nothing.
            if (n < sizeof buffer) {
                if (std::ferror(in.get())) error = fmt::format("Cannot read {} : {}", file.string(), std::strerror(errno));
                break;
            }
        }
        // Also closed after a failed read, so what was copied stays as a shorter entry. The first
        // error is kept, being nearest the cause.
        r = zipCloseFileInZip(zip_);
        if (error.empty() && r != ZIP_OK) error = fmt::format("Cannot add {} : {}", name, zipErrorText(r));
        return error;
    }

    int close() {
        int r = zipClose(zip_, nullptr);
        // zipClose frees the handle even when it fails, so clearing it keeps the destructor from
        // closing twice.
        zip_ = nullptr;
        return r;
    }

private:
    zipFile zip_;
};

}  // namespace

// Two levels up, then down: /opt/app/bin gives /opt/InstallLogs. A trailing slash counts as a
// level.
std::filesystem::path installLogsFolder(const std::filesystem::path& executableFolder) {
    return executableFolder.parent_path().parent_path() / "InstallLogs";
}

void addAllFilesInPath(const std::filesystem::path& folder, std::vector<Pair>& list, const LogLine& log) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        log(Loglevel::LogWarn,
            "Path doesn't exist for saving to log : Directory: '" + folder.string() + "'");
        return;
    }
    std::filesystem::directory_iterator it(folder, ec), end;
    // Subfolders are listed but not entered. An error ends the loop without throwing, and entries
    // found so far stay in the list.
    for (; !ec && it != end; it.increment(ec)) list.push_back({it->path().filename().string(), it->path()});
    if (ec) log(Loglevel::LogError, fmt::format("Cannot list {} : {}", folder.string(), ec.message()));
}

std::vector<Pair> logPackageEntries(const LogSources& sources, const LogLine& log) {
    // Without a tray notifier its log may well be absent, so it is marked optional and no warning
    // is logged.
    std::vector<Pair> list = {{"tray.log", sources.appFolder / "notifications_ui.log", !sources.trayNotifier}};
    if (sources.outputRedirected) {
        list.push_back({"vlm_stdout.log", sources.appFolder / "vlm_stdout.log"});
        list.push_back({"vlm_stderr.log", sources.appFolder / "vlm_stderr.log"});
    }
    addAllFilesInPath(sources.serviceLogs, list, log);
    addAllFilesInPath(sources.installLogs, list, log);
    list.push_back({"vlm_console.log", sources.consoleLog});
    return list;
}

std::string suggestedLogFileName(std::chrono::system_clock::time_point now) {
    return fmt::format("QuorvaneLogs_{:%Y%m%d-%H%M%S}.zip", localTime(now));
}

std::string timestampEntryName(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1'000'000;
    // Before the epoch the remainder is negative: -0.25 s gives -250000, corrected to 750000. This
    // matches floor, which goes down to -1 s.
    if (micros < 0) micros += 1'000'000;
    return fmt::format("{:%Y%m%dT%H%M%S}.{:06d}", localTime(floor<seconds>(now)), micros);
}

std::optional<std::string> saveLogs(const std::filesystem::path& target, const LogSources& sources, const LogLine& log,
                                    std::chrono::system_clock::time_point now) {
    log(Loglevel::LogInfo, "Saving log bundle : " + target.string());
    // Listed before the archive is created, so a new target inside a scanned folder does not pack
    // itself.
    const auto entries = logPackageEntries(sources, log);
    std::optional<std::string> failure;
    {
        // The scope ends the writer before the outcome is logged, which closes the archive on the
        // failure paths too.
        ZipWriter zip(target);
        if (!zip.isOpen()) {
            failure = fmt::format("Cannot create {} : {}", target.string(), std::strerror(errno));
        } else if (int r = zip.addEmptyStored(timestampEntryName(now), now); r != ZIP_OK) {
            failure = "Cannot add the time stamp : " + zipErrorText(r);
        } else {
            for (const auto& pair : entries) {
                std::error_code ec;
                // With the error code overload, a file that cannot be examined counts as missing
                // and does not throw.
                if (!std::filesystem::is_regular_file(pair.file, ec)) {
                    if (!pair.optional) log(Loglevel::LogWarn, "Log file missing : " + pair.file.string());
                    continue;
                }
                if (auto error = zip.addFile(pair.name, pair.file); !error.empty()) log(Loglevel::LogError, error);
            }
            // A package whose directory could not be written is no package.
            if (int r = zip.close(); r != ZIP_OK)
                failure = fmt::format("Cannot finish {} : {}", target.string(), zipErrorText(r));
        }
    }
    if (failure) log(Loglevel::LogError, *failure);
    // Written after a failure too, so it marks the end of the attempt; the returned text tells the
    // outcome.
    log(Loglevel::LogInfo, "Finished saving log bundle");
    return failure;
}

}  // namespace velmora::settings
