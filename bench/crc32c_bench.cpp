#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "utils/crc32c.h"

namespace {

// Throughput of the checksum over a firmware-sized upload.
void crc32cOver32MiB(benchmark::State& state) {
    std::vector<std::uint8_t> data(32u << 20);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    for (auto _ : state) {
        std::uint32_t crc = 0;
        utils::crc32c(crc, data.data(), data.size());
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(crc32cOver32MiB)->Unit(benchmark::kMillisecond);

}  // namespace
