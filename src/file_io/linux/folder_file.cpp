/*
 * Works on single entries of a folder through an open descriptor of that folder, so that a folder
 * renamed or swapped meanwhile cannot change where a call acts. openFolder walks the path and
 * yields the descriptor; setAsideAt and openRegularAt then take one name relative to it, and the
 * two functions that take a path chain these steps. A stream is made last, from a descriptor
 * already checked to be a regular file.
 */
#include "file_io/folder_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "file_io/linux/folder_fd.h"

namespace file_io {
namespace {

// Has to follow the failed call directly, since later calls may change errno. In a return
// statement the value is built before local descriptors are destroyed.
std::error_code lastError() { return {errno, std::generic_category()}; }

// One choice in two forms that must agree, as fdopen rejects a mode the descriptor does not allow.
// fdopen neither creates nor truncates; only the flags do, even for "wb".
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
    // Write-only access gets O_RDWR here too: no C stream mode writes an existing file from its
    // start without truncating it, except "r+b", which also reads.
    case Disposition::OpenExisting: return OpenMode{O_RDWR, "r+b"};
    case Disposition::CreateNew: return OpenMode{(both ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL, both ? "w+b" : "wb"};
    case Disposition::CreateAlways: return OpenMode{(both ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC, both ? "w+b" : "wb"};
    case Disposition::Append: return OpenMode{(both ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND, both ? "a+b" : "ab"};
    }
    return std::errc::invalid_argument;
}

const char* kindOf(mode_t mode) {
    if (S_ISLNK(mode)) return "link";
    if (S_ISDIR(mode)) return "folder";
    if (S_ISFIFO(mode)) return "FIFO";
    return "special file";
}

// Renames without replacing, so that an entry set aside earlier stays as it
// is; where the file system cannot rename so, a name seen free is taken.
int renameNoReplace(int folder, const char* from, const char* to) {
    if (::renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0) return 0;
    // EINVAL is how a file system without support for RENAME_NOREPLACE answers; other errors go
    // back with errno untouched.
    if (errno != EINVAL) return -1;
    struct stat info {};
    if (::fstatat(folder, to, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        // Gives the fallback the same answer as renameat2, so that setAsideAt goes on to the next
        // number either way.
        errno = EEXIST;
        return -1;
    }
    return ::renameat(folder, from, folder, to);
}

}  // namespace

core::Result<core::UniqueFd> openFolder(const std::filesystem::path& folder, bool create) {
    // The folders on the way need only be searchable, as a path's lookup
    // needs: a user's service may live below a folder it cannot list.
    constexpr int kPass = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // The last folder gets a real descriptor, because one opened with O_PATH can be neither listed
    // nor synced.
    constexpr int kLast = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    std::vector<std::string> parts;
    // The root, "." and the empty part after a trailing slash drop out: "/srv/./data/" gives "srv"
    // and "data". A ".." is kept and looked up like a name.
    for (const auto& part : folder.relative_path()) {
        if (std::string name = part.string(); !name.empty() && name != ".") parts.push_back(std::move(name));
    }
    // Without parts, as for "/" or ".", the starting folder is itself the result and so needs
    // kLast.
    core::UniqueFd current(::open(folder.is_absolute() ? "/" : ".", parts.empty() ? kLast : kPass));
    if (!current) return lastError();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const char* name = parts[i].c_str();
        const int flags = i + 1 == parts.size() ? kLast : kPass;
        core::UniqueFd next(::openat(current.get(), name, flags));
        if (!next && errno == ENOENT && create) {
            // EEXIST means that another process made the folder first; the openat below still
            // refuses it if it is a link.
            if (::mkdirat(current.get(), name, 0755) != 0 && errno != EEXIST) return lastError();
            next.reset(::openat(current.get(), name, flags));
        }
        if (!next) return lastError();
        current = std::move(next);
    }
    return current;
}

core::Result<std::optional<SetAside>> setAsideAt(int folder, std::string_view fileName) {
    const std::string name(fileName);
    struct stat info {};
    // Looks at the entry itself, so a link to a regular file counts as a link and is set aside.
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::optional<SetAside>();
        return lastError();
    }
    if (S_ISREG(info.st_mode)) return std::optional<SetAside>();
    for (int n = 1; n <= 100; ++n) {
        std::string aside = fmt::format("{}.aside-{}", name, n);
        if (renameNoReplace(folder, name.c_str(), aside.c_str()) == 0) {
            return std::optional<SetAside>(SetAside{kindOf(info.st_mode), std::move(aside)});
        }
        if (errno == ENOENT) return std::optional<SetAside>();  // gone meanwhile
        if (errno != EEXIST) return lastError();
    }
    return std::errc::file_exists;
}

core::Result<core::UniqueFd> openRegularAt(int folder, std::string_view fileName, int flags, mode_t mode) {
    const std::string name(fileName);
    core::UniqueFd fd(::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
    if (!fd) return lastError();
    struct stat info {};
    // Asks the open descriptor, not the name, so the answer is about the very file that was
    // opened.
    if (::fstat(fd.get(), &info) != 0) return lastError();
    if (!S_ISREG(info.st_mode)) return std::errc::invalid_argument;
    // F_SETFL replaces the status flags as a whole: O_NONBLOCK goes, and O_APPEND must be passed
    // again or appending would be lost.
    if (::fcntl(fd.get(), F_SETFL, flags & O_APPEND) != 0) return lastError();
    return fd;
}

core::Result<std::optional<SetAside>> setAsideUnlessRegular(const std::filesystem::path& folder,
                                                            std::string_view fileName) {
    // A missing folder is an error here, while a missing file within it gives none.
    auto dir = openFolder(folder, false);
    if (!dir) return dir.error();
    return setAsideAt(dir->get(), fileName);
}

std::string setAsideWarning(const SetAside& aside, std::string_view what, std::string_view fileName) {
    return fmt::format("A {} stood at the {} {}; set aside as {}", aside.kind, what, fileName, aside.name);
}

core::Result<File> openInFolder(const std::filesystem::path& folder, std::string_view fileName, Access access,
                                Disposition disposition, bool createFolder) {
    // Comes before the folder is opened, so a refused pair of access and disposition creates no
    // folders.
    auto mode = modeFor(access, disposition);
    if (!mode) return mode.error();
    auto dir = openFolder(folder, createFolder);
    if (!dir) return dir.error();
    auto fd = openRegularAt(dir->get(), fileName, mode->flags);
    if (!fd) return fd.error();
    std::FILE* stream = ::fdopen(fd->get(), mode->stream);
    if (!stream) return lastError();
    // The stream owns the descriptor from here on.
    (void)fd->release();
    return File(stream);
}

}  // namespace file_io
