#include "logg/fault_spell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logg/log_capture.h"

namespace logg {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class FaultSpellTest : public ::testing::Test {
protected:
    FaultSpell spell(const char* peer) {
        return FaultSpell(peer, [this] { return now; });
    }
    testing::LogCapture logs;
    std::chrono::steady_clock::time_point now{};
};

// A fault every millisecond for a minute is two lines: the first fault, and
// the count once the peer has been quiet long enough; a lone fault is one.
TEST_F(FaultSpellTest, ARunOfFaultsIsLoggedOnceWithItsCount) {
    auto s = spell("Stream client 4");
    for (int i = 0; i < 60000; ++i) {
        s.fault(i % 2 ? "twice" : "out of order");
        s.behaved();  // a right turn between faults does not end the spell
        now += 1ms;
    }
    EXPECT_EQ(s.faults(), 60000u);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_THAT(logs.lines()[0].text, HasSubstr("Stream client 4: out of order; further faults are counted"));
    EXPECT_EQ(logs.lines()[0].level, static_cast<std::uint32_t>(LogLevel::Warning));

    now += FaultSpell::kQuiet + 1ms;
    s.behaved();
    EXPECT_EQ(s.faults(), 0u);
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs.lines()[1].text, "Stream client 4: 60000 faults in all over 59.999 s");

    s.fault("made up");
    now += FaultSpell::kQuiet + 1ms;
    s.fault("made up again");  // a new spell: the last one had a single fault
    EXPECT_EQ(logs.count("made up"), 2u);
    EXPECT_EQ(logs.size(), 4u);
}

// A spell still open when its owner goes, or that a moved-to spell replaces,
// is counted then.
TEST_F(FaultSpellTest, AnOpenSpellEndsWithItsOwner) {
    {
        auto s = spell("Pipe A");
        s.fault("f");
        s.fault("f");
        auto moved = std::move(s);
        moved.fault("f");
    }
    EXPECT_EQ(logs.count("Pipe A: 3 faults in all"), 1u);
    EXPECT_EQ(logs.size(), 2u);
}

}  // namespace
}  // namespace logg
