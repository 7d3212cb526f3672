/*
 * Checks the triple buffer in two ways. The fixture publishes named probes that log their own
 * destruction, which shows when a value is released and on which thread; its threads are joined
 * before the next step, so the order is fixed. The last test runs a writer and a reader at the
 * same time and looks for torn, repeated or lost final values.
 */
#include "utils/triple_buffer/triple_buffer.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace utils::triple_buffer {
namespace {

// Records, per value, on which thread it was destroyed.
struct Destructions {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::thread::id>> seen;

    bool destroyed(const std::string& name) {
        std::lock_guard lock(mutex);
        for (const auto& s : seen)
            if (s.first == name) return true;
        return false;
    }
    // Gives a default id when the name was never logged. That id matches no running thread, so a
    // comparison with a real one fails.
    std::thread::id threadOf(const std::string& name) {
        std::lock_guard lock(mutex);
        for (const auto& s : seen)
            if (s.first == name) return s.second;
        return {};
    }
};

struct Probe {
    Probe(std::string n, Destructions& d) : name(std::move(n)), log(d) {}
    // Runs when the last shared_ptr goes, which is when the buffer empties the slot, on the thread
    // doing so.
    ~Probe() {
        std::lock_guard lock(log.mutex);
        log.seen.emplace_back(name, std::this_thread::get_id());
    }
    std::string name;
    Destructions& log;
};

using Value = std::shared_ptr<Probe>;

class TripleBufferTest : public ::testing::Test {
protected:
    Value make(const char* name) { return std::make_shared<Probe>(name, destructions); }
    std::string held() { return buffer.current() && *buffer.current() ? (*buffer.current())->name : "<none>"; }

    // Must be declared before buffer: members are destroyed in reverse order, and probes still in
    // the buffer write to this log as they go.
    Destructions destructions;
    TripleBuffer<Value> buffer;
};

TEST_F(TripleBufferTest, NewBufferHoldsNothing) {
    EXPECT_FALSE(buffer.takeNewest());
    EXPECT_EQ(buffer.current(), nullptr);
}

TEST_F(TripleBufferTest, ReaderKeepsItsValueUntilSomethingNewIsPublished) {
    buffer.publish(make("A"));
    EXPECT_TRUE(buffer.takeNewest());
    EXPECT_EQ(held(), "A");
    EXPECT_FALSE(buffer.takeNewest());
    EXPECT_EQ(held(), "A");
    EXPECT_FALSE(destructions.destroyed("A"));
}

TEST_F(TripleBufferTest, OnlyTheLastOfSeveralPublishesIsTaken) {
    buffer.publish(make("A"));
    buffer.publish(make("B"));
    // The second publish gets A's slot back from the exchange and empties it at once, before any
    // take.
    EXPECT_TRUE(destructions.destroyed("A"));
    EXPECT_TRUE(buffer.takeNewest());
    EXPECT_EQ(held(), "B");
    EXPECT_FALSE(buffer.takeNewest());
}

TEST_F(TripleBufferTest, ValuesAreReleasedOnTheThreadThatGivesThemUp) {
    std::thread([&] { buffer.publish(make("A")); }).join();
    ASSERT_TRUE(buffer.takeNewest());
    std::thread([&] { buffer.publish(make("B")); }).join();
    // The reader still holds A's slot, so publishing B cannot touch it.
    EXPECT_FALSE(destructions.destroyed("A"));
    ASSERT_TRUE(buffer.takeNewest());
    // A goes inside takeNewest, which empties the reader's old slot before swapping it for B's.
    EXPECT_EQ(destructions.threadOf("A"), std::this_thread::get_id());
    EXPECT_EQ(held(), "B");

    // Published but never taken: released by the writer's next publish.
    std::thread::id writer;
    std::thread([&] {
        writer = std::this_thread::get_id();
        buffer.publish(make("C"));
        buffer.publish(make("D"));
    }).join();
    // Publishing C only hands back the slot the reader had already emptied; publishing D gets C's
    // slot back and destroys C there.
    EXPECT_EQ(destructions.threadOf("C"), writer);
}

TEST_F(TripleBufferTest, PublishingAnEmptyValueLeavesTheReaderWithAnEmptyValue) {
    TripleBuffer<std::function<void()>> callbacks;
    int calls = 0;
    callbacks.publish([&] { ++calls; });
    ASSERT_TRUE(callbacks.takeNewest());
    ASSERT_TRUE(*callbacks.current());
    callbacks.publish({});
    ASSERT_TRUE(callbacks.takeNewest());
    // current() is null only before the first take; afterwards an empty value is still a value, so
    // callers must test both.
    ASSERT_NE(callbacks.current(), nullptr);
    EXPECT_FALSE(*callbacks.current());
    EXPECT_EQ(calls, 0);
}

TEST(TripleBufferThreads, ReaderAlwaysSeesWholeValuesAndEndsWithTheLast) {
    // Every word of a value carries the same sequence number, so a torn read
    // (a slot written while the reader uses it) shows as a mismatch.
    using Record = std::array<std::uint64_t, 8>;
    TripleBuffer<Record> buffer;
    constexpr std::uint64_t kLast = 200000;

    std::jthread writer([&] {
        for (std::uint64_t n = 1; n <= kLast; ++n) {
            Record r;
            r.fill(n);
            buffer.publish(r);
        }
    });

    std::uint64_t newest = 0;
    std::uint64_t takes = 0;
    // A fatal assertion returns from this lambda only, so the loop below has to look for the
    // failure itself. An emptied slot would read as 0 and fail the check against newest, as
    // published numbers start at 1.
    auto check = [&] {
        const Record& r = *buffer.current();
        for (const auto word : r) ASSERT_EQ(word, r[0]);
        ASSERT_GT(r[0], newest) << "a take must give a newer value";
        newest = r[0];
        ++takes;
    };
    // The reader may skip many numbers, but the last one stays in the buffer until taken, so the
    // loop ends.
    while (newest < kLast) {
        if (buffer.takeNewest()) check();
        // After a failed check newest no longer moves, and without this the loop might never reach
        // kLast.
        if (::testing::Test::HasFatalFailure()) break;
    }
    writer.join();
    EXPECT_EQ(newest, kLast);
    EXPECT_FALSE(buffer.takeNewest());
    EXPECT_GT(takes, 0u);
}

}  // namespace
}  // namespace utils::triple_buffer
