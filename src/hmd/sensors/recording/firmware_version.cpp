/*
 * Converts the firmware version table of a record into a utils::Version. The three numbers are
 * copied as they are, while each pre-release and build string passes through makeIdentifier, which
 * either classifies it as text or number or rejects it. Rejected strings are dropped silently and
 * the others keep their order.
 */
#include "hmd/sensors/recording/firmware_version.h"

#include <optional>
#include <string_view>

namespace hmd::sensors::recording {
namespace {

using Strings = flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>;

bool isAlphanumericOrHyphen(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// Pre-release numbers may not carry leading zeros; build numbers may.
std::optional<utils::Version::Identifier> makeIdentifier(std::string_view text, bool allowLeadingZero) {
    if (text.empty()) return std::nullopt;
    bool digitsOnly = true;
    for (const char c : text) {
        if (!isAlphanumericOrHyphen(c)) return std::nullopt;
        if (c < '0' || c > '9') digitsOnly = false;
    }
    // One non-digit makes it text, so "0a" is kept despite its leading zero.
    if (!digitsOnly) return utils::Version::Identifier{std::string(text), 0, false};
    // A lone "0" has no leading zero and passes.
    if (!allowLeadingZero && text.size() > 1 && text[0] == '0') return std::nullopt;
    const auto number = utils::parseDecimalU32(text);
    // Digits that do not fit in 32 bits, such as 4294967296, are dropped rather than kept as text.
    if (!number) return std::nullopt;
    return utils::Version::Identifier{std::string(text), *number, true};
}

std::vector<utils::Version::Identifier> identifiers(const Strings* strings, bool allowLeadingZero) {
    std::vector<utils::Version::Identifier> out;
    if (!strings) return out;
    for (const auto* s : *strings) {
        if (!s) continue;
        if (auto id = makeIdentifier(s->string_view(), allowLeadingZero)) out.push_back(std::move(*id));
    }
    return out;
}

}  // namespace

utils::Version toVersion(const schema::FirmwareVersion* table) {
    if (!table) return {};
    return utils::Version(table->major(), table->minor(), table->patch(), identifiers(table->pre_release(), false),
                          identifiers(table->build(), true));
}

}  // namespace hmd::sensors::recording
