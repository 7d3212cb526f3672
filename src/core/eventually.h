#pragma once

// Test equipment: waiting for a condition that another thread or process brings about.

#include <chrono>
#include <thread>

namespace core::testing {

// Polls until the condition holds; the limit only bounds a failing test.
template <typename Predicate>
bool eventually(Predicate condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace core::testing
