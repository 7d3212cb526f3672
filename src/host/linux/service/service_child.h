#pragma once

// Test equipment: the service executable as a child process, and a stand-in
// for systemd's notification socket. Shared by the tests and the load benchmark.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/linux/unique_fd.h"

extern char** environ;

namespace host::service::test {

// What the child runs under, set between fork and exec.
struct ChildLimits {
    std::optional<rlim_t> openFiles;  // RLIMIT_NOFILE, soft and hard
    std::optional<rlim_t> tasks;      // RLIMIT_NPROC, soft and hard: the user's threads
    std::optional<uid_t> user;        // the user (and group of the same number) to run as
};

class ServiceChild {
public:
    ServiceChild() = default;
    ~ServiceChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ServiceChild(const ServiceChild&) = delete;
    ServiceChild& operator=(const ServiceChild&) = delete;

    // Starts the executable with this process's environment changed by
    // `changes` (an empty value removes the variable), its output into files.
    // Returns the posix_spawn error, 0 on success.
    int spawn(const std::string& executable, std::vector<std::string> args,
              const std::map<std::string, std::string>& changes, const std::filesystem::path& out,
              const std::filesystem::path& err, const ChildLimits& limits = {}) {
        args.insert(args.begin(), executable);
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            const auto eq = entry.find('=');
            if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (const auto& [name, value] : changes) {
            if (value.empty()) {
                env.erase(name);
            } else {
                env[name] = value;
            }
        }
        std::vector<std::string> envStrings;
        for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);

        if (limits.openFiles || limits.tasks || limits.user) {
            pid_ = ::fork();
            if (pid_ < 0) return errno;
            if (pid_ == 0) {
                // Only async-signal-safe calls between fork and exec.
                const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (o < 0 || e < 0 || ::dup2(o, STDOUT_FILENO) < 0 || ::dup2(e, STDERR_FILENO) < 0) ::_exit(126);
                if (limits.openFiles) {
                    const rlimit files{*limits.openFiles, *limits.openFiles};
                    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(126);
                }
                if (limits.tasks) {
                    const rlimit tasks{*limits.tasks, *limits.tasks};
                    if (::setrlimit(RLIMIT_NPROC, &tasks) != 0) ::_exit(126);
                }
                if (limits.user) {
                    if (::setgroups(0, nullptr) != 0 || ::setgid(*limits.user) != 0 || ::setuid(*limits.user) != 0) {
                        ::_exit(126);
                    }
                }
                ::execve(argv[0], argv.data(), envp.data());
                ::_exit(127);
            }
            return 0;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) pid_ = -1;
        return rc;
    }

    // The exit status (-1 when a signal ended it), or nothing if it is still
    // running at the deadline. It never sleeps that long unless the child hangs.
    std::optional<int> waitExit(std::chrono::milliseconds deadline) {
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    bool signal(int number) const { return pid_ > 0 && ::kill(pid_, number) == 0; }
    // Still running: not ended (the ended child is left to waitExit).
    bool running() const {
        siginfo_t info{};
        return pid_ > 0 && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }
    // The descriptors the child holds open; -1 when they cannot be listed.
    long openDescriptors() const {
        std::error_code ec;
        long n = 0;
        for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end; !ec && it != end;
             it.increment(ec)) {
            ++n;
        }
        return ec ? -1 : n;
    }
    pid_t pid() const { return pid_; }

    // The processor time the child has used, user and system; -1 ms when unknown.
    std::chrono::milliseconds processorTime() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The fields after the command, which may hold spaces, in parentheses.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) return std::chrono::milliseconds(-1);
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        long long user = -1, system = -1;
        // utime and stime are the 14th and 15th fields; the 3rd comes first here.
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) user = std::stoll(field);
            if (i == 15) system = std::stoll(field);
        }
        if (user < 0 || system < 0) return std::chrono::milliseconds(-1);
        return std::chrono::milliseconds((user + system) * 1000 / ::sysconf(_SC_CLK_TCK));
    }

    // A number field of /proc/<pid>/status ("Threads", "VmRSS" in kB); -1 when absent.
    long statusField(const std::string& name) const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
};

// A datagram socket bound where $NOTIFY_SOCKET points, as systemd's is.
class NotifyListener {
public:
    explicit NotifyListener(std::filesystem::path path) : path_(std::move(path)) {
        socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        std::filesystem::remove(path_);
        bound_ = ::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    bool bound() const { return bound_; }
    const std::filesystem::path& path() const { return path_; }

    // The next message, or nothing within the time-out.
    std::optional<std::string> next(std::chrono::milliseconds timeout) {
        pollfd fd{socket_.get(), POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        char buffer[4096];
        const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, 0);
        if (n < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(n));
    }

    // Collects messages until one equals `last` (included) or the time-out.
    std::vector<std::string> until(const std::string& last, std::chrono::milliseconds timeout) {
        std::vector<std::string> messages;
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            auto message = next(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
            if (!message) break;
            messages.push_back(*message);
            if (*message == last) break;
        }
        return messages;
    }

private:
    std::filesystem::path path_;
    core::UniqueFd socket_;
    bool bound_ = false;
};

}  // namespace host::service::test
