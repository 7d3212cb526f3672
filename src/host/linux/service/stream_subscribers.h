#pragma once

// Test equipment: subscriber processes of the service's streams (the
// ctl_stream_subscriber program) and what they received. Shared by the tests
// and the stream benchmark.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/temp_dir.h"
#include "host/linux/service/service_child.h"

namespace host::service::test {

struct StreamRecord {
    std::uint8_t stream = 0;  // 1 wand state, 2 sensor data
    std::int64_t receivedNs = 0;
    std::vector<std::uint8_t> bytes;
};

class SubscriberProcess {
public:
    // Starts the program against the service whose pipes are in runtime, and
    // waits until it reports its subscriptions, or the time-out; options are
    // "wand", "sdr", "stall", "hoard", "pause=MS" and "misgive".
    bool start(const std::filesystem::path& runtime, const std::filesystem::path& folder, const std::string& name,
               const std::string& pipe,
               const std::string& serial, std::chrono::milliseconds duration, const std::vector<std::string>& options,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return spawn(runtime, folder, name, pipe, serial, duration, options) && waitUntilSubscribed(timeout);
    }
    // Only starts it: for a caller that has to act while the program waits for the service.
    bool spawn(const std::filesystem::path& runtime, const std::filesystem::path& folder, const std::string& name,
               const std::string& pipe, const std::string& serial, std::chrono::milliseconds duration,
               const std::vector<std::string>& options) {
        out_ = folder / (name + ".records");
        stdout_ = folder / (name + ".stdout");
        std::vector<std::string> args{pipe, serial, out_.string(), std::to_string(duration.count())};
        args.insert(args.end(), options.begin(), options.end());
        if (child_.spawn(STREAM_SUBSCRIBER_EXE, args, {{"QUORVANE_RUNTIME_DIR", runtime.string()}}, stdout_, folder / (name + ".stderr")) != 0) return false;
        stderr_ = folder / (name + ".stderr");
        return true;
    }
    // False once it has ended without its subscriptions, or at the time-out.
    bool waitUntilSubscribed(std::chrono::milliseconds timeout) {
        const auto giveUp = std::chrono::steady_clock::now() + timeout;
        while (core::testing::readFile(stdout_).find("subscribed") == std::string::npos) {
            if (!child_.running() || std::chrono::steady_clock::now() > giveUp) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Why it did not start: its exit status and what it wrote.
    std::string diagnostics() {
        const auto status = child_.waitExit(std::chrono::seconds(5));
        return "exit " + (status ? std::to_string(*status) : std::string("none")) + ", stderr: " +
               core::testing::readFile(stderr_);
    }
    // The exit status once it has ended; nothing if it does not end in time.
    std::optional<int> finish(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        return child_.waitExit(timeout);
    }
    std::vector<StreamRecord> records() const {
        std::vector<StreamRecord> out;
        std::ifstream in(out_, std::ios::binary);
        for (;;) {
            StreamRecord r;
            std::uint32_t size = 0;
            if (!in.read(reinterpret_cast<char*>(&r.stream), 1)) break;
            in.read(reinterpret_cast<char*>(&r.receivedNs), sizeof r.receivedNs);
            in.read(reinterpret_cast<char*>(&size), sizeof size);
            r.bytes.resize(size);
            if (!in.read(reinterpret_cast<char*>(r.bytes.data()), size)) break;
            out.push_back(std::move(r));
        }
        return out;
    }
    pid_t pid() const { return child_.pid(); }
    // Not ended yet: a caller that must go on with its own work meanwhile polls this.
    bool running() const { return child_.running(); }

private:
    ServiceChild child_;
    std::filesystem::path out_;
    std::filesystem::path stdout_;
    std::filesystem::path stderr_;
};

}  // namespace host::service::test
