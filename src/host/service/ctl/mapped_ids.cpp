#include "host/service/ctl/mapped_ids.h"

namespace host::service {

std::uint8_t MappedIdTable::idFor(std::uint32_t sessionId, std::int64_t t) {
    for (const auto& [id, session] : sessionByMappedId_) {
        if (session == sessionId) {
            lastUsedByMappedId_[id] = t;
            return id;
        }
    }
    // The lowest free ID; with none free, the oldest binding, the lowest among
    // equals, and ID 0 when no binding is older than now.
    std::uint8_t candidate = 0;
    std::int64_t oldest = t;
    for (unsigned c = 0; c < kIdCount; ++c) {
        const auto id = static_cast<std::uint8_t>(c);
        if (!sessionByMappedId_.contains(id)) {
            sessionByMappedId_[id] = sessionId;
            lastUsedByMappedId_[id] = t;
            return id;
        }
        const auto used = lastUsedByMappedId_[id];
        if (used < oldest) {
            oldest = used;
            candidate = id;
        }
    }
    sessionByMappedId_[candidate] = sessionId;
    lastUsedByMappedId_[candidate] = t;
    return candidate;
}

}  // namespace host::service
