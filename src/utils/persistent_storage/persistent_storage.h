#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/result.h"
#include "utils/persistent_storage/error.h"
#include "utils/persistent_storage/registry.h"

namespace utils::persistent_storage {

// Alternatives in this order: the index is part of the contract.
using Value = std::variant<std::string, std::uint64_t, double>;

enum class WriteMode : std::uint32_t {
    // Written to the backing store inside the call; observers are not called.
    Immediate = 0,
    // The writeback thread is woken; observers run after the key's lock is released.
    Signal = 1,
    // Written by the next writeback pass; observers run with the key's lock
    // held, so they must not call the store. Any value above 2 acts like this.
    Deferred = 2,
};

// Whose room a write that adds a key or bytes takes: the service's own
// settings may use all of the store's limits, every other client's settings
// only what the service's reserve leaves, so that no client's keys can keep
// the service from writing its own.
enum class Share : std::uint8_t { Service = 0, Clients = 1 };

// The pointer identifies the registration.
using Observer = std::shared_ptr<std::function<void(const std::string& key)>>;

// The service's settings: a map from keys to typed values, loaded from the
// backing store at creation and written back by a thread of its own.
class PersistentStorage {
public:
    using Defaults = std::function<void(PersistentStorage&)>;
    using KeySet = std::set<std::string, std::less<>>;

    struct Options {
        // The file in the state folder when empty.
        std::shared_ptr<Registry> registry;
        // The longest a Deferred write waits for its writeback pass.
        std::chrono::milliseconds writebackInterval{500};
        // The pause after a failed writeback before the same keys are tried again.
        std::chrono::milliseconds retryDelay{1000};
        // Any client can set settings: these bound the keys held, and with them
        // the file and the memory. A set that would pass either is refused
        // with std::errc::value_too_large; replacing a value within them and
        // erasing always work.
        std::size_t maxKeys = 4096;
        // Key and value bytes together (8 for a number).
        std::size_t maxTotalBytes = 1024 * 1024;
        // Of those, the keys and bytes that Share::Clients writes never take.
        std::size_t serviceKeys = 512;
        std::size_t serviceBytes = 128 * 1024;
    };

    // Loads every setting; defaults runs, with the new store, only when the
    // backing store holds no values.
    [[nodiscard]] static core::Result<std::unique_ptr<PersistentStorage>> create(Defaults defaults);
    [[nodiscard]] static core::Result<std::unique_ptr<PersistentStorage>> create(Defaults defaults, Options options);

    // Stops the writeback thread after its last writeback.
    ~PersistentStorage();
    PersistentStorage(const PersistentStorage&) = delete;
    PersistentStorage& operator=(const PersistentStorage&) = delete;

    // Error::KeyNotFound, or Error::ValueTypeMismatch when the key holds
    // another alternative; neither is logged.
    [[nodiscard]] core::Result<> get(std::string_view key, std::string& out) const;
    [[nodiscard]] core::Result<> get(std::string_view key, std::uint64_t& out) const;
    [[nodiscard]] core::Result<> get(std::string_view key, double& out) const;

    // A value replaces whatever the key held, of any alternative. Strings are
    // kept as the bytes given: no encoding is assumed or checked. A set past the
    // store's limits is std::errc::value_too_large, not logged.
    [[nodiscard]] core::Result<> set(std::string_view key, const std::string& value, WriteMode mode,
                                     Share share = Share::Service);
    // A null pointer is std::errc::invalid_argument.
    [[nodiscard]] core::Result<> set(std::string_view key, const char* value, WriteMode mode,
                                     Share share = Share::Service);
    [[nodiscard]] core::Result<> set(std::string_view key, std::uint64_t value, WriteMode mode,
                                     Share share = Share::Service);
    [[nodiscard]] core::Result<> set(std::string_view key, double value, WriteMode mode, Share share = Share::Service);

    // Removes the key here and, at its writeback, from the backing store. A
    // missing key is no error; its observers are called all the same.
    [[nodiscard]] core::Result<> erase(std::string_view key, WriteMode mode);

    // Writes every dirty key now. The keys stay dirty for the next pass. Like
    // every writeback, it writes a copy of the keys' values taken under the
    // store's locks, after releasing them: gets and sets do not wait for the file.
    [[nodiscard]] core::Result<> commit();

    // Observers of a key are called before those of matching prefixes, and
    // prefixes in ascending order; an empty prefix matches every key. A null
    // observer is not registered. An observer that is being called when it is
    // removed finishes that call.
    void observe(std::string_view key, Observer observer);
    void observePrefix(std::string_view prefix, Observer observer);
    void removeObserver(std::string_view key, const Observer& observer);
    void removePrefixObserver(std::string_view prefix, const Observer& observer);

private:
    using ObserverSet = std::set<Observer>;
    using ObserverMap = std::map<std::string, ObserverSet, std::less<>>;
    // A value as a write receives it: a string is copied only under the lock,
    // into the string it replaces where there is one, so that a set of a value
    // no longer than the last needs no allocation.
    using ValueView = std::variant<std::string_view, std::uint64_t, double>;

    // The keys are spread over shards by their hash, each under a lock of its
    // own: clients that set and get different keys do not queue behind one
    // lock. A writeback takes every shard's lock, in index order, for its
    // copy, so it still copies one state of the whole store.
    struct alignas(64) Shard {
        mutable std::mutex lock;
        std::map<std::string, Value, std::less<>> values;
        KeySet dirty;
        // The observers of this shard's keys.
        ObserverMap keyObservers;
        // Every prefix observer, in every shard: a write finds all of its
        // observers under its own shard's lock.
        ObserverMap prefixObservers;
    };
    static constexpr std::size_t kShards = 16;

    explicit PersistentStorage(Options options);

    // What one writeback writes: each key with its value, none for an erased key.
    using Snapshot = std::vector<std::pair<std::string, std::optional<Value>>>;

    Shard& shardOf(std::string_view key);
    const Shard& shardOf(std::string_view key) const;
    core::Result<> readAll(const Defaults& defaults);
    // The dirty keys in ascending order; with takeDirty they are no longer
    // dirty. Takes every shard's lock.
    Snapshot snapshotOfDirty(bool takeDirty);
    // Writes to the registry; takes no lock of the store.
    core::Result<> writeback(const Snapshot& snapshot);
    // One writeback of the dirty keys, in order with every other one. With
    // takeDirty the keys are no longer dirty unless the writeback fails (or
    // they were written again meanwhile). Needs no shard lock held.
    core::Result<> writeDirty(bool takeDirty);
    static std::size_t sizeOf(std::string_view key, const Value& value);
    static std::size_t sizeOf(std::string_view key, const ValueView& value);
    // Counts a key's new size, and a new key, against the limits; false, with
    // nothing counted, when they do not hold it.
    bool account(bool newKey, std::size_t oldSize, std::size_t newSize, Share share);
    // A null value erases the key.
    core::Result<> write(std::string_view key, const ValueView* value, WriteMode mode, std::string_view action,
                         Share share = Share::Service);
    // The observers of key in the order they are called; needs shard's lock held.
    static std::vector<Observer> observersOf(const Shard& shard, std::string_view key);
    void run();

    template <typename T>
    core::Result<> getAs(std::string_view key, T& out) const;

    Options options_;
    std::thread thread_;
    // Guards running_ and the thread's waits.
    std::mutex wakeLock_;
    std::condition_variable wakeup_;
    bool running_ = true;
    // A Signal write waits for the thread's pass. Set by the first such write
    // after the thread took the last pass's keys, and only that one wakes it.
    std::atomic<bool> signalled_{false};
    // Serialises the writebacks, so that a newer copy is never overwritten by
    // an older one. Taken before any shard's lock, never while holding one.
    std::mutex writebackLock_;
    std::array<Shard, kShards> shards_;
    // The keys held and their bytes, for the limits; taken only by writes
    // that change them, and inside a shard's lock.
    std::mutex limitsLock_;
    std::size_t keyCount_ = 0;
    std::size_t totalBytes_ = 0;
};

}  // namespace utils::persistent_storage
