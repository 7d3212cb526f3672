#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/paths.h"
#include "host/linux/service/service_child.h"
#include "host/proto/proto.h"
#include "host/proto/request_ids.h"
#include "ostrivel/client/service_client.h"

// A get-setting request through the client library and the running service,
// beside the same request and reply on a bare socket connection: the floor
// that the library's header checks, codec and locking add to.
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RunningService {
public:
    RunningService() {
        for (const char* d : {"run", "state", "logs"}) fs::create_directories(root_ / d);
        fs::permissions(root_ / "run", fs::perms::owner_all);
        core::paths::setRuntimeDir(root_ / "run");
        host::service::test::NotifyListener notifications(root_ / "notify");
        started_ = child_.spawn(QUORVANE_SERVICE_EXE, {},
                                {{"QUORVANE_RUNTIME_DIR", (root_ / "run").string()},
                                 {"QUORVANE_STATE_DIR", (root_ / "state").string()},
                                 {"QUORVANE_LOG_DIR", (root_ / "logs").string()},
                                 {"NOTIFY_SOCKET", notifications.path().string()},
                                 {"QUORVANE_USB", "sim"},
                                 {"QUORVANE_USB_SIM", "glasses:QV0001"}},
                                root_ / "stdout", root_ / "stderr") == 0 &&
                   !notifications.until("READY=1\nSTATUS=Running", 10s).empty();
    }
    ~RunningService() {
        child_.signal(SIGTERM);
        (void)child_.waitExit(10s);
        core::paths::setRuntimeDir({});
        fs::remove_all(root_);
    }
    bool started() const { return started_; }

private:
    fs::path root_ = fs::temp_directory_path() / ("quorvane-client-bench-" + std::to_string(::getpid()));
    host::service::test::ServiceChild child_;
    bool started_ = false;
};

RunningService& service() {
    static RunningService running;
    return running;
}

host::proto::Setting0Packet query() {
    host::proto::Setting0Packet p{};
    host::proto::setText(p.key, "ui.notifier.flags");
    p.type = static_cast<std::uint8_t>(host::proto::SettingType::Integer);
    return p;
}

void bareSocketRoundTrip(benchmark::State& state) {
    if (!service().started()) return state.SkipWithError("the service did not start");
    auto pipe = utils::pipe::Pipe::connect("QuorvaneUnicast");
    if (!pipe) return state.SkipWithError("no connection");
    std::vector<std::uint8_t> message(16384);
    host::proto::encodeHeader({host::proto::kProtocolVersion, 0, 0, host::proto::kGetSetting}, message.data());
    const auto length = host::proto::encodeSetting0Packet(host::proto::Area(message).subspan(16), query());
    const std::vector<std::uint8_t> request(message.begin(), message.begin() + 16 + static_cast<long>(*length));
    for (auto _ : state) {
        if (!(*pipe)->write(request.data(), request.size(), 500ms) ||
            !(*pipe)->read(message.data(), message.size(), 500ms)) {
            return state.SkipWithError("exchange failed");
        }
    }
}
BENCHMARK(bareSocketRoundTrip)->Unit(benchmark::kMicrosecond);

void clientRoundTrip(benchmark::State& state) {
    if (!service().started()) return state.SkipWithError("the service did not start");
    auto client = std::move(*ostrivel::client::ServiceClient::create());
    for (int i = 0; i < 1000 && !client->connected(); ++i) std::this_thread::sleep_for(10ms);
    const auto request = query();
    host::proto::Setting0Packet reply{};
    for (auto _ : state) {
        if (!client->transact(host::proto::kGetSetting, request, reply, 500ms)) {
            return state.SkipWithError("transaction failed");
        }
    }
}
BENCHMARK(clientRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
