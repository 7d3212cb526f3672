#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "utils/persistent_storage/registry.h"

// The layout of the settings file, all integers little-endian:
//   header: magic "QVSETTNG", u32 format version (1), u32 number of records
//   record: u32 type, u32 name size, u32 data size, name bytes, data bytes,
//           u32 CRC-32C of the record's bytes before it
// The file is only ever replaced whole, so a torn write cannot reach it; the
// sizes and checks are there for a file damaged at rest, so that one bad
// record costs that value alone.
namespace utils::persistent_storage::settings_file {

inline constexpr std::uint32_t kVersion = 1;

std::vector<std::uint8_t> encode(std::span<const RegistryValue> values);

struct Decoded {
    std::vector<RegistryValue> values;
    // False when anything was left out: a damaged or cut-short record, a
    // missing tail, an unknown header.
    bool intact = true;
};

// Never fails: whatever cannot be read is logged, naming origin, and left out.
Decoded decode(std::span<const std::uint8_t> bytes, std::string_view origin);

}  // namespace utils::persistent_storage::settings_file
