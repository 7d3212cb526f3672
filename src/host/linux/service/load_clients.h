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
#include <string>
#include <thread>
#include <vector>

#include "host/proto/packet_header.h"
#include "host/proto/proto.h"
#include "host/proto/request_ids.h"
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

// What the clients ask for, and what each reply must be.
enum class LoadMix {
    // IDs 0x8000 to 0xBFFF, above every ID of the protocol, which no module
    // registers: each reply is the error reply with the request's own ID, so
    // a lost or crossed reply shows.
    UnknownRequests,
    // Each client sets an integer setting of its own and gets it back; the
    // get must return the value just set.
    SettingsSetAndGet,
    // For an echo server: the requests of UnknownRequests, or of
    // SettingsSetAndGet, each answered by itself.
    Echo,
    EchoSettings,
};

namespace detail {

inline std::vector<std::uint8_t> settingRequest(std::uint16_t id, const std::string& key, std::uint64_t value) {
    proto::Setting0Packet setting;
    proto::setText(setting.key, key);
    setting.type = static_cast<std::uint8_t>(proto::SettingType::Integer);
    setting.integerValue = value;
    std::vector<std::uint8_t> message(proto::PacketHeader::kSize + 539);
    proto::encodeHeader({proto::kProtocolVersion, 0, 0, id}, message.data());
    if (!proto::encodeSetting0Packet({message.data() + proto::PacketHeader::kSize, 539}, setting)) message.clear();
    return message;
}

inline bool settingReplyHolds(const std::uint8_t* reply, std::uint64_t size, std::uint64_t value) {
    if (size < proto::PacketHeader::kSize ||
        proto::decodeHeader(reply) != proto::PacketHeader{proto::kProtocolVersion, 0, 0, proto::kGetSetting}) {
        return false;
    }
    proto::Setting0Packet setting;
    if (!proto::decodeSetting0Packet({reply + proto::PacketHeader::kSize, size - proto::PacketHeader::kSize}, setting)) {
        return false;
    }
    return setting.integerValue == value;
}

}  // namespace detail

inline LoadFigures runLoad(int clients, std::chrono::milliseconds duration, LoadMix mix = LoadMix::UnknownRequests) {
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
            const std::string key = "load.client" + std::to_string(c);
            std::vector<std::uint8_t> request;
            std::uint8_t reply[1024];
            for (std::uint16_t n = 0; pipe && !done.load(); ++n) {
                const auto id = static_cast<std::uint16_t>(0x8000 | (c << 8) | (n & 0xff));
                // Settings alternate: an even request sets the value n, the odd one after it gets it.
                const std::uint64_t value = static_cast<std::uint64_t>(c) << 16 | (n & ~1u);
                if (mix == LoadMix::SettingsSetAndGet || mix == LoadMix::EchoSettings) {
                    request = detail::settingRequest(n % 2 == 0 ? proto::kSettingSet : proto::kGetSetting, key, value);
                } else {
                    request.resize(proto::PacketHeader::kSize);
                    proto::encodeHeader({proto::kProtocolVersion, 0, 0, id}, request.data());
                }
                const auto start = std::chrono::steady_clock::now();
                ++mine.requests;
                if (request.empty() || !pipe->write(request.data(), request.size(), kTimeout)) break;
                auto got = pipe->read(reply, sizeof reply, kTimeout);
                if (!got) break;
                mine.latencies.push_back(std::chrono::steady_clock::now() - start);
                ++mine.replies;
                bool matches = false;
                switch (mix) {
                case LoadMix::UnknownRequests:
                    matches = *got == proto::kErrorReplySize &&
                              proto::decodeHeader(reply) ==
                                  proto::PacketHeader{proto::kProtocolVersion, proto::PacketHeader::kErrorFlag, 0, id} &&
                              proto::decodeErrorReplyCode(reply) ==
                                  static_cast<std::uint64_t>(proto::ErrorReplyCode::RequestIdUnknown);
                    break;
                case LoadMix::SettingsSetAndGet:
                    matches = n % 2 == 0 ? *got == proto::PacketHeader::kSize &&
                                               proto::decodeHeader(reply) ==
                                                   proto::PacketHeader{proto::kProtocolVersion, 0, 0, proto::kSettingSet}
                                         : detail::settingReplyHolds(reply, *got, value);
                    break;
                case LoadMix::Echo:
                case LoadMix::EchoSettings:
                    matches = *got == request.size() && std::equal(request.begin(), request.end(), reply);
                    break;
                }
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
