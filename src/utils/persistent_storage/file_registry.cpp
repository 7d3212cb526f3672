/*
 * Keeps a settings key in memory as a sorted list of values and writes it back to its file as a
 * whole. open() makes the folder, reads and decodes the file and hands the values to a
 * FileRegistryKey, whose setValue() and deleteValue() change only that list. Nothing reaches the
 * disk until close(), so a key dropped without it loses its changes.
 */
#include "utils/persistent_storage/file_registry.h"

#include <algorithm>
#include <limits>
#include <map>
#include <system_error>

#include "core/paths.h"
#include "logg/log.h"
#include "utils/persistent_storage/durable_file.h"
#include "utils/persistent_storage/settings_file.h"

namespace utils::persistent_storage {
namespace {

// Sorted by name, one value per name. A damaged file might name a value
// twice; the later record wins, as it would have had they been written in order.
std::vector<RegistryValue> byName(std::vector<RegistryValue> decoded) {
    std::map<std::string, RegistryValue, std::less<>> unique;
    for (auto& v : decoded) {
        // Copied, not moved, because the value stored beside it keeps its own name.
        std::string name = v.name;
        unique.insert_or_assign(std::move(name), std::move(v));
    }
    std::vector<RegistryValue> sorted;
    sorted.reserve(unique.size());
    for (auto& entry : unique) sorted.push_back(std::move(entry.second));
    return sorted;
}

class FileRegistryKey final : public RegistryKey {
public:
    FileRegistryKey(std::filesystem::path file, std::vector<RegistryValue> values)
        : file_(std::move(file)), values_(byName(std::move(values))) {}

    core::Result<std::uint32_t> queryValueCount() override { return static_cast<std::uint32_t>(values_.size()); }

    // Indexes follow the name order and shift when a value is added or removed; an index at or
    // past the count is an error.
    core::Result<RegistryValue> enumerateValue(std::uint32_t index) override {
        if (index >= values_.size()) return std::errc::no_such_file_or_directory;
        return values_[index];
    }

    core::Result<> setValue(std::string_view name, RegistryType type, std::span<const std::uint8_t> data) override {
        constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
        // Holds each length to what 32 bits can carry.
        if (name.size() > kMax || data.size() > kMax) return std::errc::value_too_large;
        auto it = find(name);
        if (it != values_.end() && it->name == name) {
            it->type = type;
            it->data.assign(data.begin(), data.end());
        } else {
            // find() returned the first greater name or the end, so inserting there keeps the
            // order.
            values_.insert(it, RegistryValue{std::string(name), type, {data.begin(), data.end()}});
        }
        modified_ = true;
        return {};
    }

    // Deleting an absent name succeeds and does not mark the key as changed.
    core::Result<> deleteValue(std::string_view name) override {
        auto it = find(name);
        if (it != values_.end() && it->name == name) {
            values_.erase(it);
            modified_ = true;
        }
        return {};
    }

    core::Result<> close() override {
        if (!modified_) return {};
        const auto bytes = settings_file::encode(values_);
        if (auto r = replaceFile(file_, bytes); !r) return r.error();
        // Reached only when the file has been replaced, so after a failure a second close() tries
        // again.
        modified_ = false;
        return {};
    }

private:
    std::vector<RegistryValue>::iterator find(std::string_view name) {
        // The result may be a neighbour of the name sought, so callers must check for the end and
        // for equality.
        return std::lower_bound(values_.begin(), values_.end(), name,
                                [](const RegistryValue& v, std::string_view n) { return v.name < n; });
    }

    std::filesystem::path file_;
    std::vector<RegistryValue> values_;  // ascending by name, names unique
    bool modified_ = false;
};

}  // namespace

FileRegistry::FileRegistry(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path FileRegistry::defaultFile() { return core::paths::stateDir() / "settings"; }

core::Result<std::unique_ptr<RegistryKey>> FileRegistry::open() {
    if (file_.has_parent_path()) {
        std::error_code ec;
        // A folder that already exists is not an error here.
        std::filesystem::create_directories(file_.parent_path(), ec);
        if (ec) {
            return logg::logAndReturnErrorFmt(LOGG_HERE, ec, "Failed to create the settings folder '{}'",
                                              file_.parent_path().string());
        }
    }
    std::vector<RegistryValue> values;
    auto bytes = readWholeFile(file_);
    if (bytes) {
        // A damaged file still opens, with the values that decode() could recover.
        values = settings_file::decode(*bytes, file_.string()).values;
    } else if (bytes.error() != std::errc::no_such_file_or_directory) {
        // Unlike damaged contents, a file that cannot be read at all may hold
        // every setting: going on as if it were empty would make the next
        // writeback replace it with the dirty keys alone.
        return bytes.error();
    }
    // Each key has its own copy of the values: of two changed keys open at once, the one closed
    // last decides what the file holds.
    return std::unique_ptr<RegistryKey>(std::make_unique<FileRegistryKey>(file_, std::move(values)));
}

}  // namespace utils::persistent_storage
