#include "hmd/client/ctl/usb_ctl_interface.h"

#include <system_error>

#include "logg/log.h"

namespace hmd::client {

namespace proto = usb::proto::ctl;

void UsbCtlInterface::bulkReadLoop() {
    (void)runBulkReads();
    // Whatever ended the loop, the glasses' streams have stopped with it; the
    // owner can only tell from this flag.
    bulkReadsHealthy_.store(false);
    cancelTransfers();
}

core::Result<> UsbCtlInterface::runBulkReads() {
    for (std::size_t i = 0; i < kBulkReceives; ++i) {
        if (auto started = usb_.read(transferTokens_[i], bulkBuffers_[i].bytes, kBulkBufferSize); !started) {
            // Unplugged before the loop got going: nothing failed that the
            // owner will not learn from the glasses leaving.
            if (started.error() == std::errc::no_such_device) return started.error();
            logg::logAndReturnError(LOGG_HERE, started, "bulkRead failed");
            return logg::logAndReturnErrorFmt(LOGG_HERE, started, "error submitting receive request for bulk buffer {}",
                                              i);
        }
    }
    while (!stopRequested_.load()) {
        auto waited = usb_.waitForAnyCompletion();
        if (stopRequested_.load()) return {};
        if (!waited) {
            if (waited.error() == std::errc::no_such_device) return waited.error();
            return logg::logAndReturnError(LOGG_HERE, waited, "waitForAnyCompletion failed");
        }
        // Receives end in the order they were queued, so only the oldest one is
        // looked at; the others wait their turn in the queue.
        auto& token = transferTokens_[currentBuffer_];
        if (token.state() != 0) continue;
        if (auto handled = handleBulkPacket(bulkBuffers_[currentBuffer_].bytes, token.bytesTransferred()); !handled)
            return logg::logAndReturnError(LOGG_HERE, handled, "error handling bulk packet");
        if (auto resubmitted = resubmitRead(currentBuffer_); !resubmitted) return resubmitted.error();
        currentBuffer_ = (currentBuffer_ + 1) % kBulkReceives;
    }
    return {};
}

core::Result<> UsbCtlInterface::resubmitRead(std::size_t index) {
    if (auto started = usb_.read(transferTokens_[index], bulkBuffers_[index].bytes, kBulkBufferSize); !started) {
        // Unplugged since the packet came in: the loop ends as quietly as the
        // wait for the next packet would have ended it.
        if (started.error() == std::errc::no_such_device) return started.error();
        logg::logAndReturnError(LOGG_HERE, started, "bulkRead failed");
        return logg::logAndReturnErrorFmt(LOGG_HERE, started, "error re-submitting receive request for bulk buffer {}",
                                          index);
    }
    return {};
}

namespace {

template <typename Callback, typename... Args>
void callNewest(utils::triple_buffer::TripleBuffer<Callback>& buffer, Args&&... args) {
    buffer.takeNewest();
    if (auto* callback = buffer.current(); callback && *callback) (*callback)(std::forward<Args>(args)...);
}

}  // namespace

core::Result<> UsbCtlInterface::handleBulkPacket(const std::uint8_t* buffer, std::size_t length) {
    auto type = proto::decodeBulkPacketType(buffer, length);
    if (!type) return logg::logAndReturnError(LOGG_HERE, type, "error decoding bulk in packet type");
    switch (*type) {
    case proto::BulkPacketType::SensorData0:
        callNewest(sensorDataCallback_, buffer + 1, length - 1);
        return {};
    case proto::BulkPacketType::LogData0:
        callNewest(logDataCallback_, buffer + 1, length - 1);
        return {};
    case proto::BulkPacketType::WandReport0:
        if (auto handled = handleWandReport(buffer, length); !handled)
            return logg::logAndReturnError(LOGG_HERE, handled, "error handling wand report packet");
        return {};
    case proto::BulkPacketType::WandBlobs0:
        if (auto handled = handleWandBlobs(buffer, length); !handled)
            return logg::logAndReturnError(LOGG_HERE, handled, "error handling wand blobs packet");
        return {};
    }
    return std::errc::invalid_argument;
}

core::Result<> UsbCtlInterface::handleWandReport(const std::uint8_t* buffer, std::size_t length) {
    proto::WandReport0Packet report{};
    if (auto decoded = proto::decodeWandReport0(buffer, length, report); !decoded)
        return logg::logAndReturnError(LOGG_HERE, decoded, "error decoding wand report packet");
    std::optional<tracking::WandPose> pose;
    if (tracker_) {
        // The tracker reports no error here; a pose or none.
        if (auto tracked = tracker_->processWandReport(report)) pose = *tracked;
    }
    const auto values =
        updateStickCalibration(stickCalibrations_[report.wandHandle], report.stickX, report.stickY, report.trigger);

    WandState state;
    state.wandHandle = report.wandHandle;
    state.reportValue = report.reportValue;
    // The buttons byte packs the face buttons from bit 7 down, the rest from bit 0 up.
    constexpr int kButtonBit[8] = {7, 6, 5, 0, 1, 2, 3, 4};
    for (std::size_t i = 0; i < state.buttons.size(); ++i) state.buttons[i] = (report.buttons >> kButtonBit[i]) & 1;
    state.stickX = values.stickX;
    state.stickY = values.stickY;
    state.trigger = values.trigger;
    state.poseValid = pose.has_value();
    if (pose) {
        state.pose = *pose;
    } else {
        state.pose.orientation = Eigen::Quaternionf(0, 0, 0, 0);
        state.pose.position.setZero();
    }
    callNewest(wandStateCallback_, state);
    return {};
}

core::Result<> UsbCtlInterface::handleWandBlobs(const std::uint8_t* buffer, std::size_t length) {
    proto::WandBlobs0Packet frame;
    if (auto decoded = proto::decodeWandBlobs0(buffer, length, frame); !decoded) {
        // One bad frame costs one frame: the wands are seen again in the next.
        logg::logAndReturnError(LOGG_HERE, decoded, "error decoding wand blobs packet");
        return {};
    }
    if (!tracker_) return {};
    if (auto processed = tracker_->processBlobFrame(frame); !processed)
        return logg::logAndReturnError(LOGG_HERE, processed, "error processing wand blobs");
    return {};
}

}  // namespace hmd::client
