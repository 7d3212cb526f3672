// CRC-32C over a firmware-sized upload, beside its floor: the processor's
// CRC instruction in one stream over the same bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "floor_table.h"
#include "utils/crc32c.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr std::size_t kSize = 32u << 20;

// Filled on the first call and shared afterwards, so both benchmarks read the same bytes and
// neither times the filling. The pattern runs 7, 138, 13 (2 * 131 + 7 = 269, cut to a byte) and
// repeats every 256 bytes.
const std::vector<std::uint8_t>& upload() {
    static const std::vector<std::uint8_t> data = [] {
        std::vector<std::uint8_t> d(kSize);
        for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 131 + 7);
        return d;
    }();
    return data;
}

void crc32cOver32MiB(benchmark::State& state) {
    const auto& data = upload();
    for (auto _ : state) {
        std::uint32_t crc = 0;
        utils::crc32c(crc, data.data(), data.size());
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kSize));
}
BENCHMARK(crc32cOver32MiB)->Unit(benchmark::kMillisecond);

#if defined(__x86_64__)
// Each step needs the result of the one before, so the instructions form a single dependency
// chain. Only whole 8-byte words are taken: a tail of n % 8 bytes is left out, and kSize, a
// multiple of 8, has none.
__attribute__((target("sse4.2"))) std::uint32_t oneStream(const std::uint8_t* p, std::size_t n) {
    std::uint64_t c = 0xFFFFFFFF;
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, sizeof word);
        c = _mm_crc32_u64(c, word);
    }
    return ~static_cast<std::uint32_t>(c);
}

void crcInstructionOneStream(benchmark::State& state) {
    // oneStream is compiled for SSE4.2 whatever the build's flags, so the processor is asked
    // before the call. A skipped run gives the table no floor value.
    if (!__builtin_cpu_supports("sse4.2")) return state.SkipWithError("no CRC instruction");
    const auto& data = upload();
    for (auto _ : state) {
        std::uint32_t crc = oneStream(data.data(), data.size());
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kSize));
}
BENCHMARK(crcInstructionOneStream)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

int main(int argc, char** argv) {
    return bench::runWithFloors(argc, argv,
                                {{"crc32cOver32MiB", "crcInstructionOneStream", "bytes_per_second", true, 0.5}});
}
