// A stand-alone driver for the *_fuzz.cpp targets when they are not built with
// libFuzzer. It runs the target once over every input of its corpus (the
// regression cases and seeds kept in the tree), then over a bounded series of
// pseudo-random inputs and mutations of the ones that came before and of the
// corpus, so that the suite runs every target under the sanitizers without a
// fuzzing engine.
//
//   target [--runs N] [--seconds S] [CORPUS_DIR_OR_FILE...]
//   target --write-seeds DIR     writes the target's seeds (utils::fuzzSeeds)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "utils/fuzz_seeds.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;
using Input = std::vector<std::uint8_t>;

bool readInput(const fs::path& file, Input& out) {
    std::ifstream in(file, std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Every regular file below the given folders (and the files named), in a fixed
// order so that a failing run can be repeated.
bool loadCorpus(const std::vector<std::string>& places, std::vector<fs::path>& files) {
    for (const auto& place : places) {
        std::error_code ec;
        if (fs::is_directory(place, ec)) {
            for (const auto& entry : fs::recursive_directory_iterator(place, ec))
                if (entry.is_regular_file()) files.push_back(entry.path());
        } else if (fs::is_regular_file(place, ec)) {
            files.emplace_back(place);
        } else {
            std::fprintf(stderr, "no corpus at %s\n", place.c_str());
            return false;
        }
        if (ec) {
            std::fprintf(stderr, "cannot read the corpus at %s: %s\n", place.c_str(), ec.message().c_str());
            return false;
        }
    }
    std::sort(files.begin(), files.end());
    return true;
}

int writeSeeds(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    const auto seeds = utils::fuzzSeeds();
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "seed-%02zu", i);
        std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(seeds[i].data()), static_cast<std::streamsize>(seeds[i].size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
            return 1;
        }
    }
    std::printf("%zu seeds written to %s\n", seeds.size(), dir.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    long iterations = 20000;
    double seconds = 10.0;
    std::vector<std::string> places;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--write-seeds" && i + 1 < argc) return writeSeeds(argv[++i]);
        if (arg == "--runs" && i + 1 < argc) {
            iterations = std::atol(argv[++i]);
        } else if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "usage: %s [--runs N] [--seconds S] [CORPUS...] | --write-seeds DIR\n", argv[0]);
            return 2;
        } else {
            places.push_back(arg);
        }
    }

    std::vector<fs::path> files;
    if (!loadCorpus(places, files)) return 1;
    std::vector<Input> corpus;
    for (const auto& file : files) {
        Input input;
        if (!readInput(file, input)) {
            std::fprintf(stderr, "cannot read %s\n", file.c_str());
            return 1;
        }
        // Named before it runs: a crash in the target ends the process here.
        std::fprintf(stderr, "corpus input %s\n", file.c_str());
        LLVMFuzzerTestOneInput(input.data(), input.size());
        corpus.push_back(std::move(input));
    }

    std::mt19937_64 rng(0x5eed);
    Input input;
    const auto start = std::chrono::steady_clock::now();
    long done = 0;
    for (; done < iterations; ++done) {
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > seconds) break;
        switch (rng() % 5) {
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
        case 3:  // start again from an input of the corpus
            if (!corpus.empty()) input = corpus[rng() % corpus.size()];
            break;
        default:  // grow it
            input.push_back(static_cast<std::uint8_t>(rng()));
            break;
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("%zu corpus inputs, %ld generated inputs\n", corpus.size(), done);
    return 0;
}
