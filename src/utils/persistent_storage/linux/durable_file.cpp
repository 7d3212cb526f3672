#include "utils/persistent_storage/durable_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "core/linux/unique_fd.h"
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

}  // namespace

core::Result<std::vector<std::uint8_t>> readWholeFile(const std::filesystem::path& file) {
    core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) return std::errc::no_such_file_or_directory;
        return fail(lastError(), "open", file);
    }
    std::vector<std::uint8_t> bytes;
    std::size_t used = 0;
    for (;;) {
        if (bytes.size() - used < 4096) bytes.resize(bytes.size() + 16384);
        const ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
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
    std::filesystem::path temporary = file;
    temporary += ".tmp";
    core::UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out.valid()) return fail(lastError(), "create", temporary);
    std::error_code ec = writeAll(out.get(), bytes);
    if (!ec) ec = fsyncRetrying(out.get());
    if (const std::error_code closed = closeReporting(out); !ec) ec = closed;
    if (ec) {
        ::unlink(temporary.c_str());
        return fail(ec, "write", temporary);
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        ec = lastError();
        ::unlink(temporary.c_str());
        return fail(ec, "replace", file);
    }
    // Without this the rename may not survive a power cut, and an old file
    // would come back.
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    core::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return fail(lastError(), "open", folder);
    if (ec = fsyncRetrying(dir.get()); ec) return fail(ec, "sync", folder);
    return {};
}

}  // namespace utils::persistent_storage
