#pragma once

// Test equipment: many raw clients sending requests to a running service at
// once, each checking that every request gets its own reply. Shared by the
// load test and the load benchmark.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/proto/packet_header.h"
#include "utils/pipe/pipe.h"

namespace host::service::test {

struct LoadFigures {
    std::uint64_t requests = 0;
    std::uint64_t replies = 0;
    // Replies that were not the error reply "request ID unknown" for the request sent.
    std::uint64_t mismatched = 0;
    // Clients that could not connect, or whose connection failed.
    std::uint64_t failedClients = 0;
    std::vector<std::chrono::nanoseconds> latencies;
    std::chrono::nanoseconds elapsed{0};

    std::chrono::nanoseconds percentile(double p) const {
        if (latencies.empty()) return {};
        std::vector<std::chrono::nanoseconds> sorted = latencies;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
    }
};

inline std::unique_ptr<utils::pipe::Pipe> connectWithRetry(const char* name) {
    for (int attempt = 0; attempt < 400; ++attempt) {
        if (auto pipe = utils::pipe::Pipe::connect(name)) return std::move(*pipe);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return nullptr;
}

// No module registers the IDs sent (0x8000 to 0xBFFF, above every ID of the
// protocol), so each request's reply is the error reply with the request's own
// ID: a lost or crossed reply shows.
inline LoadFigures runLoad(int clients, std::chrono::milliseconds duration) {
    LoadFigures total;
    std::mutex lock;
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    std::vector<std::jthread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            LoadFigures mine;
            auto pipe = connectWithRetry("QuorvaneUnicast");
            go.wait(false);
            constexpr std::chrono::milliseconds kTimeout{5000};
            std::uint8_t request[proto::PacketHeader::kSize];
            std::uint8_t reply[256];
            for (std::uint16_t n = 0; pipe && !done.load(); ++n) {
                const auto id = static_cast<std::uint16_t>(0x8000 | (c << 8) | (n & 0xff));
                proto::encodeHeader({proto::kProtocolVersion, 0, 0, id}, request);
                const auto start = std::chrono::steady_clock::now();
                ++mine.requests;
                if (!pipe->write(request, sizeof request, kTimeout)) break;
                auto got = pipe->read(reply, sizeof reply, kTimeout);
                if (!got) break;
                mine.latencies.push_back(std::chrono::steady_clock::now() - start);
                ++mine.replies;
                const bool matches = *got == proto::kErrorReplySize &&
                                     proto::decodeHeader(reply) ==
                                         proto::PacketHeader{proto::kProtocolVersion, proto::PacketHeader::kErrorFlag, 0, id} &&
                                     proto::decodeErrorReplyCode(reply) ==
                                         static_cast<std::uint64_t>(proto::ErrorReplyCode::RequestIdUnknown);
                if (!matches) ++mine.mismatched;
            }
            std::lock_guard guard(lock);
            total.requests += mine.requests;
            total.replies += mine.replies;
            total.mismatched += mine.mismatched;
            if (!pipe || mine.requests != mine.replies) ++total.failedClients;
            total.latencies.insert(total.latencies.end(), mine.latencies.begin(), mine.latencies.end());
        });
    }
    const auto start = std::chrono::steady_clock::now();
    go.store(true);
    go.notify_all();
    std::this_thread::sleep_for(duration);
    done.store(true);
    threads.clear();
    total.elapsed = std::chrono::steady_clock::now() - start;
    return total;
}

}  // namespace host::service::test
