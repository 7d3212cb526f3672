#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"
#include "file_io/file.h"

namespace host::service {

// Opens the plain file name inside folder without following a symbolic link,
// neither the file itself nor any folder on the way to it, so that a link put
// in place between a check and the open cannot send the open elsewhere. Only
// regular files are opened. With createFolder the missing folders are made
// (mode 0755) on the way. Errors are the C error numbers of the failed calls;
// nothing is logged.
core::Result<file_io::File> openInFolder(const std::filesystem::path& folder, std::string_view fileName,
                                         file_io::Access access, file_io::Disposition disposition, bool createFolder);

}  // namespace host::service
