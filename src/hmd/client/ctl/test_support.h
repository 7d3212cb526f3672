#pragma once

// Test equipment for the control interface: a clock the test moves, a tracker
// that records what reaches it, and a fixture of running glasses on the
// simulated bus.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "hmd/client/ctl/usb_ctl_interface.h"
#include "logg/log_capture.h"
#include "sim/running/running_glasses.h"
#include "sim/usb/bus.h"

namespace hmd::client::testing {

namespace proto = usb::proto::ctl;

// Time stands still until advance(); every sleep is recorded, none waits.
class ManualTiming final : public CtlTiming {
public:
    std::int64_t steadyNowNs() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void sleepFor(std::chrono::milliseconds duration) override {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(duration);
    }
    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& signal, std::int64_t deadlineNs,
                   const std::function<bool()>& stop) override {
        {
            std::lock_guard own(mutex_);
            waitMutex_ = lock.mutex();
            signal_ = &signal;
            deadlines_.push_back(deadlineNs);
        }
        signal.wait(lock, [&] { return stop() || steadyNowNs() >= deadlineNs; });
    }
    // Moves time on and wakes a sleeper whose deadline has come.
    void advance(std::chrono::nanoseconds step) {
        std::mutex* waitMutex = nullptr;
        std::condition_variable* signal = nullptr;
        {
            std::lock_guard own(mutex_);
            waitMutex = waitMutex_;
            signal = signal_;
        }
        if (!waitMutex) {
            std::lock_guard own(mutex_);
            now_ += step.count();
            return;
        }
        {
            std::lock_guard wait(*waitMutex);
            std::lock_guard own(mutex_);
            now_ += step.count();
        }
        signal->notify_all();
    }
    std::vector<std::chrono::milliseconds> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    std::vector<std::int64_t> deadlines() const {
        std::lock_guard lock(mutex_);
        return deadlines_;
    }

private:
    mutable std::mutex mutex_;
    std::int64_t now_ = 0;
    std::vector<std::chrono::milliseconds> sleeps_;
    std::vector<std::int64_t> deadlines_;
    std::mutex* waitMutex_ = nullptr;
    std::condition_variable* signal_ = nullptr;
};

// Records what reaches it; gives every report the scripted pose and sets each
// newly described wand's LED mode to its handle + 40.
class RecordingTracker final : public WandTracking {
public:
    void updateWands(std::span<const proto::WandDescription> wands, const LedPatternSetter& setLedPattern) override {
        std::lock_guard lock(mutex_);
        for (const auto& w : wands) {
            handles_.push_back(w.handle);
            (void)setLedPattern(w.handle, static_cast<std::uint8_t>(w.handle + 40));
        }
    }
    core::Result<std::optional<tracking::WandPose>> processWandReport(const proto::WandReport0Packet& report) override {
        std::lock_guard lock(mutex_);
        reports_.push_back(report);
        return pose_;
    }
    core::Result<> processBlobFrame(const proto::WandBlobs0Packet& frame) override {
        std::lock_guard lock(mutex_);
        frames_.push_back(frame.frameTimeNs);
        if (frameFailure_) return frameFailure_;
        return {};
    }

    void setPose(std::optional<tracking::WandPose> pose) {
        std::lock_guard lock(mutex_);
        pose_ = pose;
    }
    void failFrames(std::error_code error) {
        std::lock_guard lock(mutex_);
        frameFailure_ = error;
    }
    std::vector<std::uint8_t> describedHandles() const {
        std::lock_guard lock(mutex_);
        return handles_;
    }
    std::vector<proto::WandReport0Packet> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    std::vector<std::int64_t> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<tracking::WandPose> pose_;
    std::error_code frameFailure_;
    std::vector<std::uint8_t> handles_;
    std::vector<proto::WandReport0Packet> reports_;
    std::vector<std::int64_t> frames_;
};

class CtlFixture : public ::testing::Test {
protected:
    static constexpr const char* kSerial = "QV123456";

    void SetUp() override { bus->plug(glasses); }
    void TearDown() override { ctl.reset(); }

    // Without a recording tracker the control interface makes its own.
    void start(bool recordingTracker = true) {
        auto connection = std::make_unique<sim::usb::SimConnection>(bus, glasses);
        // As opening does: the bus refuses transfers on an interface nobody claimed.
        ASSERT_TRUE(connection->claimInterface(0));
        ::usb::OsBulkInterface usb(std::move(connection), 0, 0x81, 0x01, kSerial, kSerial);
        std::unique_ptr<RecordingTracker> owned;
        if (recordingTracker) owned = std::make_unique<RecordingTracker>();
        tracker = owned.get();
        auto created = UsbCtlInterface::create(std::move(usb), {std::move(owned), timing});
        ASSERT_TRUE(created);
        ctl = std::move(*created);
    }

    // Delivers the queued packets while waiting, so that a stream longer than
    // the 16 receives gets through. Fails the test instead of hanging.
    template <typename Predicate>
    void waitUntil(Predicate done) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            glasses->deliver(*bus);
            if (std::chrono::steady_clock::now() > giveUp) {
                ADD_FAILURE() << "condition not reached";
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    static std::uint8_t key(proto::ControlInRequest r) { return static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(r)); }
    static std::uint8_t key(proto::ControlOutRequest r) { return static_cast<std::uint8_t>(r); }

    std::shared_ptr<sim::usb::SimBus> bus = sim::usb::SimBus::create();
    std::shared_ptr<sim::running::RunningGlasses> glasses = std::make_shared<sim::running::RunningGlasses>(kSerial);
    logg::testing::LogCapture logs;
    std::shared_ptr<ManualTiming> timing = std::make_shared<ManualTiming>();
    RecordingTracker* tracker = nullptr;
    std::unique_ptr<UsbCtlInterface> ctl;
};

}  // namespace hmd::client::testing
