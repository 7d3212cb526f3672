#pragma once

// Fuzzing equipment: one message through the request path as a client's
// connection runs it.
#include <cstdint>
#include <functional>
#include <vector>

#include "host/proto/packet_header.h"
#include "host/service/module.h"
#include "logg/log.h"
#include "utils/persistent_storage/memory_registry.h"
#include "utils/persistent_storage/persistent_storage.h"

namespace host::service::fuzzing {

// The modules log nothing while they are fuzzed, and keep their settings in
// memory.
inline void silenceLogs() {
    class Silent final : public logg::LogHandler {
    public:
        void log(std::uint32_t, const char*, std::size_t) override {}
    };
    static Silent silent;
    logg::setLogger(logg::unowned(silent));
}

inline std::shared_ptr<utils::persistent_storage::PersistentStorage> memoryStore() {
    utils::persistent_storage::PersistentStorage::Options o;
    o.registry = std::make_shared<utils::persistent_storage::MemoryRegistry>();
    return std::move(*utils::persistent_storage::PersistentStorage::create({}, o));
}

// The header check the connection makes, then every module's handler under
// each ID the module owns, with the message's payload; `after` runs after each
// call with the reply buffer. A reply longer than its buffer traps.
inline void handleEverywhere(const std::vector<ModulePtr>& modules, const ClientInfo& client,
                             const std::uint8_t* data, std::size_t size,
                             const std::function<void(ServiceModule&, std::vector<std::uint8_t>&)>& after) {
    if (size < proto::PacketHeader::kSize) return;
    const auto header = proto::decodeHeader(data);
    if (header.version.major != 0 || (header.flags & proto::PacketHeader::kErrorFlag)) return;
    std::vector<std::uint8_t> reply(16368);
    const InBuffer in{data + proto::PacketHeader::kSize, static_cast<std::uint32_t>(size - proto::PacketHeader::kSize)};
    for (const auto& m : modules) {
        for (std::uint16_t id : m->requestIds()) {
            std::uint32_t length = static_cast<std::uint32_t>(reply.size());
            OutBuffer out{reply.data(), length};
            (void)m->handleRequest(client, header.version, header.flags, id, in, out);
            if (length > reply.size()) __builtin_trap();
            after(*m, reply);
        }
    }
}

}  // namespace host::service::fuzzing
