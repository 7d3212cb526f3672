// Test equipment: a second client of the service, a process of its own over the
// client library, that reads and writes settings as another program beside the
// application would. The window tests check what the application stored with
// it, and store what the application must then show.
//
//   velmora_other_client get-integer KEY | get-floating KEY | get-string KEY
//                        set-integer KEY N | set-floating KEY X | set-string KEY TEXT
//                        fill PREFIX ...
//
// One line per operation: the value read, "ok" for a write, "missing" for a key
// the service does not hold, "error N" for any other library result. fill sets
// the integer keys PREFIX.0, PREFIX.1, ... until the service has no room for
// the next one (its user's share is full) and prints how many it stored. The exit
// status is 0 when every operation succeeded (a missing key counts as one).
#include <ostrivel.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex mutex;
std::condition_variable changed;
bool connected = false;

void onState(int32_t state) {
    std::lock_guard lock(mutex);
    connected = state != 0;
    changed.notify_all();
}

// The line an operation prints, and whether it succeeded.
struct Outcome {
    std::string line;
    bool ok;
};

Outcome result(ShimResult r, std::string value) {
    if (r == ShimResult_Ok) return {std::move(value), true};
    if (r == ShimResult_NotFound) return {"missing", true};
    return {"error " + std::to_string(r), false};
}

Outcome run(const std::string& op, const std::string& key, const std::string* value) {
    if (op == "fill") {
        for (int stored = 0; stored < 100'000; ++stored) {
            const std::string k = key + "." + std::to_string(stored);
            const auto r = setIntegerSetting(k.data(), k.size(), 1);
            if (r == ShimResult_NoRoom) return {std::to_string(stored) + " stored", true};
            if (r != ShimResult_Ok) return result(r, "");
        }
        return {"error: no end of room", false};
    }
    if (op == "get-integer") {
        int64_t out = 0;
        auto r = getIntegerSetting(key.data(), key.size(), &out);
        return result(r, std::to_string(out));
    }
    if (op == "get-floating") {
        double out = 0;
        auto r = getFloatingSetting(key.data(), key.size(), &out);
        char text[64];
        std::snprintf(text, sizeof text, "%.17g", out);
        return result(r, text);
    }
    if (op == "get-string") {
        std::string out(4096, '\0');
        auto r = getStringSetting(key.data(), key.size(), out.data(), out.size());
        out.resize(std::char_traits<char>::length(out.data()));
        return result(r, out);
    }
    if (!value) return {"error: " + op + " needs a value", false};
    if (op == "set-integer") return result(setIntegerSetting(key.data(), key.size(), std::strtoll(value->c_str(), nullptr, 10)), "ok");
    if (op == "set-floating") return result(setFloatingSetting(key.data(), key.size(), std::strtod(value->c_str(), nullptr)), "ok");
    if (op == "set-string") return result(setStringSetting(key.data(), key.size(), value->data(), value->size()), "ok");
    return {"error: unknown operation " + op, false};
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    setServiceStateCallback(onState);
    if (init() != ShimResult_Ok) {
        std::puts("error: init");
        return 2;
    }
    {
        // The library's operations wait for its connection to the service.
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(10), [] { return connected; })) {
            std::puts("error: no service");
            return 2;
        }
    }
    bool allOk = true;
    for (std::size_t i = 0; i + 1 < args.size();) {
        const auto& op = args[i];
        const bool writes = op.rfind("set-", 0) == 0;
        const std::string* value = writes && i + 2 < args.size() ? &args[i + 2] : nullptr;
        auto outcome = run(op, args[i + 1], value);
        std::puts(outcome.line.c_str());
        allOk = allOk && outcome.ok;
        i += writes ? 3 : 2;
    }
    std::fflush(stdout);
    return allOk ? 0 : 1;
}
