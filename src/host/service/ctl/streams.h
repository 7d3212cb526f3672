#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/service/module.h"
#include "logg/fault_spell.h"
#include "utils/circular_queue.h"
#include "utils/pipe/pipe.h"

namespace host::service {

// The write capacity of every stream pipe; its reader writes nothing back.
inline constexpr std::uint32_t kStreamPipeCapacity = 0x400000;

// The subscribers of one stream kind: per client and pair of glasses one
// shared-memory pipe that the service writes and the client's process reads.
// A write never waits for a subscriber: one that does not keep up gets its
// messages later, in order, and loses them (counted, not logged) only once its
// pipe's ring is full; one whose process has gone is dropped with one log
// line; writes that fail for another reason, as those to a subscriber that
// gives back what it never got, are logged once per spell with their count.
// Closing a pipe never waits either, and happens outside the lock.
class StreamSubscribers {
public:
    struct Texts {
        // The stream, for the line that reports the losses of a closed subscription.
        const char* name;
        // Warnings: a message larger than the pipe takes; a write that failed
        // for another reason than a full pipe (the message size follows when
        // failedWithSize is set).
        const char* tooLarge;
        const char* failed;
        bool failedWithSize = false;
    };

    explicit StreamSubscribers(Texts texts) : texts_(texts) {}

    // The client's pipe for these glasses; one it had before is closed.
    void subscribe(const ClientInfo& client, const std::string& serial, std::unique_ptr<utils::pipe::Pipe> pipe);
    // As subscribe, unless the client would hold more than perConnection pipes,
    // or its user more than perUser: then the pipe is closed, nothing changes,
    // and the answer is false. Replacing a pipe always works.
    bool trySubscribe(const ClientInfo& client, const std::string& serial, std::unique_ptr<utils::pipe::Pipe> pipe,
                      std::size_t perConnection, std::size_t perUser);
    // Closes every pipe of the client.
    void removeClient(const ClientInfo& client);
    // The glasses the client subscribed to, in byte-wise order.
    std::vector<std::string> serialsOf(const ClientInfo& client) const;
    bool hasPipe(const ClientInfo& client, const std::string& serial) const;
    // One message to every subscriber of these glasses (serials compared byte
    // for byte), in client order.
    void write(std::string_view serial, const std::uint8_t* data, std::size_t size);

    // Messages lost to full pipes since start, over all subscribers.
    std::uint64_t dropped() const;

private:
    struct Subscription {
        std::unique_ptr<utils::pipe::Pipe> pipe;
        std::uint64_t dropped = 0;
        logg::FaultSpell failures;
    };

    // Makes the client's subscription to these glasses with the pipe; returns
    // the pipe it replaces, for the caller to close once the lock is released.
    std::unique_ptr<utils::pipe::Pipe> place(const ClientInfo& client, const std::string& serial,
                                             std::unique_ptr<utils::pipe::Pipe> pipe);
    void reportLosses(const ClientInfo& client, const std::string& serial, const Subscription& subscription) const;

    const Texts texts_;
    mutable std::mutex mutex_;
    std::map<ClientInfo, std::map<std::string, Subscription, std::less<>>> subscriptions_;
    std::uint64_t dropped_ = 0;
};

// The buffers through which raw sensor-data packets pass from the glasses'
// bulk-read threads to the worker that writes them to the subscribers. Fixed
// at construction: nothing is allocated per packet. Any number of threads may
// take packets in at once; one thread flushes.
class SensorDataPool {
public:
    static constexpr std::size_t kBuffers = 24;
    static constexpr std::size_t kBufferSize = 65536;

    struct Counters {
        std::uint64_t received = 0;
        std::uint64_t burst = 0;
    };

    SensorDataPool();

    // Queues a copy of one packet of these glasses. False when it was dropped:
    // too large, or no buffer free (warned at 1 to 9, 10, 20 ... 90, 100 ...
    // packets of a burst, up to 90,000).
    bool intake(std::string_view serial, const std::uint8_t* data, std::size_t size);
    // Hands every queued packet, oldest first, to write, without holding the
    // pool's lock, so that the intake never waits for the subscribers; a
    // buffer is reused only after its write has returned.
    void flush(const std::function<void(const std::string& serial, const std::uint8_t* data, std::size_t size)>& write);

    Counters counters() const;

private:
    struct Buffer {
        std::array<std::uint8_t, kBufferSize> bytes;
        std::size_t size = 0;
        std::string serial;
    };

    mutable std::mutex mutex_;
    std::array<Buffer, kBuffers> buffers_;
    circular_queue<std::uint8_t, kBuffers> free_;
    circular_queue<std::uint8_t, kBuffers> filled_;
    Counters counters_;
};

// Whether the n-th packet dropped in a row is warned about: 1 to 9, then the
// multiples of the largest power of ten not above n, below 100,000.
bool warnsAboutBurst(std::uint64_t n);

}  // namespace host::service
