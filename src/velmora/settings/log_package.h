#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/model/log.h"

// The log package: one zip file that gathers the application's, the tray
// notifier's, the service's and the installer's log files, for a support case.
namespace velmora::settings {

// One entry of the package: its name in the zip and the file it is read from.
struct Pair {
    std::string name;
    std::filesystem::path file;
    // A file that need not exist: its absence is not reported.
    bool optional = false;
    friend bool operator==(const Pair&, const Pair&) = default;
};

// Where the package's files are found.
struct LogSources {
    // The application's log folder, which the tray notifier shares.
    std::filesystem::path appFolder;
    // The service's log folder, with the glasses' log files.
    std::filesystem::path serviceLogs;
    // The installation's own logs.
    std::filesystem::path installLogs;
    // The console log the application writes now.
    std::filesystem::path consoleLog;
    // The application's standard output and error go to vlm_stdout.log and
    // vlm_stderr.log in appFolder (the host does so on Windows). Where they are
    // not redirected (Linux) those files never exist and the package has no
    // such entries.
    bool outputRedirected = true;
    // A tray notifier runs beside the application and writes its log into
    // appFolder (Windows). Where none is installed, its log is taken when a
    // notifier wrote one, and its absence is no warning.
    bool trayNotifier = true;
};

using LogLine = std::function<void(model::Loglevel level, std::string_view message)>;

// The installation's logs: "InstallLogs" two folders above the executable's.
std::filesystem::path installLogsFolder(const std::filesystem::path& executableFolder);

// Appends one pair per entry of folder (not recursive, links not followed);
// a missing folder is reported and adds nothing.
void addAllFilesInPath(const std::filesystem::path& folder, std::vector<Pair>& list, const LogLine& log);

// The package's files in their order: the tray's, the output redirections', the
// service folder's, the installation's, the console log.
std::vector<Pair> logPackageEntries(const LogSources& sources, const LogLine& log);

// "QuorvaneLogs_20240305-090807.zip" for that local time.
std::string suggestedLogFileName(std::chrono::system_clock::time_point now);
// "20240305T090807.123456": the first, empty entry, which dates the package.
std::string timestampEntryName(std::chrono::system_clock::time_point now);

// Writes the package at target (as given: no extension is added): the
// time-stamp entry, stored, then each pair whose file exists, compressed; a
// missing or unreadable file is logged and skipped. Nothing when the package
// was written whole, which is when the user is told it was saved; otherwise
// what failed (logged too), which the user is told instead.
std::optional<std::string> saveLogs(const std::filesystem::path& target, const LogSources& sources, const LogLine& log,
              std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace velmora::settings
