/*
 * Points standard output and standard error at files by replacing their descriptors, so that
 * output written past the C streams is caught as well.
 */
#include "velmora/host/redirect_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/linux/unique_fd.h"
#include "logg/log.h"

namespace velmora::host {
namespace {

core::Result<void> redirect(const std::string& file, int target, std::FILE* stream) {
    core::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd) {
        return logg::logAndReturnErrorFmt(LOGG_HERE, std::error_code(errno, std::system_category()),
                                          "Cannot open {} for output", file);
    }
    // Sends text still buffered to the old target; after dup2 it would land in the file.
    std::fflush(stream);
    // The duplicate does not inherit O_CLOEXEC, so child processes keep the redirected stream,
    // while fd itself closes on return.
    if (::dup2(fd.get(), target) < 0) {
        return logg::logAndReturnErrorFmt(LOGG_HERE, std::error_code(errno, std::system_category()),
                                          "Cannot redirect into {}", file);
    }
    return {};
}

}  // namespace

core::Result<void> redirectOutput(const std::string& stdoutFile, const std::string& stderrFile) {
    if (auto r = redirect(stdoutFile, STDOUT_FILENO, stdout); !r) return r;
    return redirect(stderrFile, STDERR_FILENO, stderr);
}

}  // namespace velmora::host
