/*
 * Runs the one thread that serves the channels handed to it. The loop copies the shared list under
 * the mutex, polls the wake event and the channels' endpoints, serves the channels that are ready
 * or past their close time, and takes those with nothing left off the list. Other threads add a
 * channel or signal the event without waiting for a round to end.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "logg/log.h"
#include "utils/pipe/control_sender.h"

namespace utils::pipe {

core::Result<std::shared_ptr<ControlSender>> ControlSender::create() {
    core::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) {
        return logg::logAndReturnError(LOGG_HERE, std::error_code(errno, std::system_category()),
                                       "Failed to create the control sender's event");
    }
    return std::make_shared<ControlSender>(Token{}, std::move(wake));
}

// The thread starts inside the initializer list, so the members it uses have to be declared before
// thread_.
ControlSender::ControlSender(Token, core::UniqueFd wake)
    : wake_(std::move(wake)), thread_([this](std::stop_token stop) { run(stop); }) {}

ControlSender::~ControlSender() {
    // Requested before the wake: the other way round, the loop could wake, see no stop and go back
    // to sleep.
    thread_.request_stop();
    wake();
    thread_.join();
}

void ControlSender::watch(std::shared_ptr<ControlChannel> channel) {
    {
        std::lock_guard lock(mutex_);
        watched_.push_back(std::move(channel));
    }
    wake();
}

void ControlSender::wake() {
    const std::uint64_t one = 1;
    // A full counter has a wake-up pending already.
    (void)!::write(wake_.get(), &one, sizeof(one));
}

void ControlSender::run(std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    std::vector<std::shared_ptr<ControlChannel>> channels;
    std::vector<std::optional<Clock::time_point>> closeBy;
    std::vector<pollfd> fds;
    std::vector<const ControlChannel*> done;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            // Once stopping, pipes still open are their owners' again; only
            // the closes are seen through.
            if (stop.stop_requested()) {
                // closeBy() locks the channel while mutex_ is held, so a channel must release its
                // own lock before it calls watch(), as post and close do.
                std::erase_if(watched_, [](const auto& channel) { return !channel->closeBy(); });
                if (watched_.empty()) return;
            }
            channels = watched_;
        }
        // The wake event takes entry 0, so channel i is at fds[i + 1].
        fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
        closeBy.clear();
        auto soonest = Clock::time_point::max();
        for (const auto& channel : channels) {
            const auto wanted = channel->wanted();
            closeBy.push_back(wanted.closeBy);
            const short events = static_cast<short>((wanted.writable ? POLLOUT : 0) | (wanted.readable ? POLLIN : 0));
            fds.push_back(pollfd{channel->endpoint().handle(), events, 0});
            if (wanted.closeBy) soonest = std::min(soonest, *wanted.closeBy);
        }
        int timeout = -1;
        if (soonest != Clock::time_point::max()) {
            // Rounded up: 0.4 ms left waits 1 ms instead of spinning on a zero timeout.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(soonest - Clock::now()).count();
            timeout = static_cast<int>(std::max<std::int64_t>(left, 0));
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            logg::logWarning("Control sender's poll failed : {}", errno);
        }
        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            (void)!::read(wake_.get(), &count, sizeof(count));
        }
        const auto now = Clock::now();
        // These plain pointers stay valid because channels holds its references until the round
        // ends.
        done.clear();
        for (std::size_t i = 0; i < channels.size(); ++i) {
            const bool due = fds[i + 1].revents != 0 || (closeBy[i] && now >= *closeBy[i]);
            if (due && !channels[i]->serve(now)) done.push_back(channels[i].get());
        }
        if (!done.empty()) {
            std::lock_guard lock(mutex_);
            // One entry per hand-over: a channel handed over again meanwhile keeps its other entry.
            for (const ControlChannel* finished : done) {
                const auto at = std::find_if(watched_.begin(), watched_.end(),
                                             [&](const auto& channel) { return channel.get() == finished; });
                if (at != watched_.end()) watched_.erase(at);
            }
        }
        // A finished close's endpoint closes here, with its last reference.
        channels.clear();
    }
}

}  // namespace utils::pipe
