/*
 * Maps a domain and a plain file name to a file in one of the service's folders, and opens,
 * removes or renames it there. Operations that change something first ask isReadOnly, then path
 * checks the name and joins it to the folder, and last comes the file system call. The provider
 * keeps no state of its own; the folders are looked up through core::paths at each call.
 */
#include "host/service/file_provider/file_provider.h"

#include <system_error>

#include "core/paths.h"
#include "file_io/folder_file.h"
#include "logg/log.h"

namespace host::service {
namespace {

std::error_code readOnly() { return std::make_error_code(std::errc::read_only_file_system); }
std::error_code invalid() { return std::make_error_code(std::errc::invalid_argument); }
bool isMissing(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

}  // namespace

bool ServiceFileProvider::isPlainFileName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The length 3 is given explicitly because the set ends in a NUL that a plain C string would
    // drop. The backslash is refused on every platform, so "a\b.log" is no valid name even where
    // it would be one component.
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

core::Result<std::filesystem::path> ServiceFileProvider::folder(FileDomain domain) const {
    switch (domain) {
    case FileDomain::Firmware: return core::paths::stateDir() / "firmware";
    case FileDomain::Logs: return core::paths::logsDir();
    }
    // Reached for a number outside the enumeration, which a cast can produce.
    return invalid();
}

core::Result<std::filesystem::path> ServiceFileProvider::path(FileDomain domain, std::string_view fileName) const {
    if (!isPlainFileName(fileName)) {
        return logg::logAndReturnErrorFmt(LOGG_HERE, invalid(), "Invalid file name : '{}'", fileName);
    }
    auto dir = folder(domain);
    if (!dir) return dir.error();
    return *dir / std::filesystem::path(std::string(fileName));
}

bool ServiceFileProvider::isReadOnly(FileDomain domain) const {
    switch (domain) {
    case FileDomain::Firmware: return true;
    case FileDomain::Logs: return false;
    }
    // An unknown domain counts as read-only, so changes to it are refused before a path is even
    // built.
    logg::internalErrorFmt(LOGG_HERE, "Unexpected value for Domain: {:d}. Assuming read-only.",
                           static_cast<std::uint32_t>(domain));
    return true;
}

core::Result<file_io::File> ServiceFileProvider::open(std::string_view fileName, FileDomain domain,
                                                      file_io::Access access, file_io::Disposition disposition,
                                                      bool quiet) const {
    if (access != file_io::Access::Read && isReadOnly(domain)) {
        return logg::logAndReturnError(LOGG_HERE, readOnly(), "Specified domain is readonly");
    }
    auto target = path(domain, fileName);
    if (!target) return logg::logAndReturnError(LOGG_HERE, target.error(), "Failed to obtain OS path for open");

    // The folders belong to the service: a link placed in them, even between a
    // check and the open, must not send a write elsewhere, so the open itself
    // follows none.
    const bool create = disposition != file_io::Disposition::OpenExisting;
    // Missing folders are made for each disposition except OpenExisting: appending to a first log
    // creates the logs folder, while opening a file that must already exist leaves the disk as it
    // was.
    auto file = file_io::openInFolder(target->parent_path(), fileName, access, disposition, create);
    if (!file && !quiet)
        return logg::logAndReturnErrorFmt(LOGG_HERE, file.error(), "Failed to open log : {}", target->string());
    return file;
}

core::Result<bool> ServiceFileProvider::remove(std::string_view fileName, FileDomain domain) const {
    if (isReadOnly(domain)) return logg::logAndReturnError(LOGG_HERE, readOnly(), "Specified domain is readonly");
    auto target = path(domain, fileName);
    if (!target) return logg::logAndReturnError(LOGG_HERE, target.error(), "Failed to obtain OS path for remove");
    std::error_code ec;
    if (std::filesystem::remove(*target, ec)) return true;
    // std::filesystem::remove reports a missing file as false with no error set, so the error the
    // callers expect is supplied here.
    if (!ec) return std::make_error_code(std::errc::no_such_file_or_directory);
    if (isMissing(ec)) return ec;
    return logg::logAndReturnError(LOGG_HERE, ec, "Failed to remove file");
}

core::Result<> ServiceFileProvider::rename(std::string_view oldName, std::string_view newName,
                                           FileDomain domain, bool quiet) const {
    if (isReadOnly(domain)) return logg::logAndReturnError(LOGG_HERE, readOnly(), "Specified domain is readonly");
    auto from = path(domain, oldName);
    if (!from) return logg::logAndReturnError(LOGG_HERE, from.error(), "Failed to obtain OS path for rename");
    auto to = path(domain, newName);
    if (!to) return logg::logAndReturnError(LOGG_HERE, to.error(), "Failed to obtain OS path for rename");
    std::error_code ec;
    // On POSIX an existing target is replaced, so a caller can rename over an older file without
    // removing it first.
    std::filesystem::rename(*from, *to, ec);
    if (!ec) return {};
    if (isMissing(ec) || quiet) return ec;
    return logg::logAndReturnError(LOGG_HERE, ec, "Failed to rename file");
}

}  // namespace host::service
