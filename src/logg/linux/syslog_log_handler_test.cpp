/*
 * Checks the level-to-priority mapping, and the thread id against the kernel's own answer on two
 * threads.
 */
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "logg/linux/syslog_log_handler.h"

namespace {

TEST(SyslogLogHandler, PriorityOfEachLevel) {
    // 4 and 0xFFFFFFFF lie past the last level, 3, and must take the default.
    const std::pair<std::uint32_t, int> cases[] = {
        {0, LOG_INFO}, {1, LOG_INFO}, {2, LOG_WARNING}, {3, LOG_ERR}, {4, LOG_INFO}, {0xFFFFFFFF, LOG_INFO},
    };
    for (const auto& [level, priority] : cases) EXPECT_EQ(logg::SyslogLogHandler::priority(level), priority) << level;
}

TEST(ThreadId, IsTheKernelThreadIdOfTheCaller) {
    EXPECT_EQ(logg::threadId(), static_cast<std::uint64_t>(::syscall(SYS_gettid)));
    std::uint64_t other = 0, otherKernel = 0;
    std::thread([&] {
        other = logg::threadId();
        otherKernel = static_cast<std::uint64_t>(::syscall(SYS_gettid));
    }).join();
    // Both values are read after join, so the other thread's writes are visible without a lock.
    EXPECT_EQ(other, otherKernel);
    EXPECT_NE(other, logg::threadId());
}

}  // namespace
