// CPU time of the multi-wand tracker per second of wand data (1 kHz IMU in
// reports of four, 60 Hz blob frames), for one and for four wands, and for one
// wand among clutter, dropouts and an occlusion. The packets are generated
// before timing; the tracker then runs through them once per iteration from a
// fresh start, tracking after the first half second. Beside each figure, its
// budget: 1% of a core per wand, 10 ms per second of data.
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "hmd/client/multi_wand_tracker/multi_wand_tracker.h"
#include "sim/wand/glasses.h"
#include "sim/wand/scenarios.h"

namespace {

namespace proto = hmd::usb::proto::ctl;

constexpr std::int64_t kFirstSampleNs = 1'000'000'000;
constexpr std::int64_t kSpanNs = 3'000'000'000;

// Every packet of the span, in arrival order.
std::vector<sim::wand::BulkPacket> record(const sim::wand::GlassesConfig& config,
                                          const std::vector<sim::wand::SyntheticWandConfig>& wands,
                                          proto::GetWandDescriptions0Packet& descriptions) {
    sim::wand::SyntheticGlasses glasses(config, wands);
    descriptions = glasses.descriptions();
    std::vector<sim::wand::BulkPacket> out;
    for (;;) {
        sim::wand::BulkPacket p = glasses.next();
        if (p.arrivalNs > kFirstSampleNs + kSpanNs) break;
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<sim::wand::BulkPacket> packets(std::size_t wands, proto::GetWandDescriptions0Packet& descriptions) {
    std::vector<sim::wand::SyntheticWandConfig> configs;
    for (std::size_t i = 0; i < wands; ++i) {
        configs.push_back(sim::wand::restThenMove(static_cast<std::uint8_t>(i + 1), i % 2 == 0 ? 3 : 2,
                                                  -0.3 + 0.2 * static_cast<double>(i), 0.7 * static_cast<double>(i),
                                                  kFirstSampleNs, kFirstSampleNs + 400'000'000, 20 + i));
    }
    return record({}, configs, descriptions);
}

std::vector<sim::wand::BulkPacket> clutteredPackets(proto::GetWandDescriptions0Packet& descriptions) {
    for (const sim::wand::Scenario& s : sim::wand::hardScenarios(1, kSpanNs)) {
        if (s.glasses.camera.clutterBlobsMax == 0) continue;
        return record(s.glasses, s.wands, descriptions);
    }
    return {};
}

void run(benchmark::State& state, std::size_t wands, const std::vector<sim::wand::BulkPacket>& data,
         const proto::GetWandDescriptions0Packet& descriptions);

void TrackerPerSecondOfData(benchmark::State& state) {
    const auto wands = static_cast<std::size_t>(state.range(0));
    proto::GetWandDescriptions0Packet descriptions;
    const auto data = packets(wands, descriptions);
    run(state, wands, data, descriptions);
}
BENCHMARK(TrackerPerSecondOfData)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void TrackerPerSecondOfClutteredData(benchmark::State& state) {
    proto::GetWandDescriptions0Packet descriptions;
    const auto data = clutteredPackets(descriptions);
    run(state, 1, data, descriptions);
}
BENCHMARK(TrackerPerSecondOfClutteredData)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void run(benchmark::State& state, std::size_t wands, const std::vector<sim::wand::BulkPacket>& data,
         const proto::GetWandDescriptions0Packet& descriptions) {
    for (auto _ : state) {
        hmd::client::MultiWandTracker tracker;
        tracker.updateWands({descriptions.descriptions.data(), descriptions.descriptions.size()},
                            [](std::uint8_t, std::uint8_t) { return core::Result<>{}; });
        for (const auto& p : data) {
            if (const auto* report = std::get_if<proto::WandReport0Packet>(&p.record)) {
                benchmark::DoNotOptimize(tracker.processWandReport(*report));
            } else {
                benchmark::DoNotOptimize(tracker.processBlobFrame(std::get<proto::WandBlobs0Packet>(p.record)));
            }
        }
    }
    // Reported per second of wand data.
    state.counters["per_data_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(kSpanNs) / 1e9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["budget_s"] = 0.01 * static_cast<double>(wands);
}

}  // namespace
