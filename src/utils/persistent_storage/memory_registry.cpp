/*
 * Keeps a registry's values in a mutex-guarded map and applies each change at once. open() hands
 * out a key that holds only a reference back to the registry, so the registry must outlive its
 * keys, and keys opened one after another work on the same values. A key's operations take the
 * registry's mutex and look at the configured failures before they touch the map, so an operation
 * made to fail changes nothing.
 */
#include "utils/persistent_storage/memory_registry.h"

#include <iterator>

namespace utils::persistent_storage {

class MemoryRegistryKey final : public RegistryKey {
public:
    explicit MemoryRegistryKey(MemoryRegistry& registry) : registry_(registry) {}

    core::Result<std::uint32_t> queryValueCount() override {
        std::lock_guard guard(registry_.mutex_);
        if (registry_.failures_.query) return registry_.failures_.query;
        return static_cast<std::uint32_t>(registry_.values_.size());
    }

    // The index is a position in the map's name order, so inserting or removing a name between two
    // calls shifts the values after it. With three values, 0 to 2 are valid and 3 gives
    // no_such_file_or_directory.
    core::Result<RegistryValue> enumerateValue(std::uint32_t index) override {
        std::lock_guard guard(registry_.mutex_);
        if (registry_.failures_.enumerate) return registry_.failures_.enumerate;
        if (index >= registry_.values_.size()) return std::errc::no_such_file_or_directory;
        return std::next(registry_.values_.begin(), index)->second;
    }

    core::Result<> setValue(std::string_view name, RegistryType type, std::span<const std::uint8_t> data) override {
        std::lock_guard guard(registry_.mutex_);
        const auto& f = registry_.failures_;
        if (f.setNames.contains(name)) return f.setError;
        registry_.values_.insert_or_assign(std::string(name),
                                           RegistryValue{std::string(name), type, {data.begin(), data.end()}});
        return {};
    }

    core::Result<> deleteValue(std::string_view name) override {
        std::lock_guard guard(registry_.mutex_);
        if (registry_.failures_.remove) return registry_.failures_.remove;
        // Removing a name that is not there succeeds, so erasing a setting that was never written
        // back is no error.
        if (auto it = registry_.values_.find(name); it != registry_.values_.end()) registry_.values_.erase(it);
        return {};
    }

    core::Result<> close() override {
        std::lock_guard guard(registry_.mutex_);
        if (registry_.failures_.close) return registry_.failures_.close;
        // Reached only when close succeeds; values set before a failed close stay in the map all
        // the same.
        ++registry_.closes_;
        return {};
    }

private:
    MemoryRegistry& registry_;
};

core::Result<std::unique_ptr<RegistryKey>> MemoryRegistry::open() {
    std::lock_guard guard(mutex_);
    if (failures_.open) return failures_.open;
    return std::unique_ptr<RegistryKey>(std::make_unique<MemoryRegistryKey>(*this));
}

void MemoryRegistry::setFailures(Failures failures) {
    std::lock_guard guard(mutex_);
    failures_ = std::move(failures);
}

void MemoryRegistry::put(RegistryValue value) {
    std::lock_guard guard(mutex_);
    // Copied out first, so that the map's key does not depend on a string inside the value being
    // moved from.
    std::string name = value.name;
    values_.insert_or_assign(std::move(name), std::move(value));
}

void MemoryRegistry::clear() {
    std::lock_guard guard(mutex_);
    values_.clear();
}

std::map<std::string, RegistryValue, std::less<>> MemoryRegistry::values() const {
    std::lock_guard guard(mutex_);
    return values_;
}

std::optional<RegistryValue> MemoryRegistry::find(std::string_view name) const {
    std::lock_guard guard(mutex_);
    if (auto it = values_.find(name); it != values_.end()) return it->second;
    return std::nullopt;
}

std::size_t MemoryRegistry::closeCount() const {
    std::lock_guard guard(mutex_);
    return closes_;
}

}  // namespace utils::persistent_storage
