#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "utils/persistent_storage/registry.h"

namespace utils::persistent_storage {

// A registry key held in memory, for tests. Writes apply at once. Each
// operation can be made to fail with a chosen code; the store's writeback
// thread and a test may use it at the same time.
class MemoryRegistry final : public Registry {
public:
    // A default (empty) code lets the operation succeed.
    struct Failures {
        std::error_code open{};
        std::error_code query{};
        std::error_code enumerate{};
        std::error_code close{};
        std::error_code remove{};
        // setValue fails with setError for these names only.
        std::set<std::string, std::less<>> setNames{};
        std::error_code setError{};
    };

    core::Result<std::unique_ptr<RegistryKey>> open() override;

    void setFailures(Failures failures);
    // Stores a value as a backend might hold it, bypassing the store's encoding.
    void put(RegistryValue value);
    void clear();

    std::map<std::string, RegistryValue, std::less<>> values() const;
    std::optional<RegistryValue> find(std::string_view name) const;
    // Successful close() calls: one per writeback (and per readAll).
    std::size_t closeCount() const;

private:
    friend class MemoryRegistryKey;

    mutable std::mutex mutex_;
    std::map<std::string, RegistryValue, std::less<>> values_;
    Failures failures_;
    std::size_t closes_ = 0;
};

}  // namespace utils::persistent_storage
