#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/ostream.h>

#include "core/result.h"

namespace utils {

// A semantic version. Build identifiers are carried and printed but take no part
// in equality, as the semantic-versioning rules say.
struct Version {
    struct Identifier {
        std::string text;
        std::uint32_t number = 0;
        bool numeric = false;

        // Numeric identifiers compare by value; anything else by its text.
        friend bool operator==(const Identifier& a, const Identifier& b) noexcept {
            if (a.numeric && b.numeric && a.number == b.number) return true;
            return a.text == b.text;
        }
    };

    Version() = default;
    Version(std::uint32_t major, std::uint32_t minor, std::uint32_t patch, std::vector<Identifier> preRelease = {},
            std::vector<Identifier> build = {})
        : major(major), minor(minor), patch(patch), preRelease(std::move(preRelease)), build(std::move(build)) {}

    std::string toString() const;

    friend bool operator==(const Version& a, const Version& b) noexcept {
        return a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.preRelease == b.preRelease;
    }
    friend std::ostream& operator<<(std::ostream& out, const Version& v) { return out << v.toString(); }

    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    std::vector<Identifier> preRelease;
    std::vector<Identifier> build;
};

// The whole text must be decimal digits: empty text or any other character gives
// std::errc::invalid_argument, a value beyond 32 bits std::errc::result_out_of_range.
[[nodiscard]] core::Result<std::uint32_t> parseDecimalU32(std::string_view text);

}  // namespace utils

template <>
struct fmt::formatter<utils::Version> : fmt::ostream_formatter {};
