#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/linux/unique_fd.h"
#include "core/result.h"
#include "file_io/folder_file.h"

// The descriptors beneath folder_file.h, for the Linux code that writes and
// syncs a file itself. Errors are the C error numbers; nothing is logged.
namespace file_io {

// The folder, walked one component at a time from the root (or the working
// folder for a relative path) with no link followed; with create, the missing
// folders are made (mode 0755) on the way.
[[nodiscard]] core::Result<core::UniqueFd> openFolder(const std::filesystem::path& folder, bool create);

// setAsideUnlessRegular within an open folder.
[[nodiscard]] core::Result<std::optional<SetAside>> setAsideAt(int folder, std::string_view fileName);

// Opens fileName within the folder with flags (O_NOFOLLOW, O_NONBLOCK and
// O_CLOEXEC added), as a regular file alone: a link is ELOOP, anything else
// std::errc::invalid_argument, and a FIFO is never waited on. The descriptor
// is then blocking.
[[nodiscard]] core::Result<core::UniqueFd> openRegularAt(int folder, std::string_view fileName, int flags,
                                                         mode_t mode = 0644);

}  // namespace file_io
