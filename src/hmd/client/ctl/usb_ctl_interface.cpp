/*
 * Sends control requests to the glasses over USB and turns their replies into results. A request
 * is encoded into a local buffer and sent; where the glasses need time to carry it out, pollStatus
 * then reads a status until it settles or a limit is reached. Wand descriptions also go to the
 * tracker, which can send LED requests back through the same object. Two threads run beside these
 * calls from create() until the destructor, which has to stop them before the members they use go
 * away.
 */
#include "hmd/client/ctl/usb_ctl_interface.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "hmd/sensors/recording/firmware_version.h"
#include "logg/log.h"

namespace hmd::client {

namespace proto = usb::proto::ctl;
namespace recording = sensors::recording;
using proto::ControlInRequest;
using proto::ControlOutRequest;

namespace {

constexpr std::uint8_t request(ControlInRequest r) { return static_cast<std::uint8_t>(r); }
constexpr std::uint8_t request(ControlOutRequest r) { return static_cast<std::uint8_t>(r); }

// Inclusive: 65536 bytes are accepted, 65537 are refused.
constexpr std::uint64_t kMaxWandFirmware = 64 * 1024;
// Bits of one flags field. A chunk that is both first and last carries 3.
constexpr std::uint32_t kChunkFirst = 1;
constexpr std::uint32_t kChunkLast = 2;
// With this pause a limit of 50 reads gives the glasses about 5 seconds, a limit of 10 about 1
// second.
constexpr std::chrono::milliseconds kStatusPollInterval{100};

// Status values of a polled operation.
constexpr std::uint8_t kStatusDone = 0;
// The firmware version reply uses this value too, for glasses that cannot answer yet.
constexpr std::uint8_t kStatusWorking = 1;
constexpr std::uint8_t kStatusFailed = 2;

using ReplyBuffer = std::array<std::uint8_t, proto::kControlReplySize>;

}  // namespace

// What one polled operation needs: the request that reads its status, how many reads it may take,
// and a message for each way it can go wrong.
struct UsbCtlInterface::StatusPoll {
    ControlInRequest request;
    int limit;
    const char* readFailure;
    // Owned text, unlike its neighbours, because some callers format the wand handle into it; the
    // others point to string literals.
    std::string failed;
    const char* stuck;
};

// Fills in the default tracker and timing where the options leave them empty. It starts no thread,
// so that create() can report a failed start as a result.
UsbCtlInterface::UsbCtlInterface(::usb::OsBulkInterface usb, Options options)
    : usb_(std::move(usb)),
      tracker_(options.tracker ? std::move(options.tracker) : std::make_unique<MultiWandTracking>()),
      timing_(options.timing ? std::move(options.timing) : systemCtlTiming()) {}

// The threads keep a plain pointer to the object. That works because the object stays at its heap
// address while the unique_ptr moves to the caller, and because the destructor joins both threads.
core::Result<std::unique_ptr<UsbCtlInterface>> UsbCtlInterface::create(::usb::OsBulkInterface usb, Options options) {
    std::unique_ptr<UsbCtlInterface> ctl(new UsbCtlInterface(std::move(usb), std::move(options)));
    // The jthread constructor throws std::system_error when the system cannot start a thread; it
    // becomes an error result here, so callers need not catch anything.
    try {
        ctl->bulkThread_ = std::jthread([raw = ctl.get()] { raw->bulkReadLoop(); });
        ctl->clockThread_ = std::jthread([raw = ctl.get()] { raw->clockSyncLoop(); });
    } catch (const std::system_error& e) {
        // The destructor stops and joins whichever thread did start.
        return logg::logAndReturnError(LOGG_HERE, e.code(), "error starting control interface threads");
    }
    return ctl;
}

// The order matters: raise the flag, wake the sleeper, cancel the transfers, join the threads, and
// then wait for the transfers to end.
UsbCtlInterface::~UsbCtlInterface() {
    {
        // Under the mutex, so that the clock thread cannot test the flag, miss
        // the notification and then sleep out its whole second.
        std::lock_guard lock(waitMutex_);
        stopRequested_.store(true);
    }
    stopSignal_.notify_all();
    // Comes before the joins, so that no join has to wait for a receive that nothing would end.
    cancelTransfers();
    // A jthread joins by itself, but only when the members are destroyed, after this body. The
    // wait below would then run beside live threads. The joinable() test covers a thread that
    // create() could not start.
    if (bulkThread_.joinable()) bulkThread_.join();
    if (clockThread_.joinable()) clockThread_.join();
    // A cancelled receive ends on the backend's thread some time after the
    // cancel; until it has, the backend may still write into its buffer, which
    // goes with this object.
    for (auto& token : transferTokens_) (void)usb_.waitForCompletion(token);
}

// A failed cancel is logged and the loop goes on, so one bad token does not leave the others
// running.
void UsbCtlInterface::cancelTransfers() {
    for (auto& token : transferTokens_)
        if (auto cancelled = usb_.cancel(token); !cancelled)
            logg::logAndReturnError(LOGG_HERE, cancelled, "error canceling USB operation");
}

core::Result<utils::Version> UsbCtlInterface::sendGetFirmwareVersion() {
    ReplyBuffer buffer{};
    auto read = usb_.controlIn(request(ControlInRequest::GetFirmwareVersion0), 0, buffer.data(), buffer.size());
    if (!read) return logg::logAndReturnError(LOGG_HERE, read, "error getting firmware version from device");
    // The record points into the local buffer, so what is needed from it is converted before
    // returning. Verification covers the whole zeroed buffer, not just the bytes received.
    const auto* record = recording::verifiedRoot<recording::schema::FirmwareVersionRecord>(buffer.data(), buffer.size());
    if (!record)
        return logg::internalErrorFmt(LOGG_HERE, "firmware version buffer failed verification ({} bytes)",
                                      buffer.size());
    const std::uint8_t status = record->status();
    // Still starting up: the caller asks again later.
    if (status == kStatusWorking) return std::errc::resource_unavailable_try_again;
    // Anything but 0 and 1 ends here, for example 7, and the value goes into the log.
    if (status != kStatusDone)
        return logg::internalErrorFmt(LOGG_HERE, "failed reading firmware version with unknown status: {}", status);
    return recording::toVersion(record->version());
}

core::Result<std::vector<proto::WandDescription>> UsbCtlInterface::sendGetWandDescriptions() {
    ReplyBuffer buffer{};
    auto read = usb_.controlIn(request(ControlInRequest::GetWandDescriptions0), 0, buffer.data(), buffer.size());
    if (!read) {
        // Unplugged glasses: the caller learns it from the device event anyway.
        if (read.error() == std::errc::no_such_device) return read.error();
        return logg::logAndReturnError(LOGG_HERE, read, "error getting wand descriptions from device");
    }
    proto::GetWandDescriptions0Packet packet;
    // The decoder gets the number of bytes actually received; with the buffer's size it would take
    // the zero padding for part of the packet.
    if (auto decoded = proto::decodeGetWandDescriptions0(buffer.data(), *read, packet); !decoded)
        return logg::logAndReturnError(LOGG_HERE, decoded, "error decoding GetWandDescriptions0Packet payload");
    // The tracker learns of the wands before the caller does. The setter it receives captures this
    // object and sends a control request on each call, and its result goes to the tracker, so an
    // LED failure does not fail this query.
    if (tracker_)
        tracker_->updateWands(std::span<const proto::WandDescription>(packet.descriptions.data(),
                                                                       packet.descriptions.size()),
                              [this](std::uint8_t handle, std::uint8_t mode) { return setWandLedPattern(handle, mode); });
    // Copied out because the packet is local to this call.
    return std::vector<proto::WandDescription>(packet.descriptions.begin(), packet.descriptions.end());
}

// The request has no payload and no status to poll: success means that the transfer was accepted,
// not that the bootloader is already there.
core::Result<> UsbCtlInterface::sendRebootToBootloader() {
    auto sent = usb_.controlOut(request(ControlOutRequest::RebootToBootloader0), 0, nullptr, 0);
    if (!sent) return logg::logAndReturnError(LOGG_HERE, sent, "error sending RebootToBootloader0");
    return {};
}

core::Result<> UsbCtlInterface::sendSetWandLedsMode(std::uint8_t wandHandle, std::uint8_t ledMode) {
    std::uint8_t bytes[2];
    auto encoded = proto::encodeSetWandLedsMode0(bytes, sizeof bytes, {wandHandle, ledMode});
    if (!encoded) return logg::logAndReturnError(LOGG_HERE, encoded, "error encoding SetWandLedsMode0 Packet");
    auto sent = usb_.controlOut(request(ControlOutRequest::SetWandLedsMode0), 0, bytes,
                                static_cast<std::uint32_t>(*encoded));
    if (!sent) return logg::logAndReturnError(LOGG_HERE, sent, "error sending SetWandLedsMode0");
    return {};
}

// Gives the tracker the same path as outside callers, with the same encoding and logging.
core::Result<> UsbCtlInterface::setWandLedPattern(std::uint8_t wandHandle, std::uint8_t ledMode) {
    return sendSetWandLedsMode(wandHandle, ledMode);
}

core::Result<> UsbCtlInterface::sendSensorDataControl(const recording::StreamConfig& config) {
    const auto record = recording::buildSensorDataControl0(config);
    auto sent = usb_.controlOut(request(ControlOutRequest::SensorDataControl0), 0, record.data(),
                                static_cast<std::uint32_t>(record.size()));
    if (!sent) return logg::logAndReturnError(LOGG_HERE, sent, "error sending SensorDataControl0");
    return {};
}

// Succeeds only after the glasses report the mode as set, so the call can block for the length of
// the poll.
core::Result<> UsbCtlInterface::sendSetPairingMode(PairingSetting setting) {
    proto::SetPairingMode0Payload payload;
    payload.mode = setting.mode;
    // For other modes the payload keeps its initial key and size, so a key left in the setting is
    // not sent.
    if (setting.mode == static_cast<std::uint8_t>(proto::PairingMode::User)) {
        // Taken from the array's fixed length, which is 6, and not from the size stored in the
        // setting.
        payload.keySize = static_cast<std::uint8_t>(setting.key.size());
        std::copy(setting.key.begin(), setting.key.end(), payload.key.begin());
    }
    std::array<std::uint8_t, proto::kSetPairingMode0Size> bytes{};
    auto encoded = proto::encodeSetPairingMode0(bytes.data(), bytes.size(), payload);
    if (!encoded) return logg::logAndReturnError(LOGG_HERE, encoded, "error encoding SetPairingMode0Payload");
    auto sent = usb_.controlOut(request(ControlOutRequest::SetPairingMode0), 0, bytes.data(),
                                static_cast<std::uint32_t>(*encoded));
    if (!sent) return logg::logAndReturnError(LOGG_HERE, sent, "error sending SetPairingMode0");
    // The transfer only shows that the glasses received the request; whether pairing mode was
    // really set comes from this status.
    return pollStatus({ControlInRequest::GetPairingModeStatus0, 50, "Failed checking result of setting pairing mode",
                       "failed to set pairing mode", "setting pairing mode might be stuck"});
}

core::Result<> UsbCtlInterface::sendSetWandSecret(std::uint8_t wandHandle, const std::uint8_t* secret,
                                                  std::size_t length) {
    // Has to precede the narrowing to one byte below, where a length of 256 would become 0. A null
    // pointer is accepted when the length is 0.
    if (length > proto::kMaxWandSecret || (length && !secret))
        return logg::logAndReturnError(LOGG_HERE, std::make_error_code(std::errc::invalid_argument),
                                       "error encoding SetWandSecret0Payload");
    proto::SetWandSecret0Payload payload;
    payload.wandHandle = wandHandle;
    payload.length = static_cast<std::uint8_t>(length);
    // Skipped for an empty secret, whose pointer may be null; memcpy does not allow null even for
    // zero bytes.
    if (length) std::memcpy(payload.secret.data(), secret, length);
    std::uint8_t bytes[2 + proto::kMaxWandSecret];
    auto encoded = proto::encodeSetWandSecret0(bytes, sizeof bytes, payload);
    if (!encoded) return logg::logAndReturnError(LOGG_HERE, encoded, "error encoding SetWandSecret0Payload");
    // The handle and the length take two bytes and the secret follows, so a 4-byte secret sends 6
    // bytes and the longest one fills the buffer.
    auto sent = usb_.controlOut(request(ControlOutRequest::SetWandSecret0), 0, bytes,
                                static_cast<std::uint32_t>(2 + length));
    if (!sent) return logg::logAndReturnError(LOGG_HERE, sent, "error sending SetWandSecret0");
    return pollStatus({ControlInRequest::GetWandSecretStatus0, 10, "Failed checking result of setting wand secret",
                       fmt::format("failed to set secret on wand handle {}", wandHandle),
                       "setting wand secret might be stuck"});
}

// Sends the image in order and polls once after the last chunk. A chunk that fails ends the upload
// at once, without a poll.
core::Result<> UsbCtlInterface::sendWandFirmware(std::uint8_t wandHandle, const std::uint8_t* image,
                                                 std::uint64_t size) {
    // Checked before the first chunk, so an image that is too large leaves the glasses untouched.
    if (size > kMaxWandFirmware) return logg::internalError(LOGG_HERE, "Wand firmware cannot be larger that 64KB");
    if (size && !image)
        return logg::logAndReturnError(LOGG_HERE, std::make_error_code(std::errc::invalid_argument),
                                       "error encoding FirmwareUpdateChunk0Payload");
    proto::FirmwareUpdateChunk0Payload chunk;
    std::array<std::uint8_t, 2048> bytes{};
    // An empty image skips the loop but still reaches the poll, whose status then decides the
    // result.
    for (std::uint64_t offset = 0; offset < size;) {
        const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(proto::kMaxFirmwareChunkData, size - offset));
        chunk.wandHandle = wandHandle;
        // For 2040 bytes the first pass has offset 0 and length 2039, which gives flag 1; the
        // second has offset 2039 and length 1, which reaches the size and gives flag 2.
        chunk.flags = (offset == 0 ? kChunkFirst : 0) | (offset + length == size ? kChunkLast : 0);
        chunk.length = length;
        std::memcpy(chunk.data.data(), image + offset, length);
        auto encoded = proto::encodeFirmwareUpdateChunk0(bytes.data(), bytes.size(), chunk);
        if (!encoded) return logg::logAndReturnError(LOGG_HERE, encoded, "error encoding FirmwareUpdateChunk0Payload");
        auto sent = usb_.controlOut(request(ControlOutRequest::FirmwareUpdateChunk0), 0, bytes.data(),
                                    static_cast<std::uint32_t>(*encoded));
        if (!sent) return logg::logAndReturnError(LOGG_HERE, sent, "error sending FirmwareUpdateChunk0Payload");
        // Moves on by what was sent. The length is at least 1 while offset is below size, so the
        // loop ends.
        offset += length;
    }
    return pollStatus({ControlInRequest::GetFirmwareUpdateStatus0, 50, "Failed checking wand firmware flash progress",
                       fmt::format("glasses failed to flash wand with handle {}", wandHandle),
                       "wand firmware flashing process might be stuck"});
}

// Returns a pointer into the caller's buffer. It is valid only while that buffer lives and until
// the next call refills it.
core::Result<const recording::schema::StatusRecord*> UsbCtlInterface::readStatus(ControlInRequest statusRequest,
                                                                                   ReplyBuffer& buffer) {
    // Zeroed before every read: a short reply must not mix with the one before.
    buffer.fill(0);
    auto read = usb_.controlIn(request(statusRequest), 0, buffer.data(), buffer.size());
    if (!read)
        return logg::logAndReturnErrorFmt(LOGG_HERE, read, "failed control read for request ID {:d}",
                                          request(statusRequest));
    // Runs over the whole buffer, so a short reply is judged together with the zeros behind it.
    // Such a reply can pass as a record without a status field, which reads as 0, done.
    const auto* status = recording::verifiedRoot<recording::schema::StatusRecord>(buffer.data(), buffer.size());
    if (!status)
        return logg::logAndReturnErrorFmt(LOGG_HERE, std::make_error_code(std::errc::bad_message),
                                          "status packet failed verification ({} bytes)", buffer.size());
    return status;
}

// Reads until the status is something other than "working". Replies of 1, 1, 0 take three reads
// and two sleeps and succeed; 1, 2 fails on the second read.
core::Result<> UsbCtlInterface::pollStatus(const StatusPoll& poll) {
    // Needs no initial value, since readStatus clears it before each read.
    ReplyBuffer buffer;
    for (int read = 1;; ++read) {
        auto status = readStatus(poll.request, buffer);
        // readStatus has already logged the cause; this adds which operation it belonged to.
        if (!status) return logg::logAndReturnError(LOGG_HERE, status, poll.readFailure);
        const auto value = static_cast<std::uint8_t>((*status)->status());
        if (value == kStatusDone) return {};
        if (value == kStatusFailed) return logg::internalError(LOGG_HERE, poll.failed);
        if (value != kStatusWorking) return logg::internalErrorFmt(LOGG_HERE, "unhandled status value {:d}", value);
        // Stands before the limit check, so the last "working" reply is followed by a pause as
        // well: a limit of 10 means 10 reads and 10 sleeps. The tests count on this.
        timing_->sleepFor(kStatusPollInterval);
        if (read == poll.limit) return logg::internalError(LOGG_HERE, poll.stuck);
    }
}

// The threads are already running when a caller first holds the object, so callbacks are handed
// over through publish() and not by plain assignment.
void UsbCtlInterface::setSensorDataCallback(DataCallback callback) { sensorDataCallback_.publish(std::move(callback)); }

void UsbCtlInterface::setLogDataCallback(DataCallback callback) { logDataCallback_.publish(std::move(callback)); }

void UsbCtlInterface::setWandStateCallback(WandStateCallback callback) {
    wandStateCallback_.publish(std::move(callback));
}

namespace {

// Wraps a processor as a data callback. A null processor gives an empty callback, so passing null
// is how a stream is left without a handler.
UsbCtlInterface::DataCallback dispatchingTo(std::shared_ptr<recording::SensorDataProcessor> processor,
                                            const char* failure) {
    if (!processor) return {};
    // The callback shares ownership of the processor and so keeps it alive. The failure text is
    // held as a bare pointer and has to outlive the callback, as the string literals passed below
    // do.
    return [processor = std::move(processor), failure](const std::uint8_t* data, std::size_t size) {
        // A callback has no result to return, so a packet that cannot be processed is logged and
        // later packets are still handled.
        if (auto done = recording::SensorDataProcessor::dispatch(data, size, *processor); !done)
            logg::logAndReturnError(LOGG_HERE, done, failure);
    };
}

}  // namespace

void UsbCtlInterface::setSensorDataProcessors(std::shared_ptr<recording::SensorDataProcessor> sensorProcessor,
                                              std::shared_ptr<recording::SensorDataProcessor> logProcessor) {
    // A lone sensor processor receives the log stream too, but a lone log processor does not
    // receive sensor data. This copy has to be made before the next line moves sensorProcessor
    // away.
    if (sensorProcessor && !logProcessor) logProcessor = sensorProcessor;
    setSensorDataCallback(dispatchingTo(std::move(sensorProcessor), "error processing sensor data packet"));
    setLogDataCallback(dispatchingTo(std::move(logProcessor), "error processing log data packet"));
}

}  // namespace hmd::client
