#pragma once

namespace velmora::testing {

// Test equipment: a child process that must not outlive this one. While a
// guard stands, a signal that ends this process (a crash, an abort, SIGTERM or
// SIGINT) first kills the child, then takes its course as before (a sanitizer's
// report included). Without it a crashed window test leaves its service and
// virtual display running.
class CrashGuard {
public:
    explicit CrashGuard(int pid);
    ~CrashGuard();
    CrashGuard(const CrashGuard&) = delete;
    CrashGuard& operator=(const CrashGuard&) = delete;

private:
    int slot_ = -1;
};

}  // namespace velmora::testing
