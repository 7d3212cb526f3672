#pragma once

// Each figure of a benchmark program beside its floor, both measured in the
// same run: the console report as usual, then one table line per figure with
// the two medians over the repetitions (--benchmark_repetitions), their ratio
// and the goal for it.
#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

struct FloorPair {
    std::string figure{};  // benchmark name: the function, then "/" and its arguments if any
    std::string floor{};
    // A counter of the runs, or empty for the real time of one iteration in ns.
    std::string measure{};
    // The goal is a lower bound of figure / floor (throughputs) or an upper
    // bound (times); none when 0.
    bool higherIsBetter = false;
    double goal = 0;
};

class FloorReporter : public benchmark::ConsoleReporter {
public:
    explicit FloorReporter(std::vector<FloorPair> pairs) : pairs_(std::move(pairs)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // The aggregates of repetitions are recomputed below from the
            // single runs; only when those are not reported is the median taken.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) continue;
            if (run.error_occurred || run.iterations == 0) continue;
            const std::string name =
                run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
            auto& values = median ? medians_ : samples_;
            for (const FloorPair& pair : pairs_) {
                for (const std::string* n : {&pair.figure, &pair.floor}) {
                    if (*n != name) continue;
                    if (auto v = valueOf(run, pair.measure)) values[{name, pair.measure}].push_back(*v);
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void printTable() const {
        std::printf("\n%-34s %14s %-30s %14s %8s %10s\n", "figure", "value", "floor", "value", "ratio", "goal");
        for (const FloorPair& pair : pairs_) {
            const auto figure = medianOf(pair.figure, pair.measure);
            const auto floor = medianOf(pair.floor, pair.measure);
            if (!figure || !floor || *floor == 0) continue;
            const double ratio = *figure / *floor;
            std::string goal = "-";
            if (pair.goal > 0) {
                const bool met = pair.higherIsBetter ? ratio >= pair.goal : ratio <= pair.goal;
                char text[32];
                std::snprintf(text, sizeof text, "%s%.2fx %s", pair.higherIsBetter ? ">=" : "<=", pair.goal,
                              met ? "met" : "MISSED");
                goal = text;
            }
            const std::string unit = pair.measure.empty() ? "ns" : pair.measure;
            std::printf("%-34s %14.4g %-30s %14.4g %7.3fx %10s   (%s)\n", pair.figure.c_str(), *figure,
                        pair.floor.c_str(), *floor, ratio, goal.c_str(), unit.c_str());
        }
    }

private:
    using Key = std::pair<std::string, std::string>;

    static std::optional<double> valueOf(const Run& run, const std::string& measure) {
        if (measure.empty()) return run.real_accumulated_time / static_cast<double>(run.iterations) * 1e9;
        const auto found = run.counters.find(measure);
        if (found == run.counters.end()) return std::nullopt;
        return static_cast<double>(found->second);
    }

    std::optional<double> medianOf(const std::string& name, const std::string& measure) const {
        const Key key{name, measure};
        std::vector<double> v;
        if (auto s = samples_.find(key); s != samples_.end()) v = s->second;
        if (auto m = medians_.find(key); v.empty() && m != medians_.end()) v = m->second;
        if (v.empty()) return std::nullopt;
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }

    std::vector<FloorPair> pairs_;
    std::map<Key, std::vector<double>> samples_;
    std::map<Key, std::vector<double>> medians_;
};

// The body of a benchmark program's main.
inline int runWithFloors(int argc, char** argv, std::vector<FloorPair> pairs) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    FloorReporter reporter(std::move(pairs));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printTable();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench
