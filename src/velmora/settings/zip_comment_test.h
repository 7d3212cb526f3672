#pragma once

// Test equipment: the log package's comment as any zip reader shows it.
#include <filesystem>
#include <string>

#include <minizip/unzip.h>

namespace velmora::settings::testing {

// "not a zip" when it cannot be opened, "no comment" when it has none.
inline std::string zipComment(const std::filesystem::path& file) {
    unzFile zip = unzOpen64(file.c_str());
    if (!zip) return "not a zip";
    char comment[512] = {};
    const int n = unzGetGlobalComment(zip, comment, sizeof comment);
    unzClose(zip);
    return n < 0 ? "no comment" : std::string(comment, static_cast<std::size_t>(n));
}

}  // namespace velmora::settings::testing
