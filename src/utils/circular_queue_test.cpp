#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "utils/circular_queue.h"

namespace {

template <typename Q>
std::vector<int> contents(const Q& q) {
    std::vector<int> out;
    for (const auto& v : q) out.push_back(v);
    return out;
}

void expectLengthError(const std::function<void()>& f) {
    try {
        f();
        ADD_FAILURE() << "no length_error";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "circular_queue");
    }
}

// Walks the ring several times round so that every slot is the wrap point
// once, filling it to exactly N each time.
template <std::size_t N>
void holdsExactlyNInOrderAcrossTheWrap() {
    SCOPED_TRACE(N);
    circular_queue<int, N> q;
    static_assert(circular_queue<int, N>::capacity() == N);
    EXPECT_TRUE(q.empty());
    expectLengthError([&] { q.pop_front(); });

    int next = 0, expected = 0;
    for (std::size_t round = 0; round < 2 * N + 1; ++round) {
        while (!q.full()) {
            q.push_back(next++);
            EXPECT_EQ(q.back(), next - 1);
        }
        ASSERT_EQ(q.size(), N);
        expectLengthError([&] { q.push_back(-1); });
        std::vector<int> want;
        for (std::size_t i = 0; i < N; ++i) want.push_back(expected + static_cast<int>(i));
        EXPECT_EQ(contents(q), want);
        for (std::size_t i = 0; i < q.size(); ++i) EXPECT_EQ(q[i], want[i]);
        // Pop one or two so that the next fill starts elsewhere in the ring.
        const std::size_t pops = std::min<std::size_t>(round % 2 + 1, N);
        for (std::size_t p = 0; p < pops; ++p) {
            EXPECT_EQ(q.front(), expected++);
            q.pop_front();
        }
    }
}

TEST(CircularQueue, HoldsExactlyNAndKeepsOrderAcrossTheWrap) {
    holdsExactlyNInOrderAcrossTheWrap<1>();
    holdsExactlyNInOrderAcrossTheWrap<3>();
    holdsExactlyNInOrderAcrossTheWrap<4>();
}

TEST(CircularQueue, BackIsTheLastSlotWhenTailHasWrapped) {
    circular_queue<int, 3> q;
    q.push_back(1);
    q.push_back(2);
    q.push_back(3);  // every slot taken; tail wraps to slot 0
    q.pop_front();
    q.push_back(4);  // into slot 0 again
    EXPECT_EQ(q.back(), 4);
    EXPECT_EQ(q.front(), 2);
    EXPECT_EQ(contents(q), (std::vector<int>{2, 3, 4}));
}

// Elements live only in occupied slots: each is destroyed once, by a pop, a
// clear or the queue's destructor.
TEST(CircularQueue, DestroysEachElementExactlyOnce) {
    auto token = std::make_shared<int>(0);
    {
        circular_queue<std::shared_ptr<int>, 4> q;
        for (int i = 0; i < 4; ++i) q.push_back(token);
        EXPECT_EQ(token.use_count(), 5);
        q.pop_front();
        EXPECT_EQ(token.use_count(), 4);
        q.clear();
        EXPECT_TRUE(q.empty());
        EXPECT_EQ(token.use_count(), 1);
        q.push_back(token);
        q.push_back(token);
    }
    EXPECT_EQ(token.use_count(), 1);
}

// One pushing and one popping thread without a lock see every element, whole and in order.
TEST(CircularQueue, OneProducerOneConsumer) {
    constexpr int kCount = 20000;
    circular_queue<std::string, 8> q;
    std::vector<std::string> received;
    {
        std::jthread consumer([&] {
            while (received.size() < kCount) {
                if (q.empty()) {
                    std::this_thread::yield();
                    continue;
                }
                received.push_back(q.front());
                q.pop_front();
            }
        });
        for (int i = 0; i < kCount; ++i) {
            while (q.full()) std::this_thread::yield();
            q.push_back(std::to_string(i) + std::string(40, 'x'));  // past the small-string buffer
        }
    }
    ASSERT_EQ(received.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(received[i], std::to_string(i) + std::string(40, 'x'));
}

}  // namespace
