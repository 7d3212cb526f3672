// Triangulating a frame's centroids, side by side with CGAL's 2D Delaunay
// triangulation on the same points (the centroids and the eight frame points).
// After the runs the time of each size is printed as a ratio to CGAL's,
// from the medians of the repetitions.
#include <random>
#include <string>
#include <vector>

#include <CGAL/Delaunay_triangulation_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <benchmark/benchmark.h>

#include "floor_table.h"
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

}  // namespace

int main(int argc, char** argv) {
    std::vector<bench::FloorPair> pairs;
    for (const char* size : {"16", "64", "248"}) pairs.push_back({std::string("ours/") + size, std::string("cgal/") + size});
    return bench::runWithFloors(argc, argv, std::move(pairs));
}
