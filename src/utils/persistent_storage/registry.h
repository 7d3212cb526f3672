#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

// The store's backing: a registry-like key holding named, typed values. The
// settings store sees only this seam; the service uses a file in the state
// folder, tests an in-memory key whose operations can be made to fail.
namespace utils::persistent_storage {

// Type tags of stored values. A backend may hand back tags outside this list
// (a value written by something else); the store skips those.
enum class RegistryType : std::uint32_t {
    String = 1,  // the bytes of the text, as the client sent them
    Binary = 3,  // a double: the 8 bytes of its IEEE 754 form, little-endian
    Qword = 11,  // an unsigned 64-bit integer, 8 bytes little-endian
    // The store's own record of which user holds which key, under a name no
    // setting can have; a reader that does not know it skips it as any other
    // unknown tag, and a store without it holds only the service's keys.
    Owners = 0x100,
};

struct RegistryValue {
    std::string name;
    RegistryType type;
    std::vector<std::uint8_t> data;

    bool operator==(const RegistryValue&) const = default;
};

// An opened key. Its values are enumerated by index in ascending name order.
// Writes take effect for good only once close() has succeeded; a key
// destroyed without close() may drop them.
class RegistryKey {
public:
    virtual ~RegistryKey() = default;

    [[nodiscard]] virtual core::Result<std::uint32_t> queryValueCount() = 0;
    [[nodiscard]] virtual core::Result<RegistryValue> enumerateValue(std::uint32_t index) = 0;
    [[nodiscard]] virtual core::Result<> setValue(std::string_view name, RegistryType type,
                                                  std::span<const std::uint8_t> data) = 0;
    // Removing a name that holds no value succeeds: an erase must not be
    // retried for ever because the value was never written.
    [[nodiscard]] virtual core::Result<> deleteValue(std::string_view name) = 0;
    [[nodiscard]] virtual core::Result<> close() = 0;
};

class Registry {
public:
    virtual ~Registry() = default;

    // Opens the settings key, creating it empty when absent.
    [[nodiscard]] virtual core::Result<std::unique_ptr<RegistryKey>> open() = 0;
};

}  // namespace utils::persistent_storage
