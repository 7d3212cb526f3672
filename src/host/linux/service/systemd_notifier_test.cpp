/*
 * Checks the notifier against real sockets. A path socket and an abstract one each receive a
 * datagram whose text is compared with what was sent. A third test covers names that must not
 * reach a socket: the empty one, which succeeds silently, and malformed or overlong ones, which
 * are refused.
 */
#include "host/linux/service/systemd_notifier.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <cstring>

#include "core/temp_dir.h"
#include "host/linux/service/service_child.h"

namespace host::service {
namespace {

using namespace std::chrono_literals;

TEST(SystemdNotifierTest, SendsToAPathSocket) {
    core::testing::TempDir dir;
    test::NotifyListener listener(dir.path() / "notify");
    ASSERT_TRUE(listener.bound());
    const SystemdNotifier notifier(listener.path().string());
    ASSERT_TRUE(notifier.notify("READY=1"));
    EXPECT_EQ(listener.next(1s), "READY=1");
}

TEST(SystemdNotifierTest, SendsToAnAbstractSocket) {
    const std::string name = "quorvane-notify-test-" + std::to_string(::getpid());
    core::UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path[0] stays NUL from the zeroed struct, which is what makes the name abstract.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    const SystemdNotifier notifier("@" + name);
    ASSERT_TRUE(notifier.notify("STOPPING=1"));
    char buffer[64] = {};
    // A local datagram is queued by the time sendto() returns, so no wait is needed. The zeroed
    // buffer supplies the terminator that recv() does not write.
    EXPECT_EQ(::recv(socket.get(), buffer, sizeof buffer, MSG_DONTWAIT), 10);
    EXPECT_STREQ(buffer, "STOPPING=1");
}

TEST(SystemdNotifierTest, UnsetSendsNothingAndBadNamesAreRefused) {
    EXPECT_FALSE(SystemdNotifier("").enabled());
    EXPECT_TRUE(SystemdNotifier("").notify("READY=1"));
    // 200 characters and the prefix make 201 bytes, more than the 108 that sun_path holds on
    // Linux.
    for (const std::string& name : {std::string("relative/notify"), "/" + std::string(200, 'x'), "@" + std::string(200, 'x')}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(SystemdNotifier(name).notify("READY=1").error(), std::errc::invalid_argument);
    }
}

}  // namespace
}  // namespace host::service
