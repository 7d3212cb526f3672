#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "core/paths.h"
#include "host/linux/service/load_clients.h"
#include "host/linux/service/service_child.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 64 clients sending requests to the running service executable for two
// seconds each iteration; every reply is checked, and a lost or crossed one
// fails the run.
void serviceUnder64Clients(benchmark::State& state) {
    const fs::path root = fs::temp_directory_path() / ("quorvane-service-load-" + std::to_string(::getpid()));
    fs::remove_all(root);
    for (const char* d : {"run", "state", "logs"}) fs::create_directories(root / d);
    fs::permissions(root / "run", fs::perms::owner_all);
    core::paths::setRuntimeDir(root / "run");

    host::service::test::NotifyListener notifications(root / "notify");
    host::service::test::ServiceChild service;
    if (service.spawn(QUORVANE_SERVICE_EXE, {},
                      {{"QUORVANE_RUNTIME_DIR", (root / "run").string()},
                       {"QUORVANE_STATE_DIR", (root / "state").string()},
                       {"QUORVANE_LOG_DIR", (root / "logs").string()},
                       {"NOTIFY_SOCKET", notifications.path().string()},
                       {"QUORVANE_USB", ""}},
                      root / "stdout", root / "stderr") != 0 ||
        notifications.until("READY=1\nSTATUS=Running", 10s).empty()) {
        state.SkipWithError("the service did not start");
        return;
    }

    host::service::test::LoadFigures figures;
    for (auto _ : state) {
        figures = host::service::test::runLoad(64, 2s);
        if (figures.failedClients != 0 || figures.mismatched != 0 || figures.replies != figures.requests) {
            state.SkipWithError("lost or mismatched replies");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(figures.elapsed).count());
    }
    const double seconds = std::chrono::duration<double>(figures.elapsed).count();
    state.counters["requests_per_s"] = seconds > 0 ? static_cast<double>(figures.replies) / seconds : 0;
    state.counters["p50_us"] = std::chrono::duration<double, std::micro>(figures.percentile(0.50)).count();
    state.counters["p99_us"] = std::chrono::duration<double, std::micro>(figures.percentile(0.99)).count();

    service.signal(SIGTERM);
    (void)service.waitExit(10s);
    core::paths::setRuntimeDir({});
    fs::remove_all(root);
}
BENCHMARK(serviceUnder64Clients)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
