// The wand-state stream against the pipe it is written into: wand reports of 1
// and 4 wands go from simulated glasses through the control-interface module
// (bulk-read thread, worker, packet, pipe) to a subscriber's reader thread,
// against 83-byte messages written straight into a bare shared-memory pipe and
// read by the same kind of reader. Each burst (one report per wand) waits for
// its packets before the next, so every figure is also a latency: packets per
// second and the time from report to read, p50 and p99, each beside its floor.
// Where the stream's time goes shows beside them: p50_to_worker_us is the part
// from the report to the worker's handing over of each packet (the bus's and
// the bulk-read thread's hand-offs, the tracker, the worker's wake-up), the
// rest the packet's way through the pipe, as in the floor.
//
// A report crosses three threads before the worker writes it: the one that
// completes the bus's transfer, the bulk-read thread and the worker, each
// woken by the one before. A second floor makes the same three hand-offs
// around the same bare pipe, each thread woken through a condition variable,
// and so tells the cost of those wake-ups from the cost of the module's own
// work.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "floor_table.h"
#include "host/proto/request_ids.h"
#include "host/service/ctl/ctl_module.h"
#include "logg/log.h"
#include "sim/running/running_glasses.h"
#include "sim/usb/bus.h"
#include "utils/persistent_storage/memory_registry.h"
#include "utils/pipe/control_sender.h"
#include "utils/pipe/linux/testing/peer.h"

namespace {

using namespace std::chrono_literals;
namespace ctlproto = hmd::usb::proto::ctl;
using utils::pipe::peer::ShmClient;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPacketSize = 83;

class QuietLog final : public logg::LogHandler {
public:
    void log(std::uint32_t, const char*, std::size_t) override {}
};

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// What the reader thread saw: the receipt time of every message, by the
// message's tag byte.
class Receipts {
public:
    void add(std::uint8_t tag, std::int64_t at) {
        {
            std::lock_guard lock(mutex_);
            seen_.emplace_back(tag, at);
        }
        changed_.notify_all();
    }
    // Waits until n messages with this tag have arrived; their times.
    bool waitFor(std::uint8_t tag, std::size_t n, std::vector<std::int64_t>& times,
                 std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex_);
        const bool ok = changed_.wait_for(lock, limit, [&] {
            return static_cast<std::size_t>(std::count_if(seen_.begin(), seen_.end(),
                                                          [&](const auto& s) { return s.first == tag; })) >= n;
        });
        for (const auto& [t, at] : seen_)
            if (t == tag) times.push_back(at);
        seen_.clear();
        return ok;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::uint8_t, std::int64_t>> seen_;
};

void readAll(ShmClient& client, Receipts& receipts, std::size_t tagOffset) {
    while (auto m = client.receive(std::nullopt)) {
        if (m->bytes.size() > tagOffset) receipts.add(m->bytes[tagOffset], nowNs());
    }
}

// The q-quantile of the times, in µs.
double quantileUs(std::vector<std::int64_t>& times, double q) {
    if (times.empty()) return 0.0;
    std::sort(times.begin(), times.end());
    return static_cast<double>(times[static_cast<std::size_t>(q * static_cast<double>(times.size() - 1))]) / 1e3;
}

void report(benchmark::State& state, std::vector<std::int64_t>& latencies, std::size_t packets) {
    state.counters["p50_us"] = quantileUs(latencies, 0.50);
    state.counters["p99_us"] = quantileUs(latencies, 0.99);
    state.counters["packets_per_second"] =
        benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}

// The button byte of a wand-state packet follows its mapped ID, sequence and flags.
constexpr std::size_t kButtonsOffset = 1 + 8 + 8;

void wandStateStream(benchmark::State& state) {
    const auto wands = static_cast<std::uint8_t>(state.range(0));
    // The service's log lines (a wand's missing accessibility setting) are not what is measured.
    logg::setLogger(std::make_shared<QuietLog>());
    auto bus = sim::usb::SimBus::create();
    auto glasses = std::make_shared<sim::running::RunningGlasses>("QV0001");
    glasses->setFirmwareVersion(0, sim::ctl::FirmwareVersionStrings{1, 0, 0, {}, {}});
    std::vector<ctlproto::WandDescription> descriptions;
    for (std::uint8_t w = 1; w <= wands; ++w) {
        ctlproto::WandDescription d;
        d.sessionId = 0x1000u + w;
        d.handle = w;
        descriptions.push_back(d);
    }
    glasses->setWands(descriptions);
    bus->plug(glasses);
    auto made = utils::persistent_storage::PersistentStorage::create(
        {}, {std::make_shared<utils::persistent_storage::MemoryRegistry>()});
    if (!made) return state.SkipWithError("no settings");
    std::shared_ptr<utils::persistent_storage::PersistentStorage> settings = std::move(*made);
    // When the worker handed over each wand's latest packet, by wand handle.
    std::array<std::atomic<std::int64_t>, 256> handedOver{};
    auto module = host::service::CtlInterfaceModule::create();
    module->addWandStateListener([&](const host::service::WandKey& wand, host::service::WandStreamEvent, const auto*) {
        handedOver[wand.second].store(nowNs());
    });
    core::UniqueFd staged;
    host::service::ModuleContext context;
    context.getPersistentStorage = [&] { return settings; };
    context.getUsbTransport = [&]() -> std::shared_ptr<::usb::Transport> { return bus; };
    context.requestSendHandle = [&](core::UniqueFd handle, std::int64_t, host::service::HandleWriter) {
        staged = std::move(handle);
    };
    if (!module->init(context)) return state.SkipWithError("no init");
    module->onDeviceEvent(glasses->id(), host::service::DeviceEvent::Arrival);
    for (int i = 0; i < 1000 && !module->ctlInterface("QV0001"); ++i) std::this_thread::sleep_for(5ms);

    host::proto::GenericSubscribe0Packet subscribe;
    host::proto::setText(subscribe.serial, "QV0001");
    subscribe.processId = static_cast<std::uint64_t>(::getpid());
    std::vector<std::uint8_t> payload(40), out(64);
    (void)host::proto::encodeRecord(std::span(payload), subscribe);
    std::uint32_t length = static_cast<std::uint32_t>(out.size());
    host::service::OutBuffer reply{out.data(), length};
    const host::service::ClientInfo client{1, true, ::getpid()};
    (void)module->handleRequest(client, host::proto::kProtocolVersion, 0, host::proto::kSubscribeWandStream,
                                {payload.data(), static_cast<std::uint32_t>(payload.size())}, reply);
    auto reader = ShmClient::open(std::move(staged), 5000ms);
    if (!reader) {
        (void)module->terminate();
        return state.SkipWithError("no subscription");
    }
    Receipts receipts;
    std::jthread readerThread([&] { readAll(*reader, receipts, kButtonsOffset); });

    const auto queueBurst = [&](std::uint8_t tag) {
        for (std::uint8_t w = 1; w <= wands; ++w) {
            ctlproto::WandReport0Packet r;
            r.wandHandle = w;
            r.buttons = tag;
            r.sampleTimeNs = {400, 300, 200, 100};
            glasses->queuePacket(sim::running::wandReportPacket(r));
        }
    };
    std::vector<std::int64_t> latencies, times, toWorker;
    // The module lists the glasses' interface a moment before it listens to
    // their wands: reports read in between are dropped. A burst that is not
    // timed, sent until its packets come, leaves that moment behind; it also
    // brings each wand's New packet.
    constexpr std::uint8_t kWarmUp = 255;
    bool listening = false;
    for (int attempt = 0; attempt < 50 && !listening; ++attempt) {
        queueBurst(kWarmUp);
        glasses->deliver(*bus);
        times.clear();
        listening = receipts.waitFor(kWarmUp, wands, times, 100ms);
    }
    if (!listening) {
        module->onClientEvent(client, host::service::ClientEvent::Disconnected);
        (void)module->terminate();
        readerThread.join();
        logg::setLogger(nullptr);
        return state.SkipWithError("the module never streamed the wands");
    }

    std::size_t packets = 0;
    std::uint8_t tag = 0;
    for (auto _ : state) {
        // A tag per burst, carried in the report's button byte.
        tag = static_cast<std::uint8_t>(tag % 254 + 1);
        queueBurst(tag);
        const std::int64_t sent = nowNs();
        glasses->deliver(*bus);
        times.clear();
        if (!receipts.waitFor(tag, wands, times)) {
            state.SkipWithError("a packet did not arrive");
            break;
        }
        for (const auto t : times) latencies.push_back(t - sent);
        // The listener runs before the packet is written: each is this burst's.
        for (std::uint8_t w = 1; w <= wands; ++w) toWorker.push_back(handedOver[w].load() - sent);
        packets += times.size();
    }
    report(state, latencies, packets);
    state.counters["p50_to_worker_us"] = quantileUs(toWorker, 0.50);
    module->onClientEvent(client, host::service::ClientEvent::Disconnected);
    (void)module->terminate();
    readerThread.join();
    logg::setLogger(nullptr);
}
BENCHMARK(wandStateStream)->Arg(1)->Arg(4)->UseRealTime()->MinTime(1.0);

// One thread of a chain: it takes the tags handed to it, in order, and hands
// each on as soon as it has it, as the bus's completion, the bulk-read thread
// and the worker each do with a report.
class HandOff {
public:
    explicit HandOff(std::function<void(std::uint8_t)> next)
        : next_(std::move(next)), thread_([this](std::stop_token stop) { run(stop); }) {}
    ~HandOff() { thread_.request_stop(); }

    void give(std::uint8_t tag) {
        {
            std::lock_guard lock(mutex_);
            tags_.push_back(tag);
        }
        wake_.notify_one();
    }

private:
    void run(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        while (wake_.wait(lock, stop, [&] { return !tags_.empty(); })) {
            const auto tag = tags_.front();
            tags_.pop_front();
            lock.unlock();
            next_(tag);
            lock.lock();
        }
    }

    std::function<void(std::uint8_t)> next_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::uint8_t> tags_;
    std::jthread thread_;
};

// The three threads a report crosses before the worker writes it.
struct HandOffChain {
    explicit HandOffChain(std::function<void(std::uint8_t)> write) : worker(std::move(write)) {}
    HandOff worker;
    HandOff bulkRead{[this](std::uint8_t tag) { worker.give(tag); }};
    HandOff completion{[this](std::uint8_t tag) { bulkRead.give(tag); }};
};

// Bursts of one 83-byte message per wand through a bare shared-memory pipe,
// read by the same kind of reader as the stream's. makeSend(write) gives what
// starts each message on its way; each ends in write(tag).
template <typename MakeSend>
void burstsThroughRing(benchmark::State& state, const MakeSend& makeSend) {
    const auto wands = static_cast<std::uint8_t>(state.range(0));
    auto sender = utils::pipe::ControlSender::create();
    if (!sender) return state.SkipWithError("no control sender");
    auto made = utils::pipe::Pipe::createSharedMemory(static_cast<std::uint64_t>(::getpid()),
                                                      host::service::kStreamPipeCapacity, 0, *sender);
    if (!made) return state.SkipWithError("no pipe");
    auto reader = ShmClient::open(std::move(made->clientEnd), 5000ms);
    if (!reader) return state.SkipWithError("no reader");
    Receipts receipts;
    std::jthread readerThread([&] { readAll(*reader, receipts, 0); });
    std::vector<std::uint8_t> message(kPacketSize, 0);
    std::vector<std::int64_t> latencies, times;
    std::size_t packets = 0;
    std::uint8_t tag = 0;
    {
        const auto send = makeSend([&](std::uint8_t t) {
            message[0] = t;
            (void)made->pipe->write(message.data(), message.size(), 0ms);
        });
        for (auto _ : state) {
            tag = static_cast<std::uint8_t>(tag % 254 + 1);
            const std::int64_t sent = nowNs();
            for (std::uint8_t w = 1; w <= wands; ++w) send(tag);
            times.clear();
            if (!receipts.waitFor(tag, wands, times)) {
                state.SkipWithError("a message did not arrive");
                break;
            }
            for (const auto t : times) latencies.push_back(t - sent);
            packets += times.size();
        }
    }
    report(state, latencies, packets);
    made->pipe.reset();
    readerThread.join();
}

// The floor: the same bursts written straight into the pipe.
void bareRing(benchmark::State& state) {
    burstsThroughRing(state, [](std::function<void(std::uint8_t)> write) { return write; });
}
BENCHMARK(bareRing)->Arg(1)->Arg(4)->UseRealTime()->MinTime(1.0);

// The second floor: each message handed from thread to thread three times,
// the last writing it into the pipe.
void handOffsThenRing(benchmark::State& state) {
    burstsThroughRing(state, [](std::function<void(std::uint8_t)> write) {
        auto chain = std::make_shared<HandOffChain>(std::move(write));
        return std::function<void(std::uint8_t)>([chain](std::uint8_t tag) { chain->completion.give(tag); });
    });
}
BENCHMARK(handOffsThenRing)->Arg(1)->Arg(4)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    std::vector<bench::FloorPair> pairs;
    for (const char* wands : {"1", "4"}) {
        const std::string figure = std::string("wandStateStream/") + wands;
        const std::string floor = std::string("bareRing/") + wands;
        pairs.push_back({figure, floor, "packets_per_second", true, 0});
        pairs.push_back({figure, floor, "p50_us", false, 0});
        pairs.push_back({figure, floor, "p99_us", false, 0});
        const std::string handOffs = std::string("handOffsThenRing/") + wands;
        pairs.push_back({figure, handOffs, "packets_per_second", true, 0});
        pairs.push_back({figure, handOffs, "p50_us", false, 2.0});
    }
    return bench::runWithFloors(argc, argv, pairs);
}
