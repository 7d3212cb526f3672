/*
 * Times one get-setting exchange over three paths and sets two of them against the third. Each
 * path first calls service(), whose first call spawns the service with simulated glasses in a
 * private folder; later calls reuse that process until the program exits. The floor needs the
 * service too, because it asks it once for the real reply length before its own two threads
 * exchange messages. Connecting happens ahead of the timed loops, and a failed exchange skips the
 * benchmark, which keeps that run out of the final table.
 */
#include <chrono>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "floor_table.h"
#include "core/paths.h"
#include "host/linux/service/service_child.h"
#include "host/proto/proto.h"
#include "host/proto/request_ids.h"
#include "logg/log.h"
#include "ostrivel/client/service_client.h"
#include "utils/pipe/linux/testing/peer.h"

// A get-setting request through the client library and the running service,
// beside its floor: messages of the same sizes to and fro between two threads
// of this process over a bare SOCK_SEQPACKET socket pair, each side blocking
// in its receive. The same request on a bare connection to the service is
// printed beside that floor too: what the service's side costs, without the
// library's header checks, codec and locking.
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RunningService {
public:
    // The order matters: the folders exist before the service is pointed at them, this process
    // takes the same runtime folder as its child, and the listener is there before the spawn so
    // that the ready message has somewhere to arrive. started_ becomes true only if the spawn
    // returns 0 and that message comes within 10 s.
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
    // Waits up to 10 s for the service to exit before its folders are removed, so that it can
    // finish with its files first.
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

// The static is built on the first call, before the caller's timed loop, and destroyed at program
// exit, so repeated benchmark runs share one process.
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

// The payload starts at byte 16, right behind the header, and the buffer is cut to the encoded
// length. If encoding fails, only the 16 header bytes remain.
std::vector<std::uint8_t> requestMessage() {
    std::vector<std::uint8_t> message(16384);
    host::proto::encodeHeader({host::proto::kProtocolVersion, 0, 0, host::proto::kGetSetting}, message.data());
    const auto length = host::proto::encodeSetting0Packet(host::proto::Area(message).subspan(16), query());
    message.resize(16 + (length ? *length : 0));
    return message;
}

void bareSocketRoundTrip(benchmark::State& state) {
    if (!service().started()) return state.SkipWithError("the service did not start");
    auto pipe = utils::pipe::Pipe::connect("QuorvaneUnicast");
    if (!pipe) return state.SkipWithError("no connection");
    std::vector<std::uint8_t> message(16384);
    const std::vector<std::uint8_t> request = requestMessage();
    for (auto _ : state) {
        if (!(*pipe)->write(request.data(), request.size(), 500ms) ||
            !(*pipe)->read(message.data(), message.size(), 500ms)) {
            return state.SkipWithError("exchange failed");
        }
    }
}
BENCHMARK(bareSocketRoundTrip)->Unit(benchmark::kMicrosecond);

// The size of the service's reply to the request, as it answers it.
std::size_t replySize() {
    // One untimed exchange with the real service; 0 stands for no connection or a failed exchange,
    // and the caller skips on it.
    auto pipe = utils::pipe::Pipe::connect("QuorvaneUnicast");
    if (!pipe) return 0;
    const std::vector<std::uint8_t> request = requestMessage();
    std::vector<std::uint8_t> reply(16384);
    auto n = (*pipe)->transact(request.data(), request.size(), reply.data(), reply.size(), 500ms);
    return n ? *n : 0;
}

void seqpacketPingPong(benchmark::State& state) {
    if (!service().started()) return state.SkipWithError("the service did not start");
    const std::vector<std::uint8_t> request = requestMessage();
    const std::size_t replyLength = replySize();
    if (replyLength == 0) return state.SkipWithError("no reply to measure");
    auto pair = utils::pipe::peer::seqpacketPair();
    if (!pair) return state.SkipWithError("no socket pair");
    // Answers with replyLength bytes whatever arrived, since only the sizes count here. The thread
    // ends when its receive returns 0 or less.
    std::jthread server([fd = pair->second.get(), replyLength] {
        std::vector<std::uint8_t> buffer(16384);
        for (;;) {
            if (utils::pipe::peer::receiveBlocking(fd, buffer.data(), buffer.size()) <= 0) return;
            if (utils::pipe::peer::sendBlocking(fd, buffer.data(), replyLength) != static_cast<long>(replyLength)) {
                return;
            }
        }
    });
    const int fd = pair->first.get();
    std::vector<std::uint8_t> reply(16384);
    for (auto _ : state) {
        if (utils::pipe::peer::sendBlocking(fd, request.data(), request.size()) != static_cast<long>(request.size()) ||
            utils::pipe::peer::receiveBlocking(fd, reply.data(), reply.size()) != static_cast<long>(replyLength)) {
            return state.SkipWithError("exchange failed");
        }
    }
    // Closing this end makes the echo thread's receive return, so the jthread destructor can join
    // it.
    pair->first.reset();
}
BENCHMARK(seqpacketPingPong)->Unit(benchmark::kMicrosecond);

void clientRoundTrip(benchmark::State& state) {
    if (!service().started()) return state.SkipWithError("the service did not start");
    auto client = std::move(*ostrivel::client::ServiceClient::create());
    // Waits at most 1000 * 10 ms = 10 s for the connection, so that connecting is not timed as
    // part of the first request.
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

// The library's lines about its connections are not figures: only warnings
// and errors reach the output.
class WarningsOnly final : public logg::LogHandler {
public:
    void log(std::uint32_t level, const char* message, std::size_t) override {
        if (level >= 2) std::fprintf(stderr, "%s\n", message);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Static, and constructed before the service's own static, so it is destroyed after it and the
    // logger still has its handler while the service is shut down.
    static WarningsOnly quiet;
    logg::setLogger(logg::unowned(quiet));
    // The empty measure compares real time per iteration: with a floor of 10 us, the client meets
    // its goal up to 20 us. A goal of 0 prints the ratio without a verdict.
    return bench::runWithFloors(argc, argv,
                                {{"clientRoundTrip", "seqpacketPingPong", "", false, 2.0},
                                 {"bareSocketRoundTrip", "seqpacketPingPong", "", false, 0}});
}
