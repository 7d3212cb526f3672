#pragma once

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
    // The writeback thread is woken; observers run after the store's lock is released.
    Signal = 1,
    // Written by the next writeback pass; observers run with the store's lock
    // held, so they must not call the store. Any value above 2 acts like this.
    Deferred = 2,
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
        // the file and the memory. A set that would pass either is refused
        // with std::errc::value_too_large; replacing a value within them and
        // erasing always work.
        std::size_t maxKeys = 4096;
        // Key and value bytes together (8 for a number).
        std::size_t maxTotalBytes = 1024 * 1024;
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
    [[nodiscard]] core::Result<> set(std::string_view key, const std::string& value, WriteMode mode);
    // A null pointer is std::errc::invalid_argument.
    [[nodiscard]] core::Result<> set(std::string_view key, const char* value, WriteMode mode);
    [[nodiscard]] core::Result<> set(std::string_view key, std::uint64_t value, WriteMode mode);
    [[nodiscard]] core::Result<> set(std::string_view key, double value, WriteMode mode);

    // Removes the key here and, at its writeback, from the backing store. A
    // missing key is no error; its observers are called all the same.
    [[nodiscard]] core::Result<> erase(std::string_view key, WriteMode mode);

    // Writes every dirty key now. The keys stay dirty for the next pass. Like
    // every writeback, it writes a copy of the keys' values taken under the
    // store's lock, after releasing it: gets and sets do not wait for the file.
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

    explicit PersistentStorage(Options options);

    // What one writeback writes: each key with its value, none for an erased key.
    using Snapshot = std::vector<std::pair<std::string, std::optional<Value>>>;

    core::Result<> readAll(const Defaults& defaults);
    // Needs lock_ held.
    Snapshot snapshotOf(const KeySet& keys) const;
    // Writes to the registry; takes no lock of the store.
    core::Result<> writeback(const Snapshot& snapshot);
    // One writeback of the dirty keys, in order with every other one. With
    // takeDirty the keys are no longer dirty unless the writeback fails (or
    // they were written again meanwhile). Needs lock_ not held.
    core::Result<> writeDirty(bool takeDirty);
    static std::size_t sizeOf(const std::string& key, const Value& value);
    // An empty value erases the key.
    core::Result<> write(std::string_view key, std::optional<Value> value, WriteMode mode, std::string_view action);
    // The observers of key in the order they are called; needs lock_ held.
    std::vector<Observer> observersOf(const std::string& key) const;
    void run();

    template <typename T>
    core::Result<> getAs(std::string_view key, T& out) const;

    Options options_;
    std::thread thread_;
    bool running_ = true;
    bool signalled_ = false;  // a Signal write waits for the thread's pass
    std::condition_variable wakeup_;
    // Serialises the writebacks, so that a newer copy is never overwritten by
    // an older one. Taken before lock_, never while holding it.
    std::mutex writebackLock_;
    mutable std::mutex lock_;
    std::map<std::string, Value, std::less<>> values_;
    std::size_t totalBytes_ = 0;
    KeySet dirty_;
    ObserverMap keyObservers_;
    ObserverMap prefixObservers_;
};

}  // namespace utils::persistent_storage
