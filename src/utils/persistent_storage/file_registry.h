#pragma once

#include <filesystem>

#include "utils/persistent_storage/registry.h"

namespace utils::persistent_storage {

// The settings key kept in one file. Each open() loads the file afresh and a
// close() after any change replaces it whole, so the file always holds one
// complete writeback. Setting names live only inside the file, never in a
// path.
class FileRegistry final : public Registry {
public:
    explicit FileRegistry(std::filesystem::path file);

    // "settings" in the state folder.
    static std::filesystem::path defaultFile();

    core::Result<std::unique_ptr<RegistryKey>> open() override;

    const std::filesystem::path& file() const noexcept { return file_; }

private:
    std::filesystem::path file_;
};

}  // namespace utils::persistent_storage
