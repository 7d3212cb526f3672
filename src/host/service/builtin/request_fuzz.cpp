// Arbitrary messages through the request path of the built-in modules: the
// header check the connection makes, then the owning module's handler.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "host/proto/packet_header.h"
#include "host/proto/proto.h"
#include "host/proto/request_ids.h"
#include "host/service/builtin/plugdetect.h"
#include "host/service/builtin/settings_module.h"
#include "host/service/builtin/fuzz_requests.h"
#include "host/service/builtin/ui_coordinator.h"
#include "logg/log.h"
#include "utils/persistent_storage/memory_registry.h"
#include "utils/persistent_storage/persistent_storage.h"
#include "utils/fuzz_seeds.h"

namespace {

using namespace host::service;
namespace storage = utils::persistent_storage;

// The modules under test with the store they share, built once and used for each input.
struct Modules {
    // The store has to exist before init, because the settings module fetches it there. The lambda
    // below captures this, so the object must stay at its address.
    Modules() {
        fuzzing::silenceLogs();
        store = fuzzing::memoryStore();
        ModuleContext c;
        // The modules call this without testing it first, so it must be set even though it does
        // nothing.
        c.requestBroadcast = [] {};
        c.getPersistentStorage = [this] { return store; };
        c.getLifecycleManager = [] { return std::shared_ptr<LifecycleManager>(); };
        for (auto m : std::initializer_list<ModulePtr>{makePlugDetectModule(), makeSettingsModule(), makeUiCoordinatorModule()}) {
            (void)m->init(c);
            list.push_back(m);
        }
    }
    std::shared_ptr<storage::PersistentStorage> store;
    std::vector<ModulePtr> list;
};

using Input = std::vector<std::uint8_t>;

// A request header, then the record.
template <typename R>
Input requestSeed(std::uint16_t requestId, const R& record) {
    using namespace host::proto;
    Input seed(PacketHeader::kSize + kWireSize<R>);
    // Without a header that passes handleEverywhere's check, a seed would never reach a handler.
    encodeHeader({kProtocolVersion, 0, 0, requestId}, seed.data());
    (void)encodeRecord(Area(seed).subspan(PacketHeader::kSize), record);
    return seed;
}

host::proto::Setting0Packet setting(host::proto::SettingType type, const char* key) {
    host::proto::Setting0Packet s;
    host::proto::setText(s.key, key);
    s.type = static_cast<std::uint8_t>(type);
    return s;
}

}  // namespace

// Whatever ID a seed's header names, handleEverywhere passes its payload to every module under
// each of its IDs. A set seed therefore exercises the read path too, and the IDs serve mainly to
// give the fuzzer well-formed headers.
std::vector<std::vector<std::uint8_t>> utils::fuzzSeeds() {
    using namespace host::proto;
    std::vector<Input> seeds;
    auto text = setting(SettingType::String, "seed.text");
    setText(text.stringValue, "value");
    seeds.push_back(requestSeed(kSettingSet, text));
    auto number = setting(SettingType::Integer, "seed.number");
    number.integerValue = 42;
    seeds.push_back(requestSeed(kSettingSet, number));
    auto real = setting(SettingType::Floating, "seed.real");
    real.floatValue = 0.5;
    seeds.push_back(requestSeed(kGetSetting, real));
    // Names the key that the first seed stores, so the erase can meet an existing value.
    seeds.push_back(requestSeed(kSettingSet, setting(SettingType::Erase, "seed.text")));
    seeds.push_back(requestSeed(kGetConnectedDevices, Void0Packet{}));
    seeds.push_back(requestSeed(kRequestShowUi, Void0Packet{}));
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Lives as long as the process: settings stored by one input are still there for the next.
    static Modules modules;
    // Asking for a broadcast after each call also encodes the change that a set has just queued,
    // and takes it out of the queue.
    fuzzing::handleEverywhere(modules.list, {1, true}, data, size, [](ServiceModule& m, std::vector<std::uint8_t>& reply) {
        std::uint32_t length = static_cast<std::uint32_t>(reply.size());
        OutBuffer b{reply.data(), length};
        (void)m.getBroadcast(b);
    });
    return 0;
}
