#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "file_io/file.h"

// The service's own files in its folders. Each is opened without following a
// symbolic link, neither the file's nor any folder's on the way to it, so that
// a link put in place between a check and the open cannot send the open
// elsewhere; without waiting on a FIFO; and only as a regular file. Errors are
// the C error numbers of the failed calls (std::errc::invalid_argument for an
// entry that is no regular file); nothing is logged.
namespace file_io {

// What stood at a name where a regular file belongs, and the name it was
// moved to within the same folder.
struct SetAside {
    std::string kind;  // "link", "FIFO", "folder" or "special file"
    std::string name;
};

// Renames anything but a regular file at fileName in folder to
// fileName + ".aside-N", with the first N from 1 to 100 that no entry has;
// none when a regular file or nothing stands there. The caller warns: once
// moved, the entry no longer stands in the way.
[[nodiscard]] core::Result<std::optional<SetAside>> setAsideUnlessRegular(const std::filesystem::path& folder,
                                                                          std::string_view fileName);
// The caller's one warning about it: "A FIFO stood at the <what> <name>; set
// aside as <name>.aside-1".
std::string setAsideWarning(const SetAside& aside, std::string_view what, std::string_view fileName);

// Opens the plain file name inside folder as file_io::open would, as a stream.
// With createFolder the missing folders are made (mode 0755) on the way.
[[nodiscard]] core::Result<File> openInFolder(const std::filesystem::path& folder, std::string_view fileName,
                                              Access access, Disposition disposition, bool createFolder);

}  // namespace file_io
