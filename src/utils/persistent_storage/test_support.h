#pragma once

// Test equipment shared by the settings store's tests.

#include <chrono>
#include <thread>

namespace utils::persistent_storage::test {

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

}  // namespace utils::persistent_storage::test
