// The service executable under 64 clients, beside its floor: a bare echo
// server over the same sockets, with the same clients. Two request mixes: IDs
// no module handles (answered by the core's error reply), and settings sets
// and gets (handled by the settings module). The echo runs with each mix's
// requests: a settings request is 547 bytes, an unknown one 8. Every reply is
// checked; a lost or crossed one fails the run.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/linux/unique_fd.h"
#include "core/paths.h"
#include "floor_table.h"
#include "host/linux/service/load_clients.h"
#include "host/linux/service/service_child.h"
#include "utils/pipe/os_pipe_interface.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using host::service::test::LoadMix;

constexpr int kClients = 64;

// A fresh runtime, state and logs folder, removed afterwards.
class Folders {
public:
    Folders() : root_(fs::temp_directory_path() / ("quorvane-service-load-" + std::to_string(::getpid()))) {
        fs::remove_all(root_);
        for (const char* d : {"run", "state", "logs"}) fs::create_directories(root_ / d);
        fs::permissions(root_ / "run", fs::perms::owner_all);
        core::paths::setRuntimeDir(root_ / "run");
    }
    ~Folders() {
        core::paths::setRuntimeDir({});
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

void report(benchmark::State& state, const host::service::test::LoadFigures& figures) {
    const double seconds = std::chrono::duration<double>(figures.elapsed).count();
    state.counters["requests_per_s"] = seconds > 0 ? static_cast<double>(figures.replies) / seconds : 0;
    state.counters["p50_us"] = std::chrono::duration<double, std::micro>(figures.percentile(0.50)).count();
    state.counters["p99_us"] = std::chrono::duration<double, std::micro>(figures.percentile(0.99)).count();
}

// Runs the clients once per iteration for two seconds.
void load(benchmark::State& state, LoadMix mix) {
    host::service::test::LoadFigures figures;
    for (auto _ : state) {
        figures = host::service::test::runLoad(kClients, 2s, mix);
        if (figures.failedClients != 0 || figures.mismatched != 0 || figures.replies != figures.requests) {
            state.SkipWithError("lost or mismatched replies");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(figures.elapsed).count());
    }
    report(state, figures);
}

void service(benchmark::State& state, LoadMix mix) {
    Folders folders;
    const fs::path& root = folders.root();
    host::service::test::NotifyListener notifications(root / "notify");
    host::service::test::ServiceChild child;
    if (child.spawn(QUORVANE_SERVICE_EXE, {},
                    {{"QUORVANE_RUNTIME_DIR", (root / "run").string()},
                     {"QUORVANE_STATE_DIR", (root / "state").string()},
                     {"QUORVANE_LOG_DIR", (root / "logs").string()},
                     {"NOTIFY_SOCKET", notifications.path().string()},
                     {"QUORVANE_USB", ""},
                     // Every client here is this one user.
                     {"QUORVANE_MAX_CONNECTIONS_PER_USER", "256"}},
                    root / "stdout", root / "stderr") != 0 ||
        notifications.until("READY=1\nSTATUS=Running", 10s).empty()) {
        state.SkipWithError("the service did not start");
        return;
    }
    load(state, mix);
    child.signal(SIGTERM);
    (void)child.waitExit(10s);
}

void serviceUnknownRequests(benchmark::State& state) { service(state, LoadMix::UnknownRequests); }
BENCHMARK(serviceUnknownRequests)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void serviceSettingsSetAndGet(benchmark::State& state) { service(state, LoadMix::SettingsSetAndGet); }
BENCHMARK(serviceSettingsSetAndGet)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The floor: the unicast socket served by one blocking thread per connection
// that sends every message straight back, with nothing in between.
void echo(benchmark::State& state, LoadMix mix) {
    Folders folders;
    auto path = utils::pipe::socketPath(std::string(utils::pipe::kPipePathPrefix) + "QuorvaneUnicast");
    if (!path) return state.SkipWithError("no socket path");
    core::UniqueFd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path->c_str(), sizeof(address.sun_path) - 1);
    if (!listener || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener.get(), SOMAXCONN) != 0) {
        return state.SkipWithError("no echo server");
    }
    std::vector<std::jthread> connections;
    std::vector<int> accepted;
    std::jthread acceptor([&] {
        for (int i = 0; i < kClients; ++i) {
            const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            accepted.push_back(fd);
            connections.emplace_back([fd] {
                std::uint8_t buffer[16384];
                for (;;) {
                    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                    if (n <= 0 || ::send(fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
                }
            });
        }
    });
    load(state, mix);
    // Ends the acceptor's wait should a client never have come; the clients
    // have closed their ends, which ends every echo thread.
    ::shutdown(listener.get(), SHUT_RDWR);
    acceptor.join();
    connections.clear();
    for (const int fd : accepted) ::close(fd);
}

void bareEchoServer(benchmark::State& state) { echo(state, LoadMix::Echo); }
BENCHMARK(bareEchoServer)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void bareEchoServerSettingsMessages(benchmark::State& state) { echo(state, LoadMix::EchoSettings); }
BENCHMARK(bareEchoServerSettingsMessages)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return bench::runWithFloors(argc, argv,
                                {{"serviceUnknownRequests", "bareEchoServer", "requests_per_s", true, 0.5},
                                 {"serviceUnknownRequests", "bareEchoServer", "p99_us", false, 3},
                                 {"serviceSettingsSetAndGet", "bareEchoServer", "requests_per_s", true, 0.5},
                                 {"serviceSettingsSetAndGet", "bareEchoServer", "p99_us", false, 3},
                                 {"serviceSettingsSetAndGet", "bareEchoServerSettingsMessages", "requests_per_s", true, 0.5},
                                 {"serviceSettingsSetAndGet", "bareEchoServerSettingsMessages", "p99_us", false, 3}});
}
