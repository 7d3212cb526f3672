// Arbitrary messages through the request path of the device modules (CTL,
// HMD, bootloader, Movidius) with running glasses on the simulated bus behind
// them: the header check the connection makes, then each handler under every
// ID its module owns, the reply writer of a staged handle, and the client's
// departure, which gives back whatever the message took. The modules and the
// glasses are made once; a message costs its own requests only.
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "hmd/sensors/recording/stream_config.h"
#include "host/proto/packet_header.h"
#include "host/proto/proto.h"
#include "host/proto/request_ids.h"
#include "host/service/bootloader/bootloader_module.h"
#include "host/service/builtin/fuzz_requests.h"
#include "host/service/ctl/ctl_module.h"
#include "host/service/hmd/hmd_interface_module.h"
#include "host/service/movidius/movidius_module.h"
#include "logg/log.h"
#include "sim/running/running_glasses.h"
#include "sim/usb/bus.h"
#include "utils/fuzz_seeds.h"
#include "utils/persistent_storage/memory_registry.h"
#include "utils/persistent_storage/persistent_storage.h"

namespace {

using namespace host::service;
namespace storage = utils::persistent_storage;
namespace ctlproto = hmd::usb::proto::ctl;
using Input = std::vector<std::uint8_t>;

// Shared by the simulated glasses and the seeds, so requests built from a seed find a device.
constexpr const char* kSerial = "QV0001";
// The process a subscription or a lock must name: the client's own.
constexpr std::int64_t kClientProcess = 4242;
const ClientInfo kClient{1, true, kClientProcess};

class NoOverride final : public FirmwareOverrideListener {
public:
    void setFirmwareOverridden(bool) override {}
};

// Everything that is costly to build and kept between inputs. The glasses are plugged in before
// the modules are initialised, and each module then gets the arrival directly. The constructor
// returns only when the control interface is up.
struct Modules {
    Modules() {
        fuzzing::silenceLogs();
        store = fuzzing::memoryStore();
        // One wand is present so that wand requests have something to find.
        ctlproto::WandDescription wand;
        wand.sessionId = 0x1111;
        wand.handle = 1;
        glasses->setWands({wand});
        glasses->setFirmwareVersion(0, sim::ctl::FirmwareVersionStrings{1, 0, 0, {}, {}});
        bus->plug(glasses);

        ModuleContext c;
        c.requestBroadcast = [] {};
        // Keeps just the writer; the descriptor is closed when the callback returns. A second
        // handle staged before the first is used replaces it.
        c.requestSendHandle = [this](core::UniqueFd, std::int64_t, HandleWriter writer) { staged = std::move(writer); };
        c.setLifecycleManager = [this](std::shared_ptr<LifecycleManager> m) { lifecycle = std::move(m); };
        c.getLifecycleManager = [this] { return lifecycle; };
        c.getPersistentStorage = [this] { return store; };
        c.getUsbTransport = [this]() -> std::shared_ptr<usb::Transport> { return bus; };
        // The control module is also kept under its own type, as the wait below needs its
        // ctlInterface.
        list = {ctl, makeHmdInterfaceModule(), makeBootloaderModule(std::make_shared<NoOverride>()),
                makeMovidiusModule()};
        for (auto& m : list) {
            (void)m->initialSettings(*store);
            (void)m->init(c);
            m->onDeviceEvent(glasses->id(), DeviceEvent::Arrival);
        }
        // The interface comes up in the background after the arrival, so it is polled every
        // millisecond for at most ten seconds.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!ctl->ctlInterface(kSerial) && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Without the interface, requests would stop at the missing device and the run would look
        // clean while testing little, so it ends here.
        if (!ctl->ctlInterface(kSerial)) __builtin_trap();
    }

    std::shared_ptr<sim::usb::SimBus> bus = sim::usb::SimBus::create();
    std::shared_ptr<sim::running::RunningGlasses> glasses = std::make_shared<sim::running::RunningGlasses>(kSerial);
    std::shared_ptr<storage::PersistentStorage> store;
    std::shared_ptr<LifecycleManager> lifecycle;
    std::shared_ptr<CtlInterfaceModule> ctl = CtlInterfaceModule::create();
    std::vector<ModulePtr> list;
    HandleWriter staged;
};

// A request header, then the payload.
Input rawRequest(std::uint16_t requestId, std::span<const std::uint8_t> payload) {
    using namespace host::proto;
    Input seed(PacketHeader::kSize + payload.size());
    encodeHeader({kProtocolVersion, 0, 0, requestId}, seed.data());
    std::copy(payload.begin(), payload.end(), seed.begin() + PacketHeader::kSize);
    return seed;
}

// Sizes the payload to the record's exact wire size, so a seed starts out with the length its
// handler expects.
template <typename R>
Input request(std::uint16_t requestId, const R& record) {
    Input payload(host::proto::kWireSize<R>);
    (void)host::proto::encodeRecord(std::span(payload), record);
    return rawRequest(requestId, payload);
}

host::proto::GenericSerial0Packet serial() {
    host::proto::GenericSerial0Packet packet;
    host::proto::setText(packet.serial, kSerial);
    return packet;
}

}  // namespace

// Well-formed requests for mutation to start from. Those that carry a serial name the simulated
// glasses.
std::vector<std::vector<std::uint8_t>> utils::fuzzSeeds() {
    using namespace host::proto;
    std::vector<Input> seeds;
    for (auto id : {kLockCtlInterface, kGetWands1, kBeginWandPairing, kLockHmdInterface, kQueryHmdLock, kBootFirmware})
        seeds.push_back(request(id, serial()));
    GenericSubscribe0Packet subscribe;
    setText(subscribe.serial, kSerial);
    subscribe.processId = kClientProcess;
    seeds.push_back(request(kSubscribeSensorData, subscribe));
    hmd::sensors::recording::StreamConfig config;
    config.parameter = 3;
    config.enables[0] = 1;
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(hmd::sensors::recording::buildStreamConfig(builder, config));
    // The flatbuffer has no fixed wire size, so it goes in as raw bytes. They are copied into the
    // seed while the builder still owns them.
    seeds.push_back(rawRequest(kSetStreamConfig, std::span(builder.GetBufferPointer(), builder.GetSize())));
    seeds.push_back(request(kWandBinaryHeader, BinaryDataHeader0Packet{64, 0}));
    seeds.push_back(request(kBootBinaryHeader, BinaryDataHeader0Packet{64, 0}));
    seeds.push_back(request(kGetBootloaderStatus, Void0Packet{}));
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Modules modules;
    // A writer left over from an earlier input must not run against this one.
    modules.staged = nullptr;
    // The callback plays the sender of a handle: if the handler staged one, its writer fills the
    // reply buffer.
    fuzzing::handleEverywhere(modules.list, kClient, data, size, [](ServiceModule&, std::vector<std::uint8_t>& reply) {
        if (!modules.staged) return;
        const auto written = modules.staged(reply.data(), reply.size(), 77);
        // A writer that claims more bytes than the buffer holds has broken its contract, and the
        // trap makes that a finding.
        if (written && *written > reply.size()) __builtin_trap();
        // Cleared after use, so a writer runs once and not again after the next handler.
        modules.staged = nullptr;
    });
    // Locks and subscriptions taken by this message are given back here, so the next input meets
    // the modules without them and a finding depends less on what ran before.
    for (auto& m : modules.list) m->onClientEvent(kClient, ClientEvent::Disconnected);
    return 0;
}
