#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/linux/unique_fd.h"
#include "core/result.h"
#include "utils/pipe/os_pipe_interface.h"
#include "utils/pipe/shm_control_packet.h"

namespace utils::pipe {

class ControlSender;

// The sending side of a shared-memory pipe's control channel. Packets go out
// in the order posted: each at once while the client's end has room, the rest
// kept here, in that order, until the client reads and its end drains, when
// the pipe's sender sends them. Posting never waits, so a client that pauses
// holds up neither the pipe's writer nor anyone else; it gets the same packets
// in the same order, later.
//
// The pipe posts and reads the endpoint from its one thread; the sender sends
// what waits from its own.
class ControlOutbox : public std::enable_shared_from_this<ControlOutbox> {
public:
    // Up to capacity packets wait here, besides the closing Shutdown.
    ControlOutbox(std::unique_ptr<OsAnonymousPipeInterface> endpoint, std::size_t capacity,
                  std::weak_ptr<ControlSender> sender);
    ControlOutbox(const ControlOutbox&) = delete;
    ControlOutbox& operator=(const ControlOutbox&) = delete;

    // For the pipe's reads of the client's packets.
    OsAnonymousPipeInterface& endpoint() noexcept { return *endpoint_; }

    // Behind the packets waiting. Timeout: capacity packets wait already, and
    // this one is not taken; Disconnected: the client has gone, and nothing
    // more goes.
    core::Result<> post(const ShmControlPacket& packet);

    // The end of the stream: Shutdown behind what waits. What has not gone
    // within timeout is dropped and the endpoint closes, which the client sees
    // as the end too. Returns at once: the sender finishes it.
    void close(std::chrono::milliseconds timeout);

    // Packets waiting to go.
    std::size_t waiting() const;

private:
    friend class ControlSender;
    using Clock = std::chrono::steady_clock;

    // The sender's turn, when the client's end may have room or the close's
    // time is up: false once there is nothing more for it to do.
    bool sendWaiting(Clock::time_point now);
    // When the close gives up; none while the pipe lives.
    std::optional<Clock::time_point> closeBy() const;

    // Under mutex_: the packet behind those waiting, sent at once if it can
    // go; Timeout when room packets wait already.
    core::Result<> sendOrQueue(const ShmControlPacket& packet, std::size_t room);
    // Under mutex_: what goes now, oldest first.
    core::Result<> sendQueued();
    void discardGiveBacks();
    // Under mutex_: nothing more goes.
    void drop();
    // Under mutex_: whether the caller has to hand this outbox to the sender.
    bool needsWatching();
    void watch(bool handOver);

    const std::unique_ptr<OsAnonymousPipeInterface> endpoint_;
    const std::weak_ptr<ControlSender> sender_;
    const std::size_t capacity_;

    mutable std::mutex mutex_;
    // The encoded packets waiting, a ring of capacity_ + 1 slots made when
    // the first one has to wait: [first_, first_ + count_).
    std::unique_ptr<std::uint8_t[]> slots_;
    std::size_t first_ = 0;
    std::size_t count_ = 0;
    // Handed to the sender, which has not yet found it done.
    bool watched_ = false;
    // Nothing more goes: the client has gone or the close is over.
    bool ended_ = false;
    std::optional<Clock::time_point> closeBy_;
};

// The thread that sends what shared-memory pipes' outboxes keep, as their
// clients' ends drain, and finishes their closes. One serves any number of
// pipes; it waits on all of their endpoints at once and costs nothing while
// every client keeps up.
class ControlSender {
public:
    static core::Result<std::shared_ptr<ControlSender>> create();

    // Finishes the closes it holds, each within its own time, then stops. Its
    // pipes still open send only what goes at once from then on.
    ~ControlSender();
    ControlSender(const ControlSender&) = delete;
    ControlSender& operator=(const ControlSender&) = delete;

private:
    friend class ControlOutbox;
    struct Token {};

public:
    ControlSender(Token, core::UniqueFd wake);

private:
    // An outbox with packets waiting, or a close to finish.
    void watch(std::shared_ptr<ControlOutbox> outbox);
    // Makes the thread look at its outboxes again.
    void wake();
    void run(std::stop_token stop);

    std::mutex mutex_;
    // One entry per hand-over not yet found done.
    std::vector<std::shared_ptr<ControlOutbox>> watched_;
    core::UniqueFd wake_;
    std::jthread thread_;
};

}  // namespace utils::pipe
