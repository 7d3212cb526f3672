/*
 * Turns a list of named values into one byte buffer and back. encode sizes the buffer in a first
 * pass and fills it in a second, while decode tests the header and then walks the records, each
 * one's own sizes leading to the next. A bad header or an overlong record ends the walk, a failed
 * check drops one record, and the values read so far are still returned. Both directions share
 * recordCheck, so they must cover the same bytes.
 */
#include "utils/persistent_storage/settings_file.h"

#include <array>
#include <system_error>

#include "logg/log.h"
#include "utils/byte_cursor.h"
#include "utils/crc32c.h"

namespace utils::persistent_storage::settings_file {
namespace {

constexpr std::array<std::uint8_t, 8> kMagic{'Q', 'V', 'S', 'E', 'T', 'T', 'N', 'G'};
constexpr std::size_t kHeaderSize = kMagic.size() + 4 + 4;
constexpr std::size_t kRecordFixedSize = 4 + 4 + 4;
constexpr std::size_t kCheckSize = 4;

// Starts from 0 on each call, so a record's check depends on its own bytes alone and holds even
// when an earlier record was dropped.
std::uint32_t recordCheck(std::span<const std::uint8_t> bytes) {
    std::uint32_t crc = 0;
    utils::crc32c(crc, bytes.data(), bytes.size());
    return crc;
}

void damaged(std::string_view origin, std::string_view what) {
    (void)logg::logAndReturnErrorFmt(LOGG_HERE, std::make_error_code(std::errc::bad_message),
                                     "Settings file '{}': {}", origin, what);
}

}  // namespace

std::vector<std::uint8_t> encode(std::span<const RegistryValue> values) {
    std::size_t total = kHeaderSize;
    // A 3-byte name with an 8-byte double takes 12 + 3 + 8 + 4 = 27 bytes.
    for (const auto& v : values) total += kRecordFixedSize + v.name.size() + v.data.size() + kCheckSize;
    std::vector<std::uint8_t> out(total);
    // The sizes were computed above and every field fits in u32 (the key
    // refuses larger values), so none of these writes can fall short.
    ByteWriter w(out.data(), out.size());
    (void)w.writeBytes(kMagic.data(), kMagic.size());
    (void)w.writeU32(kVersion);
    (void)w.writeU32(static_cast<std::uint32_t>(values.size()));
    for (const auto& v : values) {
        // Marks where the record begins, so that the check written last also covers the type and
        // both sizes.
        std::uint8_t* start = w.data();
        (void)w.writeU32(static_cast<std::uint32_t>(v.type));
        (void)w.writeU32(static_cast<std::uint32_t>(v.name.size()));
        (void)w.writeU32(static_cast<std::uint32_t>(v.data.size()));
        (void)w.writeBytes(v.name.data(), v.name.size());
        (void)w.writeBytes(v.data.data(), v.data.size());
        (void)w.writeU32(recordCheck({start, static_cast<std::size_t>(w.data() - start)}));
    }
    return out;
}

Decoded decode(std::span<const std::uint8_t> bytes, std::string_view origin) {
    Decoded out;
    // No bytes at all count as an intact store without values, and nothing is logged.
    if (bytes.empty()) return out;
    ByteReader r(bytes);
    std::array<std::uint8_t, kMagic.size()> magic{};
    std::uint32_t version = 0;
    std::uint32_t count = 0;
    if (r.readBytes(magic.data(), magic.size()) || r.readU32(version) || r.readU32(count)) {
        damaged(origin, "cut short in its header");
        out.intact = false;
        return out;
    }
    if (magic != kMagic) {
        damaged(origin, "not a settings file");
        out.intact = false;
        return out;
    }
    if (version != kVersion) {
        damaged(origin, fmt::format("unknown format version {}", version));
        out.intact = false;
        return out;
    }

    std::uint32_t index = 0;
    for (; r.remaining() > 0; ++index) {
        const std::uint8_t* start = r.data();
        std::uint32_t type = 0;
        std::uint32_t nameSize = 0;
        std::uint32_t dataSize = 0;
        // The sum is made in 64 bits: sizes of 0xFFFFFFFF and 1 would wrap to 0 in 32 bits and
        // pass. Testing before the buffers are made also keeps a damaged size from causing a huge
        // allocation.
        if (r.readU32(type) || r.readU32(nameSize) || r.readU32(dataSize) ||
            std::uint64_t{nameSize} + dataSize + kCheckSize > r.remaining()) {
            // A size that runs past the end leaves no way to find the next
            // record: everything from here on is lost.
            damaged(origin, fmt::format("record {} is cut short", index));
            out.intact = false;
            return out;
        }
        RegistryValue value{std::string(nameSize, '\0'), static_cast<RegistryType>(type),
                            std::vector<std::uint8_t>(dataSize)};
        std::uint32_t check = 0;
        (void)r.readBytes(value.name.data(), nameSize);
        (void)r.readBytes(value.data.data(), dataSize);
        // Must be taken before the stored check is read, or those 4 bytes would be counted too.
        const auto covered = static_cast<std::size_t>(r.data() - start);
        (void)r.readU32(check);
        if (check != recordCheck({start, covered})) {
            damaged(origin, fmt::format("record {} is damaged", index));
            out.intact = false;
            // The reader already stands past this record, and index still counts it, so the total
            // below stays comparable.
            continue;
        }
        out.values.push_back(std::move(value));
    }
    // Catches a file that ends exactly between two records, which the walk alone takes for a
    // normal end.
    if (index != count) {
        damaged(origin, fmt::format("holds {} records of {}", index, count));
        out.intact = false;
    }
    return out;
}

}  // namespace utils::persistent_storage::settings_file
