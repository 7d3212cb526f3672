/*
 * Spawns a child with posix_spawnp, optionally drains its standard output through a pipe, then
 * reaps it. The order matters: the parent closes its write end before reading so that end of file
 * can arrive, and closes the read end before waiting. Every return after a successful spawn comes
 * after waitForExit.
 */
#include "host/linux/service/program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/linux/unique_fd.h"

extern char** environ;

namespace host::service {
namespace {

std::error_code lastSystemError() { return std::error_code(errno, std::system_category()); }

// Owns the spawn file actions so that each early return in runProgram releases them. Copying is
// deleted because two owners would destroy the same object twice.
class FileActions {
public:
    FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~FileActions() {
        // Only an object whose init succeeded may be destroyed.
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

core::Result<int> waitForExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        // A signal handler can interrupt the wait while the child still runs, so EINTR means wait
        // again; giving up there would leave the child unreaped.
        if (errno != EINTR) return lastSystemError();
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

core::Result<ProgramOutput> runProgram(const std::vector<std::string>& argv, bool captureOutput) {
    if (argv.empty()) return std::errc::invalid_argument;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The pointers borrow from the caller's strings, which outlive the spawn. The cast only
    // satisfies the char* signature.
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    FileActions actions;
    if (!actions.ok()) return std::errc::not_enough_memory;
    core::UniqueFd readEnd;
    core::UniqueFd writeEnd;
    if (captureOutput) {
        int fds[2];
        // Close-on-exec keeps both original descriptors out of the child, which would otherwise
        // hold extra ends of its own pipe.
        if (::pipe2(fds, O_CLOEXEC) != 0) return lastSystemError();
        readEnd = core::UniqueFd(fds[0]);
        writeEnd = core::UniqueFd(fds[1]);
        // dup2 clears close-on-exec on the child's standard output only.
        if (const int rc = ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO); rc != 0) {
            return std::error_code(rc, std::system_category());
        }
    }

    pid_t pid = 0;
    // The spawn functions return the error number instead of setting errno, hence rc here and not
    // lastSystemError.
    if (const int rc = ::posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ); rc != 0) {
        return std::error_code(rc, std::system_category());
    }
    // Our copy of the write end would keep the pipe open after the child ends.
    writeEnd.reset();

    ProgramOutput result;
    std::error_code readError;
    if (captureOutput) {
        char buffer[512];
        for (;;) {
            const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
            if (n > 0) {
                result.output.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0) {
                break;
            } else if (errno != EINTR) {
                readError = lastSystemError();
                break;
            }
        }
    }
    // A child still writing into a pipe nobody reads would never exit.
    readEnd.reset();
    // Reap the child even when reading failed, so that no zombie is left.
    auto status = waitForExit(pid);
    // A read error takes precedence over a wait error, and the partial output is dropped with it.
    if (readError) return readError;
    if (!status) return status.error();
    result.exitStatus = *status;
    return result;
}

}  // namespace host::service
