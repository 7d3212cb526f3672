#include "host/service/file_provider/linux/folder_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/linux/unique_fd.h"

namespace host::service {
namespace {

using file_io::Access;
using file_io::Disposition;

std::error_code lastError() { return {errno, std::generic_category()}; }

struct OpenMode {
    int flags;
    const char* stream;
};

// The open flags and the stream mode that file_io::open uses for the pair.
core::Result<OpenMode> modeFor(Access access, Disposition disposition) {
    if (access == Access::Read) {
        if (disposition != Disposition::OpenExisting) return std::errc::invalid_argument;
        return OpenMode{O_RDONLY, "rb"};
    }
    const bool both = access == Access::ReadWrite;
    switch (disposition) {
    case Disposition::OpenExisting: return OpenMode{O_RDWR, "r+b"};
    case Disposition::CreateNew: return OpenMode{(both ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL, both ? "w+b" : "wb"};
    case Disposition::CreateAlways: return OpenMode{(both ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC, both ? "w+b" : "wb"};
    case Disposition::Append: return OpenMode{(both ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND, both ? "a+b" : "ab"};
    }
    return std::errc::invalid_argument;
}

// The folder, walked one component at a time from the root (or the working
// folder for a relative path) with no link followed.
core::Result<core::UniqueFd> openFolder(const std::filesystem::path& folder, bool create) {
    constexpr int kFlags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_RDONLY;
    core::UniqueFd current(::open(folder.is_absolute() ? "/" : ".", kFlags));
    if (!current) return lastError();
    for (const auto& part : folder.relative_path()) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        core::UniqueFd next(::openat(current.get(), name.c_str(), kFlags));
        if (!next && errno == ENOENT && create) {
            if (::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return lastError();
            next.reset(::openat(current.get(), name.c_str(), kFlags));
        }
        if (!next) return lastError();
        current = std::move(next);
    }
    return current;
}

}  // namespace

core::Result<file_io::File> openInFolder(const std::filesystem::path& folder, std::string_view fileName,
                                         Access access, Disposition disposition, bool createFolder) {
    auto mode = modeFor(access, disposition);
    if (!mode) return mode.error();
    auto dir = openFolder(folder, createFolder);
    if (!dir) return dir.error();
    const std::string name(fileName);
    // Non-blocking, so that a FIFO put in the file's place cannot hold the open.
    core::UniqueFd fd(::openat(dir->get(), name.c_str(), mode->flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
    if (!fd) return lastError();
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return lastError();
    if (!S_ISREG(info.st_mode)) return std::errc::invalid_argument;
    if (::fcntl(fd.get(), F_SETFL, mode->flags & O_APPEND) != 0) return lastError();
    std::FILE* stream = ::fdopen(fd.get(), mode->stream);
    if (!stream) return lastError();
    // The stream owns the descriptor from here on.
    (void)fd.release();
    return file_io::File(stream);
}

}  // namespace host::service
