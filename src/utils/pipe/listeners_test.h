#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "utils/pipe/pipe.h"

// Test equipment for servers that broadcast to connected listeners.
namespace utils::pipe::testing {

// A connected listener hears broadcasts only once the server has taken it in.
// Calls broadcast until every listener has read a message, then reads each one
// dry, so that a test starts with listeners the server is known to serve.
// False when some listener heard nothing after 100 rounds.
template <typename Broadcast>
bool awaitServedListeners(Broadcast broadcast, std::initializer_list<Pipe*> listeners) {
    std::vector<std::uint8_t> buffer(65536);
    const auto heard = [&](Pipe* p, std::chrono::milliseconds wait) {
        return p->read(buffer.data(), buffer.size(), wait).hasValue();
    };
    std::vector<Pipe*> waiting(listeners);
    for (int round = 0; round < 100 && !waiting.empty(); ++round) {
        broadcast();
        std::erase_if(waiting, [&](Pipe* p) { return heard(p, std::chrono::milliseconds(20)); });
    }
    for (Pipe* p : listeners) {
        while (heard(p, std::chrono::milliseconds(100))) {
        }
    }
    return waiting.empty();
}

}  // namespace utils::pipe::testing
