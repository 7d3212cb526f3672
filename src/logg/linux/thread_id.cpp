/*
 * Asks the kernel once per thread, then returns the kept id.
 */
#include <sys/syscall.h>
#include <unistd.h>

#include "logg/log.h"

namespace logg {

std::uint64_t threadId() {
    thread_local const std::uint64_t id = static_cast<std::uint64_t>(::syscall(SYS_gettid));
    return id;
}

}  // namespace logg
