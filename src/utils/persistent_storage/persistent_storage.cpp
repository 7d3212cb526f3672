/*
 * Holds typed settings in memory, split by key hash over shards with a lock each, and copies
 * changed ones to a registry backend. A write checks the size limits, stores the value and marks
 * its key dirty; a pass then snapshots the dirty keys and writes them, either on the store's own
 * thread or in the caller through commit(). Loading happens once, before that thread starts. Locks
 * nest in one direction: the writeback lock, then shard locks, then the limits lock. The wake lock
 * is held across none of them.
 */
#include "utils/persistent_storage/persistent_storage.h"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <optional>

#include "logg/log.h"
#include "utils/byte_cursor.h"
#include "utils/persistent_storage/file_registry.h"

namespace utils::persistent_storage {
namespace {

std::array<std::uint8_t, 8> littleEndian(std::uint64_t value) {
    std::array<std::uint8_t, 8> bytes{};
    ByteWriter w(bytes.data(), bytes.size());
    (void)w.writeU64(value);
    return bytes;
}

// The read's result is dropped, so the caller must have checked the length, as eightBytes does.
std::uint64_t fromLittleEndian(std::span<const std::uint8_t> eight) {
    std::uint64_t value = 0;
    ByteReader r(eight);
    (void)r.readU64(value);
    return value;
}

// The bits of a value that must be exactly 8 bytes long; another size is
// logged with sizeError and the value skipped.
std::optional<std::uint64_t> eightBytes(const RegistryValue& value,
                                        fmt::format_string<std::size_t, std::size_t> sizeError) {
    constexpr std::size_t kSize = 8;
    if (value.data.size() != kSize) {
        (void)logg::logAndReturnErrorFmt(LOGG_HERE, std::make_error_code(std::errc::invalid_argument), sizeError,
                                         value.data.size(), std::size_t{kSize});
        return std::nullopt;
    }
    return fromLittleEndian(value.data);
}

// Writes one value with the type and data that readAll expects back.
core::Result<> storeValue(RegistryKey& key, const std::string& name, const Value& value) {
    switch (value.index()) {
        case 0: {
            const auto& text = std::get<0>(value);
            return key.setValue(name, RegistryType::String,
                                {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        }
        case 1:
            return key.setValue(name, RegistryType::Qword, littleEndian(std::get<1>(value)));
        case 2:
            // A double and an integer both take eight bytes, so the type alone tells them apart on
            // loading. The bit pattern is kept as it is, with no rounding through text: 1.0 is
            // written as the bits 0x3FF0000000000000.
            return key.setValue(name, RegistryType::Binary, littleEndian(std::bit_cast<std::uint64_t>(std::get<2>(value))));
        default:
            return logg::logAndReturnError(LOGG_HERE, std::make_error_code(std::errc::invalid_argument),
                                           "Invalid variant type");
    }
}

// The owners record's name: a setting's key is cut at its first NUL, so no
// setting can take it.
constexpr std::string_view kOwnersName("\0owners", 7);

}  // namespace

PersistentStorage::PersistentStorage(Options options) : options_(std::move(options)) {
    if (!options_.registry) options_.registry = std::make_shared<FileRegistry>(FileRegistry::defaultFile());
}

core::Result<std::unique_ptr<PersistentStorage>> PersistentStorage::create(Defaults defaults) {
    return create(std::move(defaults), Options{});
}

// The order matters: readAll uses the shards without locks, so the thread may start only after it.
// If loading fails, the store is destroyed with no thread started, which is why the destructor
// tests joinable().
core::Result<std::unique_ptr<PersistentStorage>> PersistentStorage::create(Defaults defaults, Options options) {
    std::unique_ptr<PersistentStorage> store(new PersistentStorage(std::move(options)));
    if (auto r = store->readAll(defaults); !r) {
        return logg::logAndReturnError(LOGG_HERE, r.error(), "Failed to read all settings");
    }
    // The raw pointer stays good when the returned unique_ptr is moved, since the store itself
    // does not move, and the destructor joins the thread before any member goes away.
    store->thread_ = std::thread([s = store.get()] { s->run(); });
    return store;
}

PersistentStorage::~PersistentStorage() {
    {
        // Changing the flag under the lock keeps the thread from testing it just before the change
        // and then sleeping through the notification. The join below waits for run() to finish its
        // last writeback, so destruction can take as long as the backend does.
        std::lock_guard guard(wakeLock_);
        running_ = false;
    }
    wakeup_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// A key maps to the same shard for the store's whole life, so one shard lock covers its value, its
// dirty mark and its observers. The const overload must use the same hash.
PersistentStorage::Shard& PersistentStorage::shardOf(std::string_view key) {
    return shards_[std::hash<std::string_view>{}(key) % kShards];
}

const PersistentStorage::Shard& PersistentStorage::shardOf(std::string_view key) const {
    return shards_[std::hash<std::string_view>{}(key) % kShards];
}

// Looks up without converting: an integer read as a double gives ValueTypeMismatch. On either
// error out keeps what it held, so a caller can put a fallback there first.
template <typename T>
core::Result<> PersistentStorage::getAs(std::string_view key, T& out) const {
    const Shard& shard = shardOf(key);
    std::lock_guard guard(shard.lock);
    auto it = shard.values.find(key);
    if (it == shard.values.end()) return Error::KeyNotFound;
    const T* stored = std::get_if<T>(&it->second.value);
    if (!stored) return Error::ValueTypeMismatch;
    out = *stored;
    return {};
}

core::Result<> PersistentStorage::get(std::string_view key, std::string& out) const { return getAs(key, out); }
core::Result<> PersistentStorage::get(std::string_view key, std::uint64_t& out) const { return getAs(key, out); }
core::Result<> PersistentStorage::get(std::string_view key, double& out) const { return getAs(key, out); }

core::Result<> PersistentStorage::set(std::string_view key, const std::string& value, WriteMode mode, Owner owner) {
    // The view borrows the caller's text; write() copies it into the shard before returning.
    const ValueView view(std::in_place_index<0>, value);
    return write(key, &view, mode, "set", owner);
}

core::Result<> PersistentStorage::set(std::string_view key, const char* value, WriteMode mode, Owner owner) {
    // Tested before the view is built, because making a string_view from a null pointer is
    // undefined.
    if (!value) return std::errc::invalid_argument;
    const ValueView view(std::in_place_index<0>, value);
    return write(key, &view, mode, "set", owner);
}

core::Result<> PersistentStorage::set(std::string_view key, std::uint64_t value, WriteMode mode, Owner owner) {
    const ValueView view(value);
    return write(key, &view, mode, "set", owner);
}

core::Result<> PersistentStorage::set(std::string_view key, double value, WriteMode mode, Owner owner) {
    const ValueView view(value);
    return write(key, &view, mode, "set", owner);
}

std::optional<Owner> PersistentStorage::ownerOf(std::string_view key) const {
    const Shard& shard = shardOf(key);
    std::lock_guard guard(shard.lock);
    const auto it = shard.values.find(key);
    if (it == shard.values.end()) return std::nullopt;
    return it->second.owner;
}

// Keys that share a prefix lie next to each other in a sorted map, so each shard's walk starts at
// the first possible key and stops at the first that does not match: for "a." among "a", "a.x",
// "a.y" and "b" it visits the middle two. The shards are locked one after another, so with writers
// running the total need not match any single moment.
std::size_t PersistentStorage::countHeld(std::string_view prefix, Owner owner) const {
    std::size_t count = 0;
    for (const Shard& shard : shards_) {
        std::lock_guard guard(shard.lock);
        for (auto it = shard.values.lower_bound(prefix); it != shard.values.end() && it->first.starts_with(prefix); ++it) {
            if (it->second.owner == owner) ++count;
        }
    }
    return count;
}

// A null value tells write() to erase. Erasing a key that is not held succeeds.
core::Result<> PersistentStorage::erase(std::string_view key, WriteMode mode) {
    return write(key, nullptr, mode, "erase");
}

// The cost charged against the byte limits: the key's length plus the text's, or plus 8 for a
// number, so "seed" with an integer costs 12. The overload for views must give the same result,
// since a value is charged through one and given back through the other.
std::size_t PersistentStorage::sizeOf(std::string_view key, const Value& value) {
    const auto* text = std::get_if<std::string>(&value);
    return key.size() + (text ? text->size() : sizeof(std::uint64_t));
}

std::size_t PersistentStorage::sizeOf(std::string_view key, const ValueView& value) {
    const auto* text = std::get_if<std::string_view>(&value);
    return key.size() + (text ? text->size() : sizeof(std::uint64_t));
}

namespace {

// Whether a count stays within its bound, or at least does not grow: a store
// loaded above a bound (written with other limits) keeps what it holds.
bool fits(std::size_t before, std::size_t after, std::size_t bound) { return after <= before || after <= bound; }

}  // namespace

// Charges a write before it is made; the caller holds the key's shard lock, so previous and
// oldSize cannot go stale. It returns false with no count changed if a bound would be broken.
// previous is null for a new key, and oldSize is then 0.
bool PersistentStorage::account(const Owner* previous, std::size_t oldSize, Owner owner, std::size_t newSize) {
    const bool moves = previous && *previous != owner;
    // Replacing a value by one of its size, the usual set, changes nothing here.
    if (previous && !moves && newSize == oldSize) return true;
    std::lock_guard guard(limitsLock_);
    // The old size is part of the total, so taking it off first cannot wrap below zero: with 100
    // bytes held, replacing 12 by 20 gives 108.
    const Usage total{total_.keys + (previous ? 0 : 1), total_.bytes - oldSize + newSize};
    if (!fits(total_.keys, total.keys, options_.maxKeys) || !fits(total_.bytes, total.bytes, options_.maxTotalBytes)) {
        return false;
    }
    std::optional<Usage> mine;
    if (!owner.isService()) {
        // A user's key leaves the service's reserve of the whole store free,
        // and stays within the user's share.
        const std::size_t keys = options_.maxKeys - std::min(options_.serviceKeys, options_.maxKeys);
        // Capping the reserve at the store's own bound keeps the subtraction from wrapping: a
        // bound of 100 with a reserve of 150 leaves users 0 bytes, not a huge number.
        const std::size_t bytes = options_.maxTotalBytes - std::min(options_.serviceBytes, options_.maxTotalBytes);
        if (!fits(total_.keys, total.keys, keys) || !fits(total_.bytes, total.bytes, bytes)) return false;
        const auto held = users_.find(owner.uid());
        const Usage before = held == users_.end() ? Usage{} : held->second;
        // Replacing the user's own value swaps sizes; a new key, or one taken over from another
        // owner, adds a key at its full size. For a user with 2 keys and 30 bytes, replacing 10
        // bytes by 14 gives 2 keys and 34 bytes, while taking over a key of 14 gives 3 and 44.
        mine = previous && !moves ? Usage{before.keys, before.bytes - oldSize + newSize}
                                  : Usage{before.keys + 1, before.bytes + newSize};
        if (!fits(before.keys, mine->keys, options_.userKeys) || !fits(before.bytes, mine->bytes, options_.userBytes)) {
            return false;
        }
    }
    // Every check has passed by now, so the total, the new owner's share and the former owner's
    // share change together under one lock.
    total_ = total;
    if (mine) users_[owner.uid()] = *mine;
    if (moves && !previous->isService()) {
        Usage& theirs = users_[previous->uid()];
        theirs.keys -= 1;
        theirs.bytes -= oldSize;
        // Users without keys are dropped, so the map grows only with the users that hold
        // something.
        if (theirs.keys == 0) users_.erase(previous->uid());
    }
    return true;
}

// Undoes the charge for an erased key. The size must be the one held just before the erase, or the
// counts drift away from the contents.
void PersistentStorage::release(Owner owner, std::size_t size) {
    std::lock_guard guard(limitsLock_);
    total_.keys -= 1;
    total_.bytes -= size;
    if (owner.isService()) return;
    Usage& mine = users_[owner.uid()];
    mine.keys -= 1;
    mine.bytes -= size;
    if (mine.keys == 0) users_.erase(owner.uid());
}

namespace {

void assign(Value& stored, std::string_view text) {
    // A string already held is assigned in place, which can reuse its buffer; a number is replaced
    // by a new string.
    if (auto* held = std::get_if<std::string>(&stored)) {
        held->assign(text);
    } else {
        stored.emplace<std::string>(text);
    }
}

}  // namespace

// The common path of every set and erase. Under the shard's lock it charges the limits, then
// changes the value, then marks the key dirty, so a refused set leaves no trace. The mode then
// decides who writes it back: Immediate commits in this thread and returns its result, Signal
// wakes the store's thread, and Deferred leaves the key for whichever pass comes next.
core::Result<> PersistentStorage::write(std::string_view key, const ValueView* value, WriteMode mode,
                                       std::string_view action, Owner owner) {
    Shard& shard = shardOf(key);
    std::unique_lock guard(shard.lock);
    // One search serves twice: it finds the key if it is held and otherwise gives the hint for
    // inserting it.
    auto it = shard.values.lower_bound(key);
    const bool held = it != shard.values.end() && it->first == key;
    const std::size_t oldSize = held ? sizeOf(key, it->second.value) : 0;
    // A copy, because the entry's owner is overwritten, or the entry erased, before the last use
    // below.
    const std::optional<Owner> previous = held ? std::optional(it->second.owner) : std::nullopt;
    if (value) {
        if (!account(previous ? &*previous : nullptr, oldSize, owner, sizeOf(key, *value))) {
            return std::errc::value_too_large;
        }
        // The zero is a placeholder; the branches below put in the real value and its type.
        if (!held) it = shard.values.emplace_hint(it, std::string(key), Entry{std::uint64_t{0}, owner});
        if (const auto* text = std::get_if<std::string_view>(value)) {
            assign(it->second.value, *text);
        } else if (const auto* number = std::get_if<std::uint64_t>(value)) {
            it->second.value = *number;
        } else {
            it->second.value = std::get<double>(*value);
        }
        it->second.owner = owner;
        // The record names only users' keys, so it changes when a key changes hands or a user
        // creates one, but not when the service adds its own.
        if (previous ? *previous != owner : !owner.isService()) ownersChanged_.store(true);
    } else if (held) {
        release(*previous, oldSize);
        shard.values.erase(it);
        if (!previous->isService()) ownersChanged_.store(true);
    }
    // An erase marks its key too, even one not found, so that the next pass deletes it from the
    // backing store.
    if (auto d = shard.dirty.lower_bound(key); d == shard.dirty.end() || *d != key) shard.dirty.emplace_hint(d, key);

    if (mode == WriteMode::Immediate) {
        // commit() locks every shard, this one included, so keeping the lock here would deadlock.
        guard.unlock();
        if (auto r = commit(); !r) {
            return logg::logAndReturnErrorFmt(LOGG_HERE, r.error(), "Failed to {} '{}'", action, key);
        }
        return {};
    }
    // Copied under the lock: an observer added or removed meanwhile on another
    // thread must not change the sets being walked.
    const std::vector<Observer> observers = observersOf(shard, key);
    if (mode == WriteMode::Signal) {
        guard.unlock();
        // Only the first write since the thread took its keys wakes it; the
        // later ones are in its next copy all the same.
        if (!signalled_.load(std::memory_order_relaxed) && !signalled_.exchange(true)) {
            {
                // Taken once: the thread is then either waiting, and woken,
                // or yet to test the flag.
                std::lock_guard wake(wakeLock_);
            }
            wakeup_.notify_one();
        }
    }
    if (!observers.empty()) {
        const std::string copy(key);
        for (const auto& observer : observers) (*observer)(copy);
    }
    return {};
}

// Writes the dirty keys without clearing their marks, so the thread's next pass writes them once
// more. That also means a failed commit loses nothing: the values stay in memory and their keys
// stay dirty.
core::Result<> PersistentStorage::commit() {
    if (auto r = writeDirty(false); !r) return logg::logAndReturnError(LOGG_HERE, r.error(), "Failed to commit");
    return {};
}

// Holds all the shard locks at once, so the copy shows one moment of the whole store: if a writer
// sets one key and then another, the second cannot appear new with the first still old.
PersistentStorage::Snapshot PersistentStorage::snapshotOfDirty(bool takeDirty) {
    std::array<std::unique_lock<std::mutex>, kShards> locks;
    for (std::size_t i = 0; i < kShards; ++i) locks[i] = std::unique_lock(shards_[i].lock);
    std::size_t dirty = 0;
    for (const Shard& shard : shards_) dirty += shard.dirty.size();
    Snapshot snapshot;
    snapshot.values.reserve(dirty);
    for (Shard& shard : shards_) {
        for (const auto& name : shard.dirty) {
            auto it = shard.values.find(name);
            // A dirty key without a value was erased; the empty optional tells writeback() to
            // delete it.
            snapshot.values.emplace_back(name, it == shard.values.end() ? std::nullopt
                                                                        : std::optional<Value>(it->second.value));
        }
        if (takeDirty) shard.dirty.clear();
    }
    // Every write that changed who holds a key marked it dirty, so the record
    // goes with the values it describes.
    if (takeDirty ? ownersChanged_.exchange(false) : ownersChanged_.load()) snapshot.owners = encodeOwners();
    // The snapshot owns its copies, so sorting and the slow writes after it need not hold up
    // readers and writers. Sorting undoes the hash's scattering, so values go out in name order.
    for (auto& lock : locks) lock.unlock();
    std::sort(snapshot.values.begin(), snapshot.values.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return snapshot;
}

core::Result<> PersistentStorage::writeDirty(bool takeDirty) {
    // Held from the copy to the end of the write. Otherwise one thread could copy the value 1,
    // another copy and write 2, and the first then put the old 1 back.
    std::lock_guard order(writebackLock_);
    Snapshot snapshot = snapshotOfDirty(takeDirty);
    if (snapshot.empty()) return {};
    auto written = writeback(snapshot);
    // Only a pass that took the marks has to restore them. All the snapshot's keys are marked
    // again, including those that were written, and keys marked dirty meanwhile stay marked.
    if (!written && takeDirty) {
        // The same keys are written again at the retry, with their values then.
        if (snapshot.owners) ownersChanged_.store(true);
        for (auto& entry : snapshot.values) {
            Shard& shard = shardOf(entry.first);
            std::lock_guard guard(shard.lock);
            shard.dirty.insert(std::move(entry.first));
        }
    }
    return written;
}

void PersistentStorage::observe(std::string_view key, Observer observer) {
    if (!observer) return;
    Shard& shard = shardOf(key);
    std::lock_guard guard(shard.lock);
    shard.keyObservers[std::string(key)].insert(std::move(observer));
}

void PersistentStorage::observePrefix(std::string_view prefix, Observer observer) {
    if (!observer) return;
    // A prefix can match keys in any shard, so each gets its own copy of the registration, and a
    // write finds its observers under its own shard's lock. While this loop runs, writes to shards
    // not yet reached do not see the observer.
    for (Shard& shard : shards_) {
        std::lock_guard guard(shard.lock);
        shard.prefixObservers[std::string(prefix)].insert(observer);
    }
}

namespace {
// Removing an unknown name does nothing. An emptied entry is dropped, so observersOf() does not
// keep walking prefixes nobody watches.
template <typename Map>
void removeFrom(Map& map, std::string_view name, const Observer& observer) {
    auto it = map.find(name);
    if (it == map.end()) return;
    it->second.erase(observer);
    if (it->second.empty()) map.erase(it);
}
}  // namespace

void PersistentStorage::removeObserver(std::string_view key, const Observer& observer) {
    Shard& shard = shardOf(key);
    std::lock_guard guard(shard.lock);
    removeFrom(shard.keyObservers, key, observer);
}

void PersistentStorage::removePrefixObserver(std::string_view prefix, const Observer& observer) {
    for (Shard& shard : shards_) {
        std::lock_guard guard(shard.lock);
        removeFrom(shard.prefixObservers, prefix, observer);
    }
}

// The caller holds the shard's lock. Observers of the exact key come first, then those of matching
// prefixes; one registered both ways is listed twice and so called twice for a write.
std::vector<Observer> PersistentStorage::observersOf(const Shard& shard, std::string_view key) {
    std::vector<Observer> out;
    if (auto it = shard.keyObservers.find(key); it != shard.keyObservers.end()) {
        out.insert(out.end(), it->second.begin(), it->second.end());
    }
    for (const auto& [prefix, observers] : shard.prefixObservers) {
        if (key.starts_with(prefix)) out.insert(out.end(), observers.begin(), observers.end());
    }
    return out;
}

// The record: for each user that holds keys, in ascending order, u32 user ID,
// u32 count, then each key as u32 size and its bytes. Keys it does not name
// are the service's.
std::vector<std::uint8_t> PersistentStorage::encodeOwners() const {
    // The views point at names inside the shards, so the caller must keep the shards from
    // changing: snapshotOfDirty() holds all their locks, and readAll() runs before other threads
    // can reach the store.
    std::map<std::uint32_t, std::vector<std::string_view>> byUser;
    std::size_t size = 0;
    for (const Shard& shard : shards_) {
        for (const auto& [name, entry] : shard.values) {
            if (entry.owner.isService()) continue;
            byUser[entry.owner.uid()].push_back(name);
            size += 4 + name.size();
        }
    }
    // Eight bytes for each user's header on top of the names: a user holding "ab" and "c" takes 8
    // + (4 + 2) + (4 + 1) = 19.
    std::vector<std::uint8_t> record(size + 8 * byUser.size());
    // Sized above: no write falls short.
    ByteWriter w(record.data(), record.size());
    for (auto& [uid, names] : byUser) {
        // Names arrive shard by shard; sorting makes the record's bytes depend only on who holds
        // what.
        std::sort(names.begin(), names.end());
        (void)w.writeU32(uid);
        (void)w.writeU32(static_cast<std::uint32_t>(names.size()));
        for (const auto name : names) {
            (void)w.writeU32(static_cast<std::uint32_t>(name.size()));
            (void)w.writeBytes(name.data(), name.size());
        }
    }
    return record;
}

void PersistentStorage::decodeOwners(std::span<const std::uint8_t> record) {
    ByteReader r(record);
    std::string name;
    // The keys named before a cut keep their users; the rest are the service's.
    const auto cutShort = [] {
        (void)logg::logAndReturnError(LOGG_HERE, std::make_error_code(std::errc::bad_message),
                                      "The record of the settings' owners is cut short");
    };
    while (r.remaining() > 0) {
        std::uint32_t uid = 0;
        std::uint32_t count = 0;
        if (r.readU32(uid) || r.readU32(count)) return cutShort();
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint32_t size = 0;
            // The size is checked against what is left before the name is taken, so a damaged one
            // cannot read past the end. A false count needs no such check: the loop stops at the
            // first name that does not fit.
            if (r.readU32(size) || size > r.remaining()) return cutShort();
            name.assign(reinterpret_cast<const char*>(r.data()), size);
            (void)r.skip(size);
            Shard& shard = shardOf(name);
            // A name with no loaded value is passed over, so the record can give a key an owner
            // but cannot create a key.
            if (auto it = shard.values.find(name); it != shard.values.end()) it->second.owner = Owner::user(uid);
        }
    }
}

core::Result<> PersistentStorage::readAll(const Defaults& defaults) {
    // No other thread reaches the store yet: the shards are used without their locks.
    for (Shard& shard : shards_) shard.values.clear();
    auto opened = options_.registry->open();
    if (!opened) return logg::logAndReturnError(LOGG_HERE, opened.error(), "Failed to open registry for settings readAll");
    RegistryKey& key = **opened;
    auto count = key.queryValueCount();
    if (!count) {
        (void)key.close();
        return logg::logAndReturnError(LOGG_HERE, count.error(), "Failed to get key count for settings readAll");
    }

    // An empty registry counts as a first start: the defaults fill the shards through the ordinary
    // set calls and are written out before create() returns. If that write fails, create() fails
    // too. The loading loop below then has nothing to do.
    if (*count == 0) {
        if (defaults) defaults(*this);
        // The defaults' writes marked their keys dirty; they are written here.
        Snapshot all;
        for (Shard& shard : shards_) {
            for (const auto& [name, entry] : shard.values) all.values.emplace_back(name, entry.value);
            shard.dirty.clear();
        }
        if (ownersChanged_.exchange(false)) all.owners = encodeOwners();
        if (auto r = writeback(all); !r) {
            (void)key.close();
            return logg::logAndReturnError(LOGG_HERE, r.error(), "Failed to write initial values");
        }
    }

    std::optional<RegistryValue> owners;
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto value = key.enumerateValue(i);
        if (!value) {
            (void)logg::logAndReturnErrorFmt(LOGG_HERE, value.error(), "Failed to read setting {} for settings readAll", i);
            // One unreadable value costs only that setting; the others still load.
            continue;
        }
        const auto load = [&](Value loaded) { shardOf(value->name).values.insert_or_assign(value->name, Entry{std::move(loaded)}); };
        switch (value->type) {
            case RegistryType::String:
                load(std::string(value->data.begin(), value->data.end()));
                break;
            case RegistryType::Qword:
                if (auto bits = eightBytes(*value, "Incorrect value size for uint64_t stored in REG_QWORD ({} != {})")) {
                    load(*bits);
                }
                break;
            case RegistryType::Binary:
                if (auto bits = eightBytes(*value, "Incorrect value size for double stored in REG_BINARY ({} != {})")) {
                    load(std::bit_cast<double>(*bits));
                }
                break;
            case RegistryType::Owners:
                // Set aside until the loop ends. A record of this type under another name is
                // ignored.
                if (value->name == kOwnersName) owners = std::move(*value);
                break;
            default:
                break;
        }
    }
    // After every value: the record names keys of any order.
    if (owners) decodeOwners(owners->data);

    // Loading bypasses account(), and owners are known only now, so the counts are built afresh
    // from the contents. No bound is applied, so a store over its limits still loads in full.
    total_ = {};
    users_.clear();
    for (const Shard& shard : shards_) {
        for (const auto& [name, entry] : shard.values) {
            const std::size_t size = sizeOf(name, entry.value);
            total_.keys += 1;
            total_.bytes += size;
            if (entry.owner.isService()) continue;
            Usage& mine = users_[entry.owner.uid()];
            mine.keys += 1;
            mine.bytes += size;
        }
    }
    if (auto r = key.close(); !r) return logg::logAndReturnError(LOGG_HERE, r.error(), "Failed to close registry for settings readAll");
    return {};
}

core::Result<> PersistentStorage::writeback(const Snapshot& snapshot) {
    auto opened = options_.registry->open();
    if (!opened) return logg::logAndReturnError(LOGG_HERE, opened.error(), "Failed to open registry for settings writeback");
    RegistryKey& key = **opened;

    // A failure does not stop the loop: the remaining values are still tried, and the first error
    // is the one reported.
    std::optional<std::error_code> firstFailure;
    for (const auto& [name, value] : snapshot.values) {
        // An erased key leaves the backing store too, so that it stays erased
        // after a restart.
        core::Result<> r = value ? storeValue(key, name, *value) : key.deleteValue(name);
        if (!r && !firstFailure) firstFailure = r.error();
    }
    if (snapshot.owners) {
        // When no user holds a key any more, the record is deleted instead of being stored empty.
        core::Result<> r = snapshot.owners->empty() ? key.deleteValue(kOwnersName)
                                                    : key.setValue(kOwnersName, RegistryType::Owners, *snapshot.owners);
        if (!r && !firstFailure) firstFailure = r.error();
    }
    // Closed before the failures are looked at, so the key is closed on both paths. A failed close
    // fails the writeback even if every value was accepted.
    const core::Result<> closed = key.close();
    if (firstFailure) {
        return logg::logAndReturnError(LOGG_HERE, *firstFailure, "Failed to set registry for settings writeback");
    }
    if (!closed) return logg::logAndReturnError(LOGG_HERE, closed.error(), "Failed to close registry for settings writeback");
    return {};
}

// The thread's loop. It holds the wake lock except while writing, so a slow backend blocks neither
// a signalling writer nor the destructor.
void PersistentStorage::run() {
    std::unique_lock guard(wakeLock_);
    // A pass is due when a write signals, when the interval ends, or, after a
    // failed pass, when the retry delay ends; never merely because keys are
    // dirty, so that a late-starting thread or a spurious wakeup cannot run
    // a pass of its own between a caller's writes.
    bool retry = false;
    while (running_) {
        // After a failed pass the pause below has already been the wait, so the next pass starts
        // at once.
        if (!retry) {
            wakeup_.wait_for(guard, options_.writebackInterval, [this] { return !running_ || signalled_.load(); });
        }
        retry = false;
        if (!running_) break;
        // Cleared before the pass copies the keys: a write after this signals
        // again and gets a pass of its own.
        signalled_.store(false);
        // Released for the pass; a signal or stop that arrives meanwhile is not lost, because the
        // predicates test the flags before waiting.
        guard.unlock();
        auto written = writeDirty(true);
        guard.lock();
        if (!written) {
            (void)logg::logAndReturnError(LOGG_HERE, written.error(), "Failed to writeback");
            // Only a stop cuts the pause short: new writes join the keys
            // already waiting for the retry.
            wakeup_.wait_for(guard, options_.retryDelay, [this] { return !running_; });
            retry = true;
        }
    }
    // Writes what is still dirty at shutdown, so deferred settings survive without waiting for the
    // interval.
    guard.unlock();
    if (auto r = writeDirty(true); !r) (void)logg::logAndReturnError(LOGG_HERE, r.error(), "Failed to writeback");
    // The last pass: what it could not write is given up.
    for (Shard& shard : shards_) {
        std::lock_guard last(shard.lock);
        shard.dirty.clear();
    }
}

}  // namespace utils::persistent_storage
