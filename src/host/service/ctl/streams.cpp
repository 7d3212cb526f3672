/*
 * Sends each message to the pipes subscribed to one pair of glasses, and holds incoming sensor
 * packets in a fixed set of buffers until they are written out. Subscriptions are kept by client,
 * then serial, under one mutex. In the pool a buffer index moves from the free queue to the filled
 * one and, once the flush callback returns, back again. Replaced and removed pipes close, and the
 * flush callback runs, with the mutex released.
 */
#include "host/service/ctl/streams.h"

#include <cstring>
#include <utility>

#include "logg/log.h"

namespace host::service {
namespace {

using utils::pipe::Error;

std::string codeText(const std::error_code& error) {
    return fmt::format("{}:{}", error.category().name(), error.value());
}

}  // namespace

void StreamSubscribers::subscribe(const ClientInfo& client, const std::string& serial,
                                  std::unique_ptr<utils::pipe::Pipe> pipe) {
    std::unique_ptr<utils::pipe::Pipe> replaced;
    std::lock_guard lock(mutex_);
    replaced = place(client, serial, std::move(pipe));
}

// Counting and placing happen under one lock, so two calls cannot both take the last place. A
// subscription the client already has is replaced without counting: with a perConnection of 2 and
// serials A and B held, A is accepted again and C is refused.
bool StreamSubscribers::trySubscribe(const ClientInfo& client, const std::string& serial,
                                     std::unique_ptr<utils::pipe::Pipe> pipe, std::size_t perConnection,
                                     std::size_t perUser) {
    std::unique_ptr<utils::pipe::Pipe> replaced;
    std::lock_guard lock(mutex_);
    const auto own = subscriptions_.find(client);
    if (own == subscriptions_.end() || !own->second.contains(serial)) {
        std::size_t mine = 0;
        std::size_t users = 0;
        for (const auto& [other, perSerial] : subscriptions_) {
            if (other.userId == client.userId) users += perSerial.size();
            if (other == client) mine = perSerial.size();
        }
        // The refused pipe closes with the argument, after the lock is released.
        if (mine >= perConnection || users >= perUser) return false;
    }
    replaced = place(client, serial, std::move(pipe));
    return true;
}

// Call with mutex_ held. The displaced pipe goes back to the caller, to be destroyed after
// unlocking; the drop count and fault state start afresh with the new pipe.
std::unique_ptr<utils::pipe::Pipe> StreamSubscribers::place(const ClientInfo& client, const std::string& serial,
                                                            std::unique_ptr<utils::pipe::Pipe> pipe) {
    Subscription made{std::move(pipe), 0,
                      logg::FaultSpell(fmt::format("{} of client {} to {}", texts_.name, client.id, serial))};
    auto [at, added] = subscriptions_[client].try_emplace(serial, std::move(made));
    if (added) return nullptr;
    // try_emplace leaves made alone when the subscription was there.
    auto replaced = std::move(at->second.pipe);
    // The old pipe must be moved out first, or this assignment would destroy it under the lock.
    at->second = std::move(made);
    return replaced;
}

void StreamSubscribers::removeClient(const ClientInfo& client) {
    std::map<std::string, Subscription, std::less<>> removed;
    std::lock_guard lock(mutex_);
    if (const auto at = subscriptions_.find(client); at != subscriptions_.end()) {
        removed = std::move(at->second);
        subscriptions_.erase(at);
    }
    for (const auto& [serial, subscription] : removed) reportLosses(client, serial, subscription);
    // removed, declared before the lock, closes its pipes after the lock is released.
}

std::vector<std::string> StreamSubscribers::serialsOf(const ClientInfo& client) const {
    std::vector<std::string> serials;
    std::lock_guard lock(mutex_);
    if (const auto at = subscriptions_.find(client); at != subscriptions_.end())
        for (const auto& [serial, subscription] : at->second) serials.push_back(serial);
    return serials;
}

bool StreamSubscribers::hasPipe(const ClientInfo& client, const std::string& serial) const {
    std::lock_guard lock(mutex_);
    const auto at = subscriptions_.find(client);
    return at != subscriptions_.end() && at->second.contains(serial);
}

void StreamSubscribers::write(std::string_view serial, const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    std::vector<std::unique_ptr<utils::pipe::Pipe>> gone;
    std::lock_guard lock(mutex_);
    for (auto& [client, perSerial] : subscriptions_) {
        const auto at = perSerial.find(serial);
        if (at == perSerial.end()) continue;
        auto& subscription = at->second;
        if (subscription.pipe->maxMessageSize() < size) {
            logg::logWarning("{}", texts_.tooLarge);
            continue;
        }
        // The lock is held across all the writes, so each gets a timeout of zero: one slow reader
        // must not hold up the others.
        auto written = subscription.pipe->write(data, size, std::chrono::milliseconds(0));
        if (written) {
            subscription.failures.behaved();
            continue;
        }
        // A full pipe costs this one message; the subscription stays. Both counts rise, and
        // dropped_ keeps its total after the subscription is gone.
        if (written.error() == Error::Timeout) {
            ++subscription.dropped;
            ++dropped_;
            continue;
        }
        const std::string failed =
            texts_.failedWithSize ? fmt::format("{} (Size={})", texts_.failed, size) : std::string(texts_.failed);
        if (written.error() == Error::Disconnected) {
            // Its process has gone: nothing will read this pipe again.
            logg::logWarning("{} : {}; subscriber {} of {} dropped", failed, codeText(written.error()), client.id,
                             at->first);
            reportLosses(client, at->first, subscription);
            // The key has to be logged and the pipe moved out before erase, which destroys both
            // and leaves subscription dangling.
            gone.push_back(std::move(subscription.pipe));
            perSerial.erase(at);
            continue;
        }
        subscription.failures.fault(fmt::format("{} : {}", failed, codeText(written.error())));
    }
    // Clients left with no subscription go only now: erasing them inside the loop would invalidate
    // its iterator.
    std::erase_if(subscriptions_, [](const auto& entry) { return entry.second.empty(); });
    // gone, declared before the lock, closes its pipes after the lock is released.
}

void StreamSubscribers::reportLosses(const ClientInfo& client, const std::string& serial,
                                     const Subscription& subscription) const {
    if (subscription.dropped == 0) return;
    logg::logInfo("{} of client {} to {} closed; {} messages were dropped for a full pipe", texts_.name, client.id,
                  serial, subscription.dropped);
}

std::uint64_t StreamSubscribers::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

// True for a single digit followed by zeros, below 100000: 1 to 9, 10, 20, up to 90, 100, 200 and
// so on. For 30 the decade is 10 and the remainder 0; for 35 the remainder is 5, so no warning. A
// long burst thus logs ever more rarely, then not at all.
bool warnsAboutBurst(std::uint64_t n) {
    if (n == 0 || n >= 100000) return false;
    std::uint64_t decade = 1;
    while (decade * 10 <= n) decade *= 10;
    return n % decade == 0;
}

SensorDataPool::SensorDataPool() {
    for (std::size_t i = 0; i < kBuffers; ++i) free_.push_back(static_cast<std::uint8_t>(i));
}

// The received counter includes refused packets. An oversize packet neither extends nor ends a
// burst.
bool SensorDataPool::intake(std::string_view serial, const std::uint8_t* data, std::size_t size) {
    std::unique_lock lock(mutex_);
    ++counters_.received;
    if (size > kBufferSize) {
        lock.unlock();
        logg::logWarning("Discarding oversize SDR data ({} > {})", size, kBufferSize);
        return false;
    }
    // The check and the take are one step: two pairs of glasses' threads
    // cannot both find the last buffer free.
    if (free_.empty()) {
        // Copied under the lock, because the warning is written after unlocking and other threads
        // may have changed the counters by then.
        const Counters seen{counters_.received, ++counters_.burst};
        lock.unlock();
        if (warnsAboutBurst(seen.burst))
            logg::logWarning("No buffers available for SDR data ({} in burst)! [{} packets received]", seen.burst,
                             seen.received);
        return false;
    }
    counters_.burst = 0;
    const std::uint8_t index = free_.front();
    free_.pop_front();
    Buffer& buffer = buffers_[index];
    // Assigning into the kept string reuses its storage.
    buffer.serial.assign(serial);
    buffer.size = size;
    // memcpy must not be given a null pointer even for zero bytes, so an empty packet skips it.
    if (size) std::memcpy(buffer.bytes.data(), data, size);
    filled_.push_back(index);
    return true;
}

// Runs until the filled queue is empty, taking in packets that arrive meanwhile, oldest first. The
// callback runs without the lock, so intake can go on during a slow write.
void SensorDataPool::flush(
    const std::function<void(const std::string& serial, const std::uint8_t* data, std::size_t size)>& write) {
    for (;;) {
        std::uint8_t index = 0;
        {
            std::lock_guard lock(mutex_);
            if (filled_.empty()) return;
            index = filled_.front();
            filled_.pop_front();
        }
        // In neither queue while it is written: the intake cannot reuse it.
        const Buffer& buffer = buffers_[index];
        write(buffer.serial, buffer.bytes.data(), buffer.size);
        std::lock_guard lock(mutex_);
        free_.push_back(index);
    }
}

SensorDataPool::Counters SensorDataPool::counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

}  // namespace host::service
