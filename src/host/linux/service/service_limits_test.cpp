/*
 * Feeds sets of environment variables to the service's option readers and checks the fields they
 * fill, the defaults they leave and the errors they log. Each case supplies its own variables
 * through a lookup function, so the process's environment plays no part. Errors are counted by a
 * phrase in the captured log lines, so rewording those messages means changing the phrases here
 * too.
 */
#include "host/linux/service/service_limits.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "logg/log_capture.h"

namespace host::service {
namespace {

// The limits a set of variables gives, and the error lines it logs.
struct Applied {
    ServiceCore::Options options;
    std::size_t errors = 0;
};

Applied apply(const std::map<std::string, std::string>& variables) {
    logg::testing::LogCapture logs;
    Applied out;
    // Gives null for a name not in the map, as getenv does for an unset variable. Other pointers
    // belong to the caller's map, which outlives the call.
    applyLimits(out.options, [&](const char* name) -> const char* {
        const auto at = variables.find(name);
        return at == variables.end() ? nullptr : at->second.c_str();
    });
    out.errors = logs.count("its default stays");
    return out;
}

TEST(ServiceLimits, EachVariableReplacesItsDefaultAndABadValueLeavesIt) {
    const ServiceCore::Options defaults;
    const Applied none = apply({});
    EXPECT_EQ(none.options.maxConnectionsPerUser, defaults.maxConnectionsPerUser);
    EXPECT_EQ(none.options.startTimeout, defaults.startTimeout);
    EXPECT_EQ(none.errors, 0u);

    // No value repeats and none equals its default, so a variable that fills the wrong field, or
    // none, fails a check below.
    const Applied all = apply({{"QUORVANE_MAX_CONNECTIONS", "100"},
                               {"QUORVANE_MAX_CONNECTIONS_PER_USER", "5"},
                               {"QUORVANE_START_TIMEOUT_MS", "250"},
                               {"QUORVANE_MAX_STREAMS_PER_CONNECTION", "2"},
                               {"QUORVANE_MAX_STREAMS_PER_USER", "3"},
                               {"QUORVANE_MAX_UNKNOWN_SERIALS_PER_CONNECTION", "1"},
                               {"QUORVANE_UPLOAD_MIB_PER_USER", "40"},
                               {"QUORVANE_UPLOAD_MIB", "80"}});
    EXPECT_EQ(all.errors, 0u);
    EXPECT_EQ(all.options.maxConnections, 100u);
    EXPECT_EQ(all.options.maxConnectionsPerUser, 5u);
    EXPECT_EQ(all.options.startTimeout, std::chrono::milliseconds(250));
    EXPECT_EQ(all.options.clientLimits.streamsPerConnection, 2u);
    EXPECT_EQ(all.options.clientLimits.streamsPerUser, 3u);
    EXPECT_EQ(all.options.clientLimits.unknownSerialsPerConnection, 1u);
    // The variable counts MiB and the option bytes: 40 becomes 41,943,040.
    EXPECT_EQ(all.options.uploadBytesPerUser, 40u << 20);
    EXPECT_EQ(all.options.uploadBytesTotal, 80u << 20);

    // 4294967297 is 2^32 + 1, which would pass as 1 if cut to 32 bits; strtoul would accept the
    // number in "12ms" and in " 7".
    for (const char* bad : {"0", "-1", "12ms", " 7", "4294967297", "lots"}) {
        SCOPED_TRACE(bad);
        const Applied refused = apply({{"QUORVANE_MAX_CONNECTIONS_PER_USER", bad}});
        EXPECT_EQ(refused.errors, 1u);
        EXPECT_EQ(refused.options.maxConnectionsPerUser, defaults.maxConnectionsPerUser);
    }
    EXPECT_EQ(apply({{"QUORVANE_START_TIMEOUT_MS", ""}}).errors, 0u) << "empty is unset";
}

// The client group by its name in the group database; a name of no group
// admits nobody and says so.
TEST(ServiceLimits, TheClientGroupIsLookedUpByName) {
    // Sets errors anew on each call, so a check sees the count of the latest call only.
    const auto group = [](const char* value, std::size_t& errors) {
        logg::testing::LogCapture logs;
        ServiceCore::Options options;
        applyClientGroup(options, [&](const char* name) -> const char* {
            return std::string_view(name) == "QUORVANE_CLIENT_GROUP" ? value : nullptr;
        });
        errors = logs.count("names no group");
        return options.access.clientGroup;
    };
    std::size_t errors = 0;
    EXPECT_EQ(group(nullptr, errors), std::nullopt);
    EXPECT_EQ(group("", errors), std::nullopt);
    EXPECT_EQ(errors, 0u);
    // Group root has id 0, so the result must hold a 0 rather than be empty.
    EXPECT_EQ(group("root", errors), 0u);
    EXPECT_EQ(group("no-such-group-here", errors), std::nullopt);
    EXPECT_EQ(errors, 1u);
}

}  // namespace
}  // namespace host::service
