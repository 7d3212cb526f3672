#pragma once

#include <cstdint>
#include <map>

namespace host::service {

// The one-byte wand IDs clients see for the wands of one pair of glasses. An
// ID, once given to a session ID, stays with it for the service's lifetime
// unless all 255 IDs are taken when a new session ID arrives; that one then
// takes the least recently used ID.
class MappedIdTable {
public:
    static constexpr unsigned kIdCount = 255;  // 0 to 254; 255 is never given out

    // The ID of sessionId, bound now when it has none; marks it used at time t.
    std::uint8_t idFor(std::uint32_t sessionId, std::int64_t t);

    const std::map<std::uint8_t, std::uint32_t>& sessions() const noexcept { return sessionByMappedId_; }

private:
    std::map<std::uint8_t, std::uint32_t> sessionByMappedId_;
    std::map<std::uint8_t, std::int64_t> lastUsedByMappedId_;
};

}  // namespace host::service
