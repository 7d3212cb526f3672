/*
 * Overrides service options with values found by name through a lookup function, which
 * applyLimitsFromEnvironment binds to getenv. Numeric limits go through one table of names and
 * setters, and the client group is resolved separately. A variable that is unset, empty or
 * unusable leaves its option as the caller had it, so defaults must be in place before these
 * functions run.
 */
#include "host/linux/service/service_limits.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "logg/log.h"

namespace host::service {
namespace {

// Accepts plain decimal digits only. "12" gives 12, while "0", "-1", "+5", "12x" and a number too
// large for 64 bits all give nothing.
std::optional<std::uint64_t> positive(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is not a digit without reporting an error, so
    // the end check is what rejects "12x".
    if (ec != std::errc{} || end != text.data() + text.size() || value == 0) return std::nullopt;
    return value;
}

}  // namespace

void applyLimits(ServiceCore::Options& options, const std::function<const char*(const char*)>& lookup) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    struct Limit {
        const char* name;
        std::function<void(std::uint64_t)> apply;
    };
    // The setters capture options by reference, which is fine because the table lives no longer
    // than this call. A new limit needs just one more row.
    const Limit limits[] = {
        {"QUORVANE_MAX_CONNECTIONS", [&](std::uint64_t v) { options.maxConnections = v; }},
        {"QUORVANE_MAX_CONNECTIONS_PER_USER", [&](std::uint64_t v) { options.maxConnectionsPerUser = v; }},
        {"QUORVANE_START_TIMEOUT_MS", [&](std::uint64_t v) { options.startTimeout = std::chrono::milliseconds(v); }},
        {"QUORVANE_MAX_STREAMS_PER_CONNECTION", [&](std::uint64_t v) { options.clientLimits.streamsPerConnection = v; }},
        {"QUORVANE_MAX_STREAMS_PER_USER", [&](std::uint64_t v) { options.clientLimits.streamsPerUser = v; }},
        {"QUORVANE_MAX_UNKNOWN_SERIALS_PER_CONNECTION",
         [&](std::uint64_t v) { options.clientLimits.unknownSerialsPerConnection = v; }},
        {"QUORVANE_UPLOAD_MIB_PER_USER", [&](std::uint64_t v) { options.uploadBytesPerUser = v * kMiB; }},
        {"QUORVANE_UPLOAD_MIB", [&](std::uint64_t v) { options.uploadBytesTotal = v * kMiB; }},
    };
    for (const auto& limit : limits) {
        const char* text = lookup(limit.name);
        if (!text || !*text) continue;
        // Millions of mebibytes or of connections are no limit either: a bound
        // that overflows would be one by accident.
        const auto value = positive(text);
        // 2^32 itself still passes. As mebibytes it becomes 2^32 * 2^20 = 2^52 bytes, so the
        // multiplication in the setters cannot wrap.
        if (!value || *value > (std::uint64_t{1} << 32)) {
            logg::logAndReturnErrorFmt(LOGG_HERE, std::make_error_code(std::errc::invalid_argument),
                                       "{}='{}' is not a whole number from 1 to 2^32; its default stays", limit.name,
                                       text);
            // One bad value skips only its own limit; the rest of the table is still applied.
            continue;
        }
        limit.apply(*value);
    }
}

void applyClientGroup(ServiceCore::Options& options, const std::function<const char*(const char*)>& lookup) {
    const char* name = lookup("QUORVANE_CLIENT_GROUP");
    if (!name || !*name) return;
    // Resolved once, here: the options keep the resulting group next to its name. When the lookup
    // fails, neither field is touched.
    const auto group = ClientAccess::groupNamed(name);
    if (!group) {
        logg::logAndReturnErrorFmt(LOGG_HERE, std::make_error_code(std::errc::invalid_argument),
                                   "QUORVANE_CLIENT_GROUP='{}' names no group: nobody is admitted as its member", name);
        return;
    }
    options.access.clientGroup = *group;
    options.access.clientGroupName = name;
    logg::logInfo("Members of the group '{}' ({}) may connect", name, *group);
}

void applyLimitsFromEnvironment(ServiceCore::Options& options) {
    const auto lookup = [](const char* name) { return std::getenv(name); };
    applyLimits(options, lookup);
    applyClientGroup(options, lookup);
}

}  // namespace host::service
