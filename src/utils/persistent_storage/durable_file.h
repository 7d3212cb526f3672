#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "core/result.h"

// Whole-file reads and replacements of the settings file; the OS side lives in
// linux/. Failures are system errors with errno, logged where they arise.
namespace utils::persistent_storage {

// Both open the files as the service's own: no link is followed (neither at
// the file nor on the way to it), no open waits on a FIFO, only a regular file
// is read or written, and anything else at the file's name or its temporary's
// is first moved aside (to name.aside-N) with a warning.

// The file's bytes. An absent file is std::errc::no_such_file_or_directory,
// not logged: it is the first start.
[[nodiscard]] core::Result<std::vector<std::uint8_t>> readWholeFile(const std::filesystem::path& file);

// Makes file hold exactly bytes, so that a crash at any moment leaves either
// the old file or the new one: the bytes go to file + ".tmp", created anew,
// which is synced, renamed over file, and the folder synced so that the rename
// itself lasts.
[[nodiscard]] core::Result<> replaceFile(const std::filesystem::path& file, std::span<const std::uint8_t> bytes);

}  // namespace utils::persistent_storage
