#include "utils/persistent_storage/persistent_storage.h"

#include <array>
#include <bit>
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
            return key.setValue(name, RegistryType::Binary, littleEndian(std::bit_cast<std::uint64_t>(std::get<2>(value))));
        default:
            return logg::logAndReturnError(LOGG_HERE, std::make_error_code(std::errc::invalid_argument),
                                           "Invalid variant type");
    }
}

}  // namespace

PersistentStorage::PersistentStorage(Options options) : options_(std::move(options)) {
    if (!options_.registry) options_.registry = std::make_shared<FileRegistry>(FileRegistry::defaultFile());
}

core::Result<std::unique_ptr<PersistentStorage>> PersistentStorage::create(Defaults defaults) {
    return create(std::move(defaults), Options{});
}

core::Result<std::unique_ptr<PersistentStorage>> PersistentStorage::create(Defaults defaults, Options options) {
    std::unique_ptr<PersistentStorage> store(new PersistentStorage(std::move(options)));
    if (auto r = store->readAll(defaults); !r) {
        return logg::logAndReturnError(LOGG_HERE, r.error(), "Failed to read all settings");
    }
    store->thread_ = std::thread([s = store.get()] { s->run(); });
    return store;
}

PersistentStorage::~PersistentStorage() {
    {
        std::lock_guard guard(lock_);
        running_ = false;
    }
    wakeup_.notify_all();
    if (thread_.joinable()) thread_.join();
}

template <typename T>
core::Result<> PersistentStorage::getAs(std::string_view key, T& out) const {
    std::lock_guard guard(lock_);
    auto it = values_.find(key);
    if (it == values_.end()) return Error::KeyNotFound;
    const T* stored = std::get_if<T>(&it->second);
    if (!stored) return Error::ValueTypeMismatch;
    out = *stored;
    return {};
}

core::Result<> PersistentStorage::get(std::string_view key, std::string& out) const { return getAs(key, out); }
core::Result<> PersistentStorage::get(std::string_view key, std::uint64_t& out) const { return getAs(key, out); }
core::Result<> PersistentStorage::get(std::string_view key, double& out) const { return getAs(key, out); }

core::Result<> PersistentStorage::set(std::string_view key, const std::string& value, WriteMode mode) {
    return write(key, Value(value), mode, "set");
}

core::Result<> PersistentStorage::set(std::string_view key, const char* value, WriteMode mode) {
    if (!value) return std::errc::invalid_argument;
    return set(key, std::string(value), mode);
}

core::Result<> PersistentStorage::set(std::string_view key, std::uint64_t value, WriteMode mode) {
    return write(key, Value(value), mode, "set");
}

core::Result<> PersistentStorage::set(std::string_view key, double value, WriteMode mode) {
    return write(key, Value(value), mode, "set");
}

core::Result<> PersistentStorage::erase(std::string_view key, WriteMode mode) {
    return write(key, std::nullopt, mode, "erase");
}

std::size_t PersistentStorage::sizeOf(const std::string& key, const Value& value) {
    const auto* text = std::get_if<std::string>(&value);
    return key.size() + (text ? text->size() : sizeof(std::uint64_t));
}

core::Result<> PersistentStorage::write(std::string_view key, std::optional<Value> value, WriteMode mode,
                                       std::string_view action) {
    std::unique_lock guard(lock_);
    std::string name(key);
    auto it = values_.find(name);
    const std::size_t oldSize = it == values_.end() ? 0 : sizeOf(name, it->second);
    if (value) {
        const std::size_t newSize = sizeOf(name, *value);
        if ((it == values_.end() && values_.size() >= options_.maxKeys) ||
            (newSize > oldSize && totalBytes_ - oldSize + newSize > options_.maxTotalBytes)) {
            return std::errc::value_too_large;
        }
        totalBytes_ = totalBytes_ - oldSize + newSize;
        values_.insert_or_assign(name, std::move(*value));
    } else if (it != values_.end()) {
        totalBytes_ -= oldSize;
        values_.erase(it);
    }
    dirty_.insert(name);

    if (mode == WriteMode::Immediate) {
        guard.unlock();
        if (auto r = commit(); !r) {
            return logg::logAndReturnErrorFmt(LOGG_HERE, r.error(), "Failed to {} '{}'", action, name);
        }
        return {};
    }
    // Copied under the lock: an observer added or removed meanwhile on another
    // thread must not change the sets being walked.
    const std::vector<Observer> observers = observersOf(name);
    if (mode == WriteMode::Signal) {
        signalled_ = true;
        guard.unlock();
        wakeup_.notify_one();
    }
    for (const auto& observer : observers) (*observer)(name);
    return {};
}

core::Result<> PersistentStorage::commit() {
    if (auto r = writeDirty(false); !r) return logg::logAndReturnError(LOGG_HERE, r.error(), "Failed to commit");
    return {};
}

PersistentStorage::Snapshot PersistentStorage::snapshotOf(const KeySet& keys) const {
    Snapshot snapshot;
    snapshot.reserve(keys.size());
    for (const auto& name : keys) {
        auto it = values_.find(name);
        snapshot.emplace_back(name, it == values_.end() ? std::nullopt : std::optional<Value>(it->second));
    }
    return snapshot;
}

core::Result<> PersistentStorage::writeDirty(bool takeDirty) {
    std::lock_guard order(writebackLock_);
    Snapshot snapshot;
    {
        std::lock_guard guard(lock_);
        if (dirty_.empty()) return {};
        snapshot = snapshotOf(dirty_);
        if (takeDirty) dirty_.clear();
    }
    auto written = writeback(snapshot);
    if (!written && takeDirty) {
        // The same keys are written again at the retry, with their values then.
        std::lock_guard guard(lock_);
        for (auto& entry : snapshot) dirty_.insert(std::move(entry.first));
    }
    return written;
}

void PersistentStorage::observe(std::string_view key, Observer observer) {
    if (!observer) return;
    std::lock_guard guard(lock_);
    keyObservers_[std::string(key)].insert(std::move(observer));
}

void PersistentStorage::observePrefix(std::string_view prefix, Observer observer) {
    if (!observer) return;
    std::lock_guard guard(lock_);
    prefixObservers_[std::string(prefix)].insert(std::move(observer));
}

namespace {
template <typename Map>
void removeFrom(Map& map, std::string_view name, const Observer& observer) {
    auto it = map.find(name);
    if (it == map.end()) return;
    it->second.erase(observer);
    if (it->second.empty()) map.erase(it);
}
}  // namespace

void PersistentStorage::removeObserver(std::string_view key, const Observer& observer) {
    std::lock_guard guard(lock_);
    removeFrom(keyObservers_, key, observer);
}

void PersistentStorage::removePrefixObserver(std::string_view prefix, const Observer& observer) {
    std::lock_guard guard(lock_);
    removeFrom(prefixObservers_, prefix, observer);
}

std::vector<Observer> PersistentStorage::observersOf(const std::string& key) const {
    std::vector<Observer> out;
    if (auto it = keyObservers_.find(key); it != keyObservers_.end()) {
        out.insert(out.end(), it->second.begin(), it->second.end());
    }
    for (const auto& [prefix, observers] : prefixObservers_) {
        if (key.starts_with(prefix)) out.insert(out.end(), observers.begin(), observers.end());
    }
    return out;
}

core::Result<> PersistentStorage::readAll(const Defaults& defaults) {
    values_.clear();
    auto opened = options_.registry->open();
    if (!opened) return logg::logAndReturnError(LOGG_HERE, opened.error(), "Failed to open registry for settings readAll");
    RegistryKey& key = **opened;
    auto count = key.queryValueCount();
    if (!count) {
        (void)key.close();
        return logg::logAndReturnError(LOGG_HERE, count.error(), "Failed to get key count for settings readAll");
    }

    if (*count == 0) {
        if (defaults) defaults(*this);
        // The defaults' writes marked their keys dirty; they are written here.
        Snapshot all;
        for (const auto& [name, value] : values_) all.emplace_back(name, value);
        dirty_.clear();
        if (auto r = writeback(all); !r) {
            (void)key.close();
            return logg::logAndReturnError(LOGG_HERE, r.error(), "Failed to write initial values");
        }
    }

    for (std::uint32_t i = 0; i < *count; ++i) {
        auto value = key.enumerateValue(i);
        if (!value) {
            (void)logg::logAndReturnErrorFmt(LOGG_HERE, value.error(), "Failed to read setting {} for settings readAll", i);
            continue;
        }
        switch (value->type) {
            case RegistryType::String:
                values_.insert_or_assign(value->name, std::string(value->data.begin(), value->data.end()));
                break;
            case RegistryType::Qword:
                if (auto bits = eightBytes(*value, "Incorrect value size for uint64_t stored in REG_QWORD ({} != {})")) {
                    values_.insert_or_assign(value->name, *bits);
                }
                break;
            case RegistryType::Binary:
                if (auto bits = eightBytes(*value, "Incorrect value size for double stored in REG_BINARY ({} != {})")) {
                    values_.insert_or_assign(value->name, std::bit_cast<double>(*bits));
                }
                break;
            default:
                break;
        }
    }

    totalBytes_ = 0;
    for (const auto& [name, value] : values_) totalBytes_ += sizeOf(name, value);
    if (auto r = key.close(); !r) return logg::logAndReturnError(LOGG_HERE, r.error(), "Failed to close registry for settings readAll");
    return {};
}

core::Result<> PersistentStorage::writeback(const Snapshot& snapshot) {
    auto opened = options_.registry->open();
    if (!opened) return logg::logAndReturnError(LOGG_HERE, opened.error(), "Failed to open registry for settings writeback");
    RegistryKey& key = **opened;

    std::optional<std::error_code> firstFailure;
    for (const auto& [name, value] : snapshot) {
        // An erased key leaves the backing store too, so that it stays erased
        // after a restart.
        core::Result<> r = value ? storeValue(key, name, *value) : key.deleteValue(name);
        if (!r && !firstFailure) firstFailure = r.error();
    }
    const core::Result<> closed = key.close();
    if (firstFailure) {
        return logg::logAndReturnError(LOGG_HERE, *firstFailure, "Failed to set registry for settings writeback");
    }
    if (!closed) return logg::logAndReturnError(LOGG_HERE, closed.error(), "Failed to close registry for settings writeback");
    return {};
}

void PersistentStorage::run() {
    std::unique_lock guard(lock_);
    // A pass is due when a write signals, when the interval ends, or, after a
    // failed pass, when the retry delay ends; never merely because keys are
    // dirty, so that a late-starting thread or a spurious wakeup cannot run
    // a pass of its own between a caller's writes.
    bool retry = false;
    while (running_) {
        if (!retry) wakeup_.wait_for(guard, options_.writebackInterval, [this] { return !running_ || signalled_; });
        signalled_ = false;
        retry = false;
        if (!running_ || dirty_.empty()) continue;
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
    guard.unlock();
    if (auto r = writeDirty(true); !r) (void)logg::logAndReturnError(LOGG_HERE, r.error(), "Failed to writeback");
    // The last pass: what it could not write is given up.
    std::lock_guard last(lock_);
    dirty_.clear();
}

}  // namespace utils::persistent_storage
