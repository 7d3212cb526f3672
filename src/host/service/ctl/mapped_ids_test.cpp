#include "host/service/ctl/mapped_ids.h"

#include <gtest/gtest.h>

namespace host::service {
namespace {

TEST(MappedIdTable, NewSessionsTakeTheLowestFreeIdAndKeepIt) {
    MappedIdTable table;
    EXPECT_EQ(table.idFor(0xA0, 10), 0);
    EXPECT_EQ(table.idFor(0xB0, 11), 1);
    EXPECT_EQ(table.idFor(0xA0, 12), 0);
    EXPECT_EQ(table.idFor(0xC0, 13), 2);
}

// With every ID bound, a new session takes the least recently used one; among
// equals the lowest, and ID 0 when nothing is older than now.
TEST(MappedIdTable, AFullTableRebindsTheLeastRecentlyUsedId) {
    struct Case {
        const char* name;
        std::int64_t (*lastUse)(unsigned id);
        std::int64_t now;
        std::uint8_t expected;
    };
    const Case cases[] = {
        {"oldest wins", [](unsigned id) -> std::int64_t { return id == 77 ? 5 : 100 + id; }, 1000, 77},
        {"lower of two equally old", [](unsigned id) -> std::int64_t { return id == 30 || id == 90 ? 5 : 100; }, 1000, 30},
        {"none older than now", [](unsigned) -> std::int64_t { return 1000; }, 1000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MappedIdTable table;
        for (unsigned id = 0; id < MappedIdTable::kIdCount; ++id) ASSERT_EQ(table.idFor(1000 + id, c.lastUse(id)), id);
        EXPECT_EQ(table.idFor(0xFFFF, c.now), c.expected);
        EXPECT_EQ(table.sessions().at(c.expected), 0xFFFFu);
        EXPECT_FALSE(table.sessions().contains(255));
        // The new binding is the most recent one now.
        EXPECT_EQ(table.idFor(0xFFFF, c.now + 1), c.expected);
    }
}

}  // namespace
}  // namespace host::service
