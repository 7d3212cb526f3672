/*
 * Kills the guarded child processes when a fatal signal arrives, then hands the signal to whatever
 * handled it before. Guards publish their pids in a fixed table that the handler reads; the first
 * guard with a valid pid installs the handlers, which stay after the guards are gone.
 */
#include "velmora/testing/linux/crash_guard.h"

#include <signal.h>

#include <array>
#include <atomic>
#include <mutex>

namespace velmora::testing {
namespace {

// Lock-free slots, as the handler reads them; 0 is a free slot.
constexpr std::size_t kSlots = 16;
std::array<std::atomic<int>, kSlots> guarded{};

constexpr std::array kSignals{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTERM, SIGINT};
std::array<struct sigaction, kSignals.size()> previous{};

void onFatalSignal(int number, siginfo_t* info, void* context) {
    for (auto& slot : guarded) {
        if (int pid = slot.load(); pid > 0) ::kill(pid, SIGKILL);
    }
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        if (kSignals[i] != number) continue;
        const struct sigaction& before = previous[i];
        // SA_SIGINFO tells which member of the handler union is set.
        if (before.sa_flags & SA_SIGINFO) {
            if (before.sa_sigaction) before.sa_sigaction(number, info, context);
            return;
        }
        if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
            before.sa_handler(number);
            return;
        }
        // The default action, with the signal that caused it: a crash still
        // dumps its core and the exit status still names the signal.
        ::sigaction(number, &before, nullptr);
        ::raise(number);
        return;
    }
}

void installOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (std::size_t i = 0; i < kSignals.size(); ++i) {
            struct sigaction action {};
            action.sa_sigaction = onFatalSignal;
            // SA_NODEFER leaves the signal unblocked in its own handler, so the raise() there
            // takes effect at once.
            action.sa_flags = SA_SIGINFO | SA_NODEFER;
            sigemptyset(&action.sa_mask);
            ::sigaction(kSignals[i], &action, &previous[i]);
        }
    });
}

}  // namespace

CrashGuard::CrashGuard(int pid) {
    // kill() takes zero or a negative pid as a process group or more.
    if (pid <= 0) return;
    installOnce();
    for (std::size_t i = 0; i < kSlots; ++i) {
        // Reset for each slot, as a failed exchange overwrites it with the pid found there.
        int free = 0;
        if (guarded[i].compare_exchange_strong(free, pid)) {
            slot_ = static_cast<int>(i);
            return;
        }
    }
}

CrashGuard::~CrashGuard() {
    if (slot_ >= 0) guarded[static_cast<std::size_t>(slot_)].store(0);
}

}  // namespace velmora::testing
