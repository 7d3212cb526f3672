#include "logg/linux/fatal_signals.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "logg/async_log_handler.h"
#include "logg/signal_safe.h"

namespace logg {
namespace {

using signal_safe::appendNumber;
using signal_safe::appendText;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Only what is safe in a signal handler from here on: write(2), no locks, no
// allocation, no stdio.
void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

const char* signalName(int number) {
    switch (number) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

std::atomic<bool> crashing{false};

void onFatalSignal(int number) {
    // A second thread's fault while the first one writes: the first one ends
    // the process.
    if (!crashing.exchange(true)) {
        const int saved = errno;
        const int fd = AsyncLogHandler::writeUndeliveredForCrash(writeAll);
        if (fd >= 0) {
            // The time prefix of the file's lines: the steady clock's milliseconds.
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            const unsigned long ms = static_cast<unsigned long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
            char line[128];
            // "[{: 4d}.{:03d}] ": a blank for the sign, then at least three characters.
            std::size_t length = appendText(line, "[ ");
            length += appendNumber(line + length, ms / 1000, 3, ' ');
            line[length++] = '.';
            length += appendNumber(line + length, ms % 1000, 3, '0');
            length += appendText(line + length, "] Fatal signal ");
            length += appendNumber(line + length, static_cast<std::uint64_t>(number));
            length += appendText(line + length, " (");
            length += appendText(line + length, signalName(number));
            length += appendText(line + length, ")\n");
            writeAll(fd, line, length);
        }
        errno = saved;
    }
    // SA_RESETHAND has put back the default action: a fault comes again as
    // the instruction is retried, a raised signal is raised again.
    ::raise(number);
}

}  // namespace

void writeQueuedLinesOnFatalSignals() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = onFatalSignal;
        ::sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND | SA_ONSTACK;
        for (const int number : kFatalSignals) ::sigaction(number, &action, nullptr);
    });
}

}  // namespace logg
