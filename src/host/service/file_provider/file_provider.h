#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/result.h"
#include "file_io/file.h"

namespace host::service {

enum class FileDomain : std::uint32_t { Firmware = 0, Logs = 1 };

// Turns a file name into a file of the service's data folders: the firmware
// folder ("firmware" in the state folder, read-only through the provider) and
// the logs folder. File names are one plain path component; anything that could
// leave the folder is refused.
class ServiceFileProvider {
public:
    core::Result<std::filesystem::path> folder(FileDomain domain) const;
    core::Result<std::filesystem::path> path(FileDomain domain, std::string_view fileName) const;
    bool isReadOnly(FileDomain domain) const;

    // Failures are logged unless quiet is set: a caller that tries again
    // at every record logs its failure once itself.
    core::Result<file_io::File> open(std::string_view fileName, FileDomain domain, file_io::Access access,
                                     file_io::Disposition disposition, bool quiet = false) const;
    // True when a file was deleted. A missing file is the error
    // no_such_file_or_directory, returned without a log line.
    core::Result<bool> remove(std::string_view fileName, FileDomain domain) const;
    core::Result<> rename(std::string_view oldName, std::string_view newName, FileDomain domain,
                          bool quiet = false) const;

    // One plain component: not empty, no separator, no NUL, not "." or "..".
    static bool isPlainFileName(std::string_view fileName);
};

}  // namespace host::service
