// A stand-alone driver for the *_fuzz.cpp targets when they are not built with
// libFuzzer: it feeds the target a bounded series of pseudo-random inputs (and
// mutations of the ones that came before), so that the suite runs every target
// under the sanitizers without a fuzzing engine.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    const long iterations = argc > 1 ? std::atol(argv[1]) : 20000;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
    std::mt19937_64 rng(0x5eed);
    std::vector<std::uint8_t> input;
    const auto start = std::chrono::steady_clock::now();
    long done = 0;
    for (; done < iterations; ++done) {
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > seconds) break;
        switch (rng() % 4) {
        case 0:  // fresh input of a random size, biased to small
            input.resize(rng() % (rng() % 2 ? 64 : 4096));
            for (auto& b : input) b = static_cast<std::uint8_t>(rng());
            break;
        case 1:  // flip a few bytes of the last input
            for (int i = 0; i < 4 && !input.empty(); ++i) input[rng() % input.size()] ^= static_cast<std::uint8_t>(rng());
            break;
        case 2:  // cut it
            if (!input.empty()) input.resize(rng() % input.size());
            break;
        default:  // grow it
            input.push_back(static_cast<std::uint8_t>(rng()));
            break;
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("%ld inputs\n", done);
    return 0;
}
