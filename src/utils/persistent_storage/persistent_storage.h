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
#include <span>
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

// Who holds a key, for the limits: the service, whose own keys may use all of
// the store's room, or a local user, whose keys take that user's share of what
// the service's reserve leaves. A write gives the key to the writer it names,
// so that no user's writes ever count against another user's share.
class Owner {
public:
    static constexpr Owner service() noexcept { return Owner(kService); }
    static constexpr Owner user(std::uint32_t uid) noexcept { return Owner(uid); }
    // A writer whose user is not known: one share for all such writers.
    static constexpr Owner unknownUser() noexcept { return Owner(std::uint32_t{0xffffffff}); }

    constexpr bool isService() const noexcept { return id_ == kService; }
    // Only for a user.
    constexpr std::uint32_t uid() const noexcept { return static_cast<std::uint32_t>(id_); }
    friend constexpr bool operator==(Owner, Owner) noexcept = default;

private:
    static constexpr std::int64_t kService = -1;
    constexpr explicit Owner(std::int64_t id) noexcept : id_(id) {}
    std::int64_t id_;
};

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
        // the file and the memory. A set that would pass any bound below is
        // refused with std::errc::value_too_large; replacing a value within
        // them and erasing always work.
        std::size_t maxKeys = 4096;
        // Key and value bytes together (8 for a number).
        std::size_t maxTotalBytes = 1024 * 1024;
        // Of those, the keys and bytes that the users' keys never take.
        std::size_t serviceKeys = 512;
        std::size_t serviceBytes = 128 * 1024;
        // What one user's keys may take of the rest: a quarter, so that a user
        // who fills its share leaves room for three more.
        std::size_t userKeys = (4096 - 512) / 4;
        std::size_t userBytes = (1024 - 128) * 1024 / 4;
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

    // A value replaces whatever the key held, of any alternative, and the key
    // is then owner's. Strings are kept as the bytes given: no encoding is
    // assumed or checked. A set past the store's limits, or past owner's
    // share, is std::errc::value_too_large, not logged.
    [[nodiscard]] core::Result<> set(std::string_view key, const std::string& value, WriteMode mode,
                                     Owner owner = Owner::service());
    // A null pointer is std::errc::invalid_argument.
    [[nodiscard]] core::Result<> set(std::string_view key, const char* value, WriteMode mode,
                                     Owner owner = Owner::service());
    [[nodiscard]] core::Result<> set(std::string_view key, std::uint64_t value, WriteMode mode,
                                     Owner owner = Owner::service());
    [[nodiscard]] core::Result<> set(std::string_view key, double value, WriteMode mode,
                                     Owner owner = Owner::service());

    // Who holds the key; none for a missing key. Keys of a backing store
    // written before owners were kept are the service's.
    std::optional<Owner> ownerOf(std::string_view key) const;
    // How many keys that begin with prefix owner holds.
    std::size_t countHeld(std::string_view prefix, Owner owner) const;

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
    struct Entry {
        Value value;
        Owner owner = Owner::service();
    };
    struct alignas(64) Shard {
        mutable std::mutex lock;
        std::map<std::string, Entry, std::less<>> values;
        KeySet dirty;
        // The observers of this shard's keys.
        ObserverMap keyObservers;
        // Every prefix observer, in every shard: a write finds all of its
        // observers under its own shard's lock.
        ObserverMap prefixObservers;
    };
    static constexpr std::size_t kShards = 16;

    explicit PersistentStorage(Options options);

    // What one writeback writes: each key with its value, none for an erased
    // key; and the record of the users' keys when who holds a key changed.
    struct Snapshot {
        std::vector<std::pair<std::string, std::optional<Value>>> values;
        // Empty when the service holds every key: the record is then removed.
        std::optional<std::vector<std::uint8_t>> owners;
        bool empty() const noexcept { return values.empty() && !owners; }
    };
    // Keys and bytes held, by the whole store or by one user.
    struct Usage {
        std::size_t keys = 0;
        std::size_t bytes = 0;
    };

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
    // Counts a key's new size and owner against the limits (previous is its
    // holder before, none for a new key); false, with nothing counted, when
    // they do not hold it.
    bool account(const Owner* previous, std::size_t oldSize, Owner owner, std::size_t newSize);
    // Counts an erased key out.
    void release(Owner owner, std::size_t size);
    // The record of the users' keys, from every shard; needs every shard's lock held.
    std::vector<std::uint8_t> encodeOwners() const;
    // Gives the keys the record names to their users; needs no lock (readAll).
    void decodeOwners(std::span<const std::uint8_t> record);
    // A null value erases the key.
    core::Result<> write(std::string_view key, const ValueView* value, WriteMode mode, std::string_view action,
                         Owner owner = Owner::service());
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
    Usage total_;
    // Only users that hold keys are listed.
    std::map<std::uint32_t, Usage> users_;
    // Set by a write that changes who holds a key, under its shard's lock;
    // taken by the writeback's copy, under every shard's lock.
    std::atomic<bool> ownersChanged_{false};
};

}  // namespace utils::persistent_storage
