#include "utils/pipe/write_ring.h"

#include <gtest/gtest.h>

#include <vector>

#include "utils/pipe/error.h"

namespace utils::pipe {
namespace {

// One step on a ring: allocate n (expecting an offset, or no space), or give
// back the allocation at an offset.
struct Step {
    enum Kind { Allocate, GiveBack } kind;
    std::uint32_t offsetOrSize;
    std::uint32_t size;          // GiveBack only
    long expectedOffset;         // Allocate: the offset, or -1 for no space
};

Step alloc(std::uint32_t n, long offset) { return {Step::Allocate, n, 0, offset}; }
Step giveBack(std::uint32_t offset, std::uint32_t n) { return {Step::GiveBack, offset, n, 0}; }

struct RingCase {
    const char* name;
    std::vector<Step> steps;
    WriteRing::Marks after;
};

void PrintTo(const RingCase& c, std::ostream* out) { *out << c.name; }

class WriteRingCases : public testing::TestWithParam<RingCase> {};

TEST_P(WriteRingCases, PlacesAndGivesBackInOrder) {
    WriteRing ring(100);
    for (const Step& step : GetParam().steps) {
        if (step.kind == Step::Allocate) {
            auto allocation = ring.allocate(step.offsetOrSize);
            if (step.expectedOffset < 0) {
                EXPECT_EQ(allocation.error(), std::errc::not_enough_memory) << "size " << step.offsetOrSize;
            } else {
                ASSERT_TRUE(allocation) << "size " << step.offsetOrSize;
                EXPECT_EQ(allocation->offset, step.expectedOffset);
            }
        } else {
            ASSERT_TRUE(ring.deallocate(step.offsetOrSize, step.size)) << "offset " << step.offsetOrSize;
        }
    }
    EXPECT_EQ(ring.marks(), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteRingCases,
    testing::Values(
        // head = tail = 60 with nothing held: 50 bytes go to 0, tail and wrapEnd restart.
        RingCase{"EmptyAt60WrapsToZero", {alloc(60, 0), giveBack(0, 60), alloc(50, 0)}, {50, 0, 0, false}},
        // Empty with head at 60: more than the 40 bytes behind head and the 60
        // before it still fits, at 0.
        RingCase{"EmptyRingTakesAWholeRingAtZero", {alloc(60, 0), giveBack(0, 60), alloc(100, 0)}, {100, 0, 0, false}},
        // 70 held at 0 and 20 at 70: 20 more fit only after the first is given back.
        RingCase{"WrapWaitsForGiveBack",
                 {alloc(70, 0), alloc(20, 70), alloc(20, -1), giveBack(0, 70), alloc(20, 0)},
                 {20, 70, 90, false}},
        // Exactly the space left at the end fills the ring up to its end.
        RingCase{"ExactEndFits", {alloc(40, 0), alloc(60, 40), alloc(1, -1)}, {100, 0, 0, false}},
        // Exactly closing the gap up to tail sets full; nothing fits until a give-back.
        RingCase{"ClosingTheGapIsFull",
                 {alloc(50, 0), alloc(30, 50), giveBack(0, 50), alloc(50, 0), alloc(1, -1)},
                 {50, 50, 80, true}},
        RingCase{"GiveBackAfterFullMakesRoom",
                 {alloc(50, 0), alloc(30, 50), giveBack(0, 50), alloc(50, 0), giveBack(50, 30), alloc(10, 50)},
                 {60, 0, 0, false}},
        // Giving back the last message before wrapEnd moves tail to 0.
        RingCase{"LastBeforeWrapEndMovesTailToZero",
                 {alloc(70, 0), alloc(20, 70), giveBack(0, 70), alloc(30, 0), giveBack(70, 20)},
                 {30, 0, 0, false}},
        RingCase{"WholeRingThenEmpty", {alloc(100, 0), alloc(1, -1), giveBack(0, 100), alloc(1, 0)},
                 {1, 0, 0, false}}),
    [](const auto& info) { return info.param.name; });

TEST(WriteRing, RefusesGiveBacksThatDoNotMatchTheOldest) {
    struct Bad {
        std::uint32_t offset, size;
    };
    for (const Bad bad : {Bad{30, 20}, Bad{0, 29}, Bad{0, 31}, Bad{99, 1}}) {
        WriteRing ring(100);
        ASSERT_TRUE(ring.allocate(30));
        ASSERT_TRUE(ring.allocate(20));
        const auto before = ring.marks();
        EXPECT_EQ(ring.deallocate(bad.offset, bad.size).error(), Error::InvalidOperation)
            << bad.offset << "/" << bad.size;
        EXPECT_EQ(ring.marks(), before);
        EXPECT_TRUE(ring.deallocate(0, 30));
    }
}

TEST(WriteRing, ZeroBytesIsInvalidOperation) {
    WriteRing ring(100);
    EXPECT_EQ(ring.allocate(0).error(), Error::InvalidOperation);
}

// Small messages in a large ring: the number held is bounded, not only the bytes.
TEST(WriteRing, HoldsABoundedNumberOfAllocations) {
    WriteRing ring(1u << 20);
    for (std::uint32_t i = 0; i < WriteRing::kMaxHeld; ++i) ASSERT_TRUE(ring.allocate(1)) << i;
    EXPECT_EQ(ring.allocate(1).error(), std::errc::not_enough_memory);
    ASSERT_TRUE(ring.deallocate(0, 1));
    auto next = ring.allocate(1);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->offset, WriteRing::kMaxHeld);
    // The queue of held allocations wraps with them: each give-back still names the oldest.
    for (std::uint32_t i = 1; i <= WriteRing::kMaxHeld; ++i) ASSERT_TRUE(ring.deallocate(i, 1)) << i;
    EXPECT_EQ(ring.held(), 0u);
}

TEST(WriteRing, CancelTakesBackTheNewestAllocation) {
    WriteRing ring(100);
    ASSERT_TRUE(ring.allocate(70));
    ASSERT_TRUE(ring.allocate(20));
    ASSERT_TRUE(ring.deallocate(0, 70));
    const auto before = ring.marks();
    auto wrapped = ring.allocate(50);
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->offset, 0u);
    ring.cancel(*wrapped);
    EXPECT_EQ(ring.marks(), before);
    EXPECT_EQ(ring.held(), 1u);
    // The give-back that follows still matches.
    EXPECT_TRUE(ring.deallocate(70, 20));
}

}  // namespace
}  // namespace utils::pipe
