#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/result.h"
#include "velmora/channel/channel.h"
#include "velmora/host/exports.h"
#include "velmora/host/ui_wakeup.h"

namespace velmora::host {

// The native side of the application's channel: serves each method by calling
// the client library, and turns the library's callbacks into calls of the
// application's handler.
//
// The library's operations block for up to a request's time-out, so they run on
// one worker thread of this object, in the order they were invoked; their replies
// and every callback (which the library makes on its own threads) are queued onto
// the thread that created this object, the UI thread. Its C callbacks carry no
// context, so one channel at a time is the library's; a newer one takes over.
class LibraryChannel : public channel::Channel {
public:
    using RaiseWindow = std::function<void()>;
    using RedirectOutput = std::function<core::Result<void>(const std::string& stdoutFile, const std::string& stderrFile)>;

    explicit LibraryChannel(Exports exports, RedirectOutput redirect = {});
    ~LibraryChannel() override;
    LibraryChannel(const LibraryChannel&) = delete;
    LibraryChannel& operator=(const LibraryChannel&) = delete;

    // Initialises the library and registers its callbacks, on the worker.
    void start();
    // What "bringToForeground" does; set once the window exists.
    void setRaiseWindow(RaiseWindow raise) { raise_ = std::move(raise); }

    channel::Future<channel::Reply> invoke(std::string method, channel::Value argument) override;
    void setCallHandler(CallHandler handler) override;

    // Queues a call of the application's handler from any thread.
    void postCall(std::string method, channel::Value payload);

private:
    void enqueue(std::function<void()> job);
    void postToUi(std::function<void()> job);
    void drainUi();
    void runWorker(std::stop_token stop);
    void deliver(const std::string& method, const channel::Value& payload);

    Exports exports_;
    RedirectOutput redirect_;
    RaiseWindow raise_;
    CallHandler handler_;
    // A service state that arrived before the handler; sent once it exists, or
    // the application would show the service as disconnected for good.
    std::optional<channel::Value> earlyServiceState_;

    // What other threads leave for the UI thread, and its wake-up.
    std::mutex uiMutex_;
    std::deque<std::function<void()>> uiJobs_;
    UiWakeup wakeup_;

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::function<void()>> jobs_;
    std::jthread worker_;  // last: stopped and joined before the rest goes
};

}  // namespace velmora::host
