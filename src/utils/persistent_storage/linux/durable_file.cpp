#include "utils/persistent_storage/durable_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "core/linux/unique_fd.h"
#include "file_io/linux/folder_fd.h"
#include "logg/log.h"

namespace utils::persistent_storage {
namespace {

std::error_code lastError() { return {errno, std::system_category()}; }

// A failed close can be the first sign that written data did not reach the
// disk, so the file's last close reports its error.
std::error_code closeReporting(core::UniqueFd& fd) noexcept {
    return ::close(fd.release()) == 0 ? std::error_code{} : lastError();
}

std::error_code writeAll(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastError();
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::error_code fsyncRetrying(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return lastError();
    }
    return {};
}

std::error_code fail(std::error_code ec, const char* what, const std::filesystem::path& path) {
    return logg::logAndReturnErrorFmt(LOGG_HERE, ec, "Failed to {} '{}'", what, path.string());
}

core::Result<core::UniqueFd> openFolderOf(const std::filesystem::path& file) {
    return file_io::openFolder(file.has_parent_path() ? file.parent_path() : std::filesystem::path("."), false);
}

// The settings file and its temporary are the service's own: a link, a FIFO
// or anything else but a regular file at their names is moved out of the way
// with a warning, so that nothing is read or written through it and no open
// waits on it.
void setAside(int folder, const std::string& name) {
    const auto aside = file_io::setAsideAt(folder, name);
    if (!aside) {
        (void)logg::logAndReturnErrorFmt(LOGG_HERE, aside.error(), "Failed to set aside what stood at '{}'", name);
    } else if (*aside) {
        logg::logWarning("{}", file_io::setAsideWarning(**aside, "settings file name", name));
    }
}

}  // namespace

core::Result<std::vector<std::uint8_t>> readWholeFile(const std::filesystem::path& file) {
    auto folder = openFolderOf(file);
    if (!folder) {
        if (folder.error() == std::errc::no_such_file_or_directory) return folder.error();
        return fail(folder.error(), "open", file.parent_path());
    }
    setAside(folder->get(), file.filename().string());
    auto fd = file_io::openRegularAt(folder->get(), file.filename().string(), O_RDONLY);
    if (!fd) {
        if (fd.error() == std::errc::no_such_file_or_directory) return fd.error();
        return fail(fd.error(), "open", file);
    }
    std::vector<std::uint8_t> bytes;
    std::size_t used = 0;
    for (;;) {
        if (bytes.size() - used < 4096) bytes.resize(bytes.size() + 16384);
        const ssize_t n = ::read(fd->get(), bytes.data() + used, bytes.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(lastError(), "read", file);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    bytes.resize(used);
    return bytes;
}

core::Result<> replaceFile(const std::filesystem::path& file, std::span<const std::uint8_t> bytes) {
    const std::string name = file.filename().string();
    const std::string temporary = name + ".tmp";
    auto folder = openFolderOf(file);
    if (!folder) return fail(folder.error(), "open", file.parent_path());
    const int dir = folder->get();
    // A file left by a writeback that did not finish goes: created anew below,
    // with O_EXCL, a link or FIFO put in its place meanwhile is never followed.
    setAside(dir, temporary);
    if (::unlinkat(dir, temporary.c_str(), 0) != 0 && errno != ENOENT) return fail(lastError(), "remove", temporary);
    auto out = file_io::openRegularAt(dir, temporary, O_WRONLY | O_CREAT | O_EXCL);
    if (!out) return fail(out.error(), "create", temporary);
    std::error_code ec = writeAll(out->get(), bytes);
    if (!ec) ec = fsyncRetrying(out->get());
    if (const std::error_code closed = closeReporting(*out); !ec) ec = closed;
    if (ec) {
        ::unlinkat(dir, temporary.c_str(), 0);
        return fail(ec, "write", temporary);
    }
    // The rename replaces a link itself, never its target; anything else
    // would make it fail.
    setAside(dir, name);
    if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
        ec = lastError();
        ::unlinkat(dir, temporary.c_str(), 0);
        return fail(ec, "replace", file);
    }
    // Without this the rename may not survive a power cut, and an old file
    // would come back.
    if (ec = fsyncRetrying(dir); ec) return fail(ec, "sync", file.parent_path());
    return {};
}

}  // namespace utils::persistent_storage
