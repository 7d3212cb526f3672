// Triangulating a frame's centroids, side by side with CGAL's 2D Delaunay
// triangulation on the same points (the centroids and the eight frame points).
// After the runs the time of each size is printed as a ratio to CGAL's.
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <CGAL/Delaunay_triangulation_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <benchmark/benchmark.h>

#include "hmd/tracking/delaunay.h"

namespace {

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using CgalTriangulation = CGAL::Delaunay_triangulation_2<Kernel>;

constexpr std::array<float, 2> kExtent{3.0f, 3.0f};

std::vector<hmd::tracking::Point2> centroids(std::size_t n) {
    std::mt19937 rng(static_cast<unsigned>(n));
    std::uniform_real_distribution<float> u(-2.9f, 2.9f);
    std::vector<hmd::tracking::Point2> points(n);
    for (auto& p : points) p = {u(rng), u(rng)};
    return points;
}

void ours(benchmark::State& state) {
    const auto input = centroids(static_cast<std::size_t>(state.range(0)));
    hmd::tracking::PointList points;
    hmd::tracking::TriangleList triangles;
    for (auto _ : state) {
        const auto result = hmd::tracking::triangulateBlobs(input, points, triangles, kExtent);
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(triangles.data());
    }
}

void cgal(benchmark::State& state) {
    const auto input = centroids(static_cast<std::size_t>(state.range(0)));
    hmd::tracking::PointList withFrame;
    hmd::tracking::TriangleList unused;
    (void)hmd::tracking::triangulateBlobs(input, withFrame, unused, kExtent);
    std::vector<Kernel::Point_2> points;
    for (const auto& p : withFrame) points.emplace_back(p.x, p.y);
    for (auto _ : state) {
        CgalTriangulation t;
        t.insert(points.begin(), points.end());
        benchmark::DoNotOptimize(t.number_of_faces());
    }
}

BENCHMARK(ours)->Arg(16)->Arg(64)->Arg(248);
BENCHMARK(cgal)->Arg(16)->Arg(64)->Arg(248);

// Keeps each run's time per iteration so that the ratios can be printed last.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const std::string name = run.benchmark_name();
            const auto slash = name.find('/');
            if (slash == std::string::npos || run.iterations == 0) continue;
            times_[std::stol(name.substr(slash + 1))][name.substr(0, slash)] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void printRatios() const {
        std::printf("\n%-8s %12s %12s %8s\n", "blobs", "ours (ns)", "CGAL (ns)", "ratio");
        for (const auto& [size, byName] : times_) {
            const auto o = byName.find("ours"), c = byName.find("cgal");
            if (o == byName.end() || c == byName.end() || c->second == 0) continue;
            std::printf("%-8ld %12.0f %12.0f %8.2f\n", size, o->second, c->second, o->second / c->second);
        }
    }

private:
    std::map<long, std::map<std::string, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
