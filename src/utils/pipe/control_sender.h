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

// The service's end of a shared-memory pipe's control channel. Packets go out
// in the order posted: each at once while the client's end has room, the rest
// kept here, in that order, until the client reads and its end drains, when
// the pipe's sender sends them. Posting never waits, so a client that pauses
// holds up neither the pipe's writer nor anyone else; it gets the same packets
// in the same order, later.
//
// The client's packets are the pipe's to take in, at its writes. While the
// client holds many messages, or waits for announcements kept here, the
// sender takes its packets in as they come and keeps them here in order for
// the pipe: a client catching up, giving back as it reads while the pipe has
// nothing to write, is never held up sending its give-backs.
//
// The pipe posts and receives from its one thread; the sender works from its own.
class ControlChannel : public std::enable_shared_from_this<ControlChannel> {
public:
    // Up to capacity packets wait here each way, besides the closing Shutdown.
    ControlChannel(std::unique_ptr<OsAnonymousPipeInterface> endpoint, std::size_t capacity,
                   std::weak_ptr<ControlSender> sender);
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    // For the Config packet, which goes before anything is posted, and the
    // endpoint's name.
    OsAnonymousPipeInterface& endpoint() noexcept { return *endpoint_; }

    // Behind the packets waiting. Timeout: capacity packets wait already, and
    // this one is not taken; Disconnected: the client has gone, and nothing
    // more goes.
    core::Result<> post(const ShmControlPacket& packet);

    // The client's packets, oldest first, as OsPipeInterface::readWaiting
    // gives them (packet i at buffers + i * kShmControlPacketSize, its length
    // in lengths[i]): those the sender took in first, then what waits on the
    // endpoint; with none, up to the time-out for the next.
    core::Result<std::size_t> receive(std::uint8_t* buffers, std::uint64_t* lengths, std::size_t count,
                                      Timeout timeout);

    // The end of the stream: Shutdown behind what waits. What has not gone
    // within timeout is dropped and the endpoint closes, which the client sees
    // as the end too. Returns at once: the sender finishes it.
    void close(std::chrono::milliseconds timeout);

    // Packets waiting to go.
    std::size_t waiting() const;

private:
    friend class ControlSender;
    using Clock = std::chrono::steady_clock;

    // The sender's turn, when the endpoint may be ready or the close's time
    // is up: false once there is nothing more for it to do.
    bool serve(Clock::time_point now);
    // What the sender waits for on the endpoint, and until when.
    struct Wanted {
        bool writable = false;
        bool readable = false;
        std::optional<Clock::time_point> closeBy;
    };
    Wanted wanted() const;
    // Under mutex_.
    Wanted wantedLocked() const;
    // When the close gives up; none while the pipe lives.
    std::optional<Clock::time_point> closeBy() const;

    // Under mutex_: the packet behind those waiting, sent at once if it can
    // go; Timeout when room packets wait already.
    core::Result<> sendOrQueue(const ShmControlPacket& packet, std::size_t room);
    // Under mutex_: what goes now, oldest first.
    core::Result<> sendQueued();
    // Under mutex_: the client's packets waiting on the endpoint, kept in
    // order while there is room, or dropped once the pipe is closed.
    void takeIn();
    void noteGiveBacks(const std::uint8_t* packets, const std::uint64_t* lengths, std::size_t n);
    // Under mutex_: while the sender should go on taking the client's packets in.
    bool takingIn() const;
    // Under mutex_: nothing more goes.
    void drop();
    // Under mutex_: whether the caller has to hand this channel to the sender.
    bool needsWatching();
    void watch(bool handOver);

    const std::unique_ptr<OsAnonymousPipeInterface> endpoint_;
    const std::weak_ptr<ControlSender> sender_;
    const std::size_t capacity_;

    mutable std::mutex mutex_;
    // The encoded packets waiting to go, a ring of capacity_ + 1 slots made
    // when the first one has to wait: [first_, first_ + count_).
    std::unique_ptr<std::uint8_t[]> slots_;
    std::size_t first_ = 0;
    std::size_t count_ = 0;
    // The client's packets the sender took in, a ring of capacity_ slots made
    // with the first: [inFirst_, inFirst_ + inCount_).
    std::unique_ptr<std::uint8_t[]> inSlots_;
    std::unique_ptr<std::uint64_t[]> inLengths_;
    std::size_t inFirst_ = 0;
    std::size_t inCount_ = 0;
    // Announcements posted and give-backs seen: the difference is what the
    // client holds.
    std::uint64_t announced_ = 0;
    std::uint64_t givenBack_ = 0;
    // Handed to the sender, which has not yet found it done.
    bool watched_ = false;
    // Nothing more goes: the client has gone or the close is over.
    bool ended_ = false;
    // The client closed its end: nothing more comes from it.
    bool peerClosed_ = false;
    std::optional<Clock::time_point> closeBy_;
};

// The thread that sends what shared-memory pipes' control channels keep, as
// their clients' ends drain, takes in the packets of clients that are behind,
// and finishes the pipes' closes. One serves any number of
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
    friend class ControlChannel;
    struct Token {};

public:
    ControlSender(Token, core::UniqueFd wake);

private:
    // A channel with work for the sender: packets waiting, or a close to finish.
    void watch(std::shared_ptr<ControlChannel> channel);
    // Makes the thread look at its channels again.
    void wake();
    void run(std::stop_token stop);

    std::mutex mutex_;
    // One entry per hand-over not yet found done.
    std::vector<std::shared_ptr<ControlChannel>> watched_;
    core::UniqueFd wake_;
    std::jthread thread_;
};

}  // namespace utils::pipe
