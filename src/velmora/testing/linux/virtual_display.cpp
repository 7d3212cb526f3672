/*
 * Launches an Xvfb server and turns the display number it reports into a name such as ":12". The
 * child inherits a pipe's write end and gets its descriptor number as an argument; this process
 * polls the read end until a whole line arrives, the pipe closes or time runs out. Failures return
 * as error codes.
 */
#include "velmora/testing/linux/virtual_display.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/linux/unique_fd.h"

namespace velmora::testing {

core::Result<std::string> VirtualDisplay::start(const std::filesystem::path& folder,
                                                std::chrono::milliseconds timeout) {
    int fds[2];
    // The write end must survive the server's exec; it is closed here after the spawn.
    if (::pipe(fds) != 0) return std::error_code(errno, std::generic_category());
    core::UniqueFd readEnd(fds[0]);
    core::UniqueFd writeEnd(fds[1]);
    ::fcntl(readEnd.get(), F_SETFD, FD_CLOEXEC);
    int err = server_.spawn("/usr/bin/Xvfb",
                            {"-displayfd", std::to_string(writeEnd.get()), "-screen", "0", "1280x1024x24",
                             "-nolisten", "tcp", "-noreset"},
                            {}, folder / "xvfb.out", folder / "xvfb.err");
    // While this process held a write end, the server's death would not show as end of file and
    // the loop would wait out its deadline.
    writeEnd.reset();
    if (err != 0) return std::error_code(err, std::generic_category());

    std::string number;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The line may come in pieces: "1" then "2\n" makes "12\n".
    while (number.empty() || number.back() != '\n') {
        // Recomputed on each pass, so interrupted calls and partial reads share one deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::make_error_code(std::errc::timed_out);
        pollfd p{readEnd.get(), POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::make_error_code(std::errc::timed_out);
        char buffer[16];
        auto got = ::read(readEnd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // The server ended without naming a display.
        if (got <= 0) return std::make_error_code(std::errc::no_such_device);
        number.append(buffer, static_cast<std::size_t>(got));
    }
    number.pop_back();
    return ":" + number;
}

}  // namespace velmora::testing
