/*
 * Runs ClientAccess against fixed rules with made-up accounts, so the outcomes depend on no
 * account of the machine, and reads its warnings back from a log capture. The first two tests
 * cover who is admitted and how often a refusal is logged. The last one asks the real system
 * instead, so it relies on the group root having ID 0 and on user 65534 having no login session.
 */
#include "host/service/client_access.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "logg/log_capture.h"

namespace host::service {
namespace {

constexpr std::uint32_t kServiceUser = 1000;
constexpr std::uint32_t kLoggedIn = 1001;
constexpr std::uint32_t kDaemon = 1002;
constexpr std::uint32_t kClients = 2000;

ClientAccess::Rules rules(std::optional<std::uint32_t> group) {
    ClientAccess::Rules r;
    r.serviceUser = kServiceUser;
    r.clientGroup = group;
    r.clientGroupName = "quorvane";
    r.hasLoginSession = [](std::uint32_t user) { return user == kLoggedIn; };
    return r;
}

TEST(ClientAccess, AdmitsRootTheServicesUserLoggedInUsersAndTheClientGroup) {
    logg::testing::LogCapture logs;
    ClientAccess access(rules(kClients));
    EXPECT_TRUE(access.admits(0, {0}, "Unicast"));
    EXPECT_TRUE(access.admits(kServiceUser, {kServiceUser}, "Unicast"));
    EXPECT_TRUE(access.admits(kLoggedIn, {kLoggedIn}, "Broadcast"));
    EXPECT_TRUE(access.admits(kDaemon, {kDaemon, kClients}, "Unicast")) << "a supplementary group";
    EXPECT_TRUE(access.admits(kDaemon, {kClients}, "Unicast")) << "its own group";
    EXPECT_EQ(logs.size(), 0u);

    // The same user was admitted twice above with kClients among its groups; with that group gone
    // nothing else lets it in.
    EXPECT_FALSE(access.admits(kDaemon, {kDaemon}, "Unicast"));
    EXPECT_FALSE(access.admits(-1, {}, "Unicast")) << "no credentials";
}

TEST(ClientAccess, ARefusedUserIsWarnedAboutOncePerSpell) {
    logg::testing::LogCapture logs;
    ClientAccess access(rules(std::nullopt));
    // Six refusals over both connection kinds give one line, so the kind does not open a spell of
    // its own.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(access.admits(kDaemon, {kDaemon}, "Unicast"));
        EXPECT_FALSE(access.admits(kDaemon, {kDaemon}, "Broadcast"));
    }
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs.lines().front().text,
              "Unicast connection of user 1002 closed unserved: it is neither root nor the service's user, has no "
              "login session, and no client group is set; so are its next ones until one is admitted");
    EXPECT_FALSE(access.admits(kDaemon + 1, {kDaemon}, "Broadcast"));
    EXPECT_EQ(logs.size(), 2u) << "another user, a warning of its own";

    // Admitted once (a login session begun), the next refusal is a new spell.
    bool loggedIn = false;
    ClientAccess::Rules changing = rules(kClients);
    // The lambda reads loggedIn by reference, so flipping it changes the answers of the object
    // already built from these rules.
    changing.hasLoginSession = [&](std::uint32_t) { return loggedIn; };
    ClientAccess later(changing);
    logs.clear();
    EXPECT_FALSE(later.admits(kDaemon, {kDaemon}, "Unicast"));
    EXPECT_FALSE(later.admits(kDaemon, {kDaemon}, "Unicast"));
    loggedIn = true;
    EXPECT_TRUE(later.admits(kDaemon, {kDaemon}, "Unicast"));
    loggedIn = false;
    EXPECT_FALSE(later.admits(kDaemon, {kDaemon}, "Unicast"));
    // Of the three refusals the first and the last are logged: the second belongs to the first
    // one's spell, which the admission ended.
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_NE(logs.lines().back().text.find("is not in the client group 'quorvane'"), std::string::npos);
}

TEST(ClientAccess, TheSystemsRulesTakeThisProcessUserAndLogindsSessions) {
    const auto system = ClientAccess::systemRules();
    EXPECT_EQ(system.serviceUser, ::geteuid());
    EXPECT_FALSE(system.clientGroup);
    ASSERT_TRUE(system.hasLoginSession);
    // "nobody" logs in nowhere.
    EXPECT_FALSE(system.hasLoginSession(65534));
    EXPECT_EQ(ClientAccess::groupNamed("root"), 0u);
    EXPECT_EQ(ClientAccess::groupNamed("no-such-group-here"), std::nullopt);
}

}  // namespace
}  // namespace host::service
