/*
 * Plays a running pair of glasses on the simulated bus and records what the host sends. The
 * setters script replies and failures, control transfers arrive in handleControl, which hands them
 * to controlIn or controlOut, and the getters return copies of what was received. Bulk IN data
 * takes a separate path: packets are queued here and leave when deliver finds a waiting receive.
 * This state is guarded by mutex_, which comes after the bus lock whenever both are held.
 */
#include "sim/running/running_glasses.h"

#include <algorithm>
#include <cstring>

namespace sim::running {
namespace {

using ::usb::EndpointType;

constexpr std::uint8_t kIn = 0x80;

// Two vendor-specific interfaces (class 0xFF), each with one bulk endpoint per direction. Address
// 0x81 has to match kBulkIn, which deliver sends on. RunningGlasses does not override
// handleBulkOut, so data sent to 0x01 or 0x02 stalls.
std::vector<::usb::InterfaceSetting> runningInterfaces() {
    return {{0, 0xFF, 0xC0, 0x00, {{0x81, EndpointType::Bulk, 512, 0}, {0x01, EndpointType::Bulk, 512, 0}}},
            {1, 0xFF, 0x00, 0x00, {{0x82, EndpointType::Bulk, 512, 0}, {0x02, EndpointType::Bulk, 512, 0}}}};
}

// Copies the shortest of three lengths: the encoded bytes, the scripted cut and the host's
// wLength. With 8 bytes encoded, a cut of 3 and a wLength of 64, the host gets 3 bytes.
core::Result<std::uint32_t> reply(std::span<const std::uint8_t> bytes, std::size_t cut, const ::usb::ControlSetup& setup,
                                  std::uint8_t* data) {
    const auto n = std::min({bytes.size(), cut, static_cast<std::size_t>(setup.length)});
    if (n) std::memcpy(data, bytes.data(), n);
    return static_cast<std::uint32_t>(n);
}

flatbuffers::DetachedBuffer statusWithoutField() {
    flatbuffers::FlatBufferBuilder builder(64);
    const auto start = builder.StartTable();
    builder.Finish(flatbuffers::Offset<sim::ctl::schema::StatusRecord>(builder.EndTable(start)));
    return builder.Release();
}

// Encodes into a buffer of the given capacity, then trims it to the length the encoder returned. A
// failed encode gives an empty vector instead of an error.
template <typename Encode>
std::vector<std::uint8_t> packet(std::size_t capacity, Encode encode) {
    std::vector<std::uint8_t> bytes(capacity);
    auto n = encode(bytes.data(), bytes.size());
    bytes.resize(n ? *n : 0);
    return bytes;
}

}  // namespace

RunningGlasses::RunningGlasses(std::string serial)
    : SimDevice(sim::usb::kGlassesVid, sim::usb::kGlassesPid, std::move(serial), runningInterfaces()) {}

void RunningGlasses::setDeviceTime(std::uint64_t ns) {
    std::lock_guard lock(mutex_);
    deviceTimeNs_ = ns;
}

// A set clock takes precedence over setDeviceTime; an empty function brings the fixed time back.
// controlIn calls the clock with mutex_ held, so it must not call methods of this object that lock
// it.
void RunningGlasses::setDeviceClock(std::function<std::uint64_t()> clock) {
    std::lock_guard lock(mutex_);
    deviceClock_ = std::move(clock);
}

void RunningGlasses::setDeviceTimeReplyLength(std::size_t length) {
    std::lock_guard lock(mutex_);
    deviceTimeReplyLength_ = length;
}

void RunningGlasses::setWands(std::vector<proto::WandDescription> wands) {
    std::lock_guard lock(mutex_);
    wands_ = std::move(wands);
}

void RunningGlasses::setFirmwareVersion(std::uint8_t status, std::optional<sim::ctl::FirmwareVersionStrings> version) {
    std::lock_guard lock(mutex_);
    firmwareStatus_ = status;
    firmwareVersion_ = std::move(version);
}

// Replaces what is left of an earlier script for this request. The key is the bare request number,
// without the direction bit that failRequest and requestCount use.
void RunningGlasses::scriptStatus(proto::ControlInRequest request, std::vector<StatusReply> replies) {
    std::lock_guard lock(mutex_);
    statusScripts_[static_cast<std::uint8_t>(request)].assign(replies.begin(), replies.end());
}

void RunningGlasses::failRequest(std::uint8_t requestKey, std::error_code error) {
    std::lock_guard lock(mutex_);
    if (error)
        failing_[requestKey] = error;
    else
        failing_.erase(requestKey);
}

void RunningGlasses::setBootloaderScript(sim::usb::BootloaderScript script) {
    std::lock_guard lock(mutex_);
    bootloader_ = std::move(script);
}

// Requests that were made to fail count too, since handleControl counts before it answers. Those
// turned away for a nonzero wIndex or wValue do not.
int RunningGlasses::requestCount(std::uint8_t requestKey) const {
    std::lock_guard lock(mutex_);
    auto it = requestCounts_.find(requestKey);
    return it == requestCounts_.end() ? 0 : it->second;
}

std::optional<proto::SetPairingMode0Payload> RunningGlasses::pairing() const {
    std::lock_guard lock(mutex_);
    return pairing_;
}

std::optional<proto::SetWandSecret0Payload> RunningGlasses::secret() const {
    std::lock_guard lock(mutex_);
    return secret_;
}

std::vector<proto::SetWandLedsMode0Packet> RunningGlasses::ledModes() const {
    std::lock_guard lock(mutex_);
    return ledModes_;
}

std::optional<hmd::sensors::recording::StreamConfig> RunningGlasses::streamConfig() const {
    std::lock_guard lock(mutex_);
    return streamConfig_;
}

std::vector<FirmwareChunk> RunningGlasses::firmwareChunks() const {
    std::lock_guard lock(mutex_);
    return chunks_;
}

// image_ changes only when a last chunk is accepted, so during an upload, or after a broken one,
// this is still the previous image.
std::vector<std::uint8_t> RunningGlasses::firmwareImage() const {
    std::lock_guard lock(mutex_);
    return image_;
}

bool RunningGlasses::firmwareFlagsOk() const {
    std::lock_guard lock(mutex_);
    return flagsOk_;
}

void RunningGlasses::queuePacket(std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    packets_.push_back(std::move(bytes));
}

// A log queued before the host has sent its stream configuration is dropped, not held back for
// later.
void RunningGlasses::queueLog(std::string_view text, std::uint32_t value) {
    std::lock_guard lock(mutex_);
    // The text-log stream is the ninth switch of the stream configuration.
    if (!streamConfig_ || !streamConfig_->enables[8]) return;
    const auto record = sim::ctl::buildTextLogRecord(text, value);
    packets_.push_back(packet(record.size() + 1, [&](std::uint8_t* out, std::size_t capacity) {
        return sim::ctl::encodeLogData0(out, capacity, {record.data(), record.size()});
    }));
}

std::size_t RunningGlasses::queuedPackets() const {
    std::lock_guard lock(mutex_);
    return packets_.size();
}

void RunningGlasses::discardQueuedPackets() {
    std::lock_guard lock(mutex_);
    packets_.clear();
}

// Sends a copy of the front packet and removes it only after a receive has taken it, so a packet
// that finds no receive keeps its place.
void RunningGlasses::deliver(sim::usb::SimBus& bus) {
    while (true) {
        std::vector<std::uint8_t> next;
        {
            // mutex_ is released before bus.sendIn takes the bus lock. Control requests lock in
            // the opposite order, bus first, so holding mutex_ across that call could deadlock two
            // threads.
            std::lock_guard lock(mutex_);
            if (packets_.empty()) return;
            next = packets_.front();
        }
        if (!bus.sendIn(*this, kBulkIn, next)) return;
        std::lock_guard lock(mutex_);
        packets_.pop_front();
    }
}

core::Result<std::uint32_t> RunningGlasses::handleControl(const ::usb::ControlSetup& setup, std::uint8_t* data) {
    if (setup.index != 0 || setup.value != 0) return std::errc::broken_pipe;
    bool reboot = false;
    sim::usb::BootloaderScript bootloader;
    core::Result<std::uint32_t> result = 0u;
    {
        std::lock_guard lock(mutex_);
        // The direction bit keeps IN and OUT requests with the same number apart: type 0xA1 with
        // request 1 gives key 0x81, type 0x21 with request 1 gives 0x01.
        const auto requestKey = static_cast<std::uint8_t>((setup.requestType & kIn) | setup.request);
        ++requestCounts_[requestKey];
        // A scripted failure comes before any decoding, so the request leaves no trace except its
        // count.
        if (auto failing = failing_.find(requestKey); failing != failing_.end()) return failing->second;
        if (setup.requestType == ::usb::kRequestTypeClassInterfaceIn) return controlIn(setup, data);
        if (setup.requestType != ::usb::kRequestTypeClassInterfaceOut) return std::errc::broken_pipe;
        if (setup.request == static_cast<std::uint8_t>(proto::ControlOutRequest::RebootToBootloader0)) {
            reboot = true;
            // The script is copied under mutex_, and the swap to the bootloader waits until that
            // lock is released. The host sees success with 0 bytes.
            bootloader = bootloader_;
        } else {
            result = controlOut(setup, data);
        }
    }
    if (reboot) reenumerateAs(std::make_shared<sim::usb::SimBootloader>(serial(), std::move(bootloader)));
    return result;
}

core::Result<std::uint32_t> RunningGlasses::controlIn(const ::usb::ControlSetup& setup, std::uint8_t* data) {
    switch (static_cast<proto::ControlInRequest>(setup.request)) {
    case proto::ControlInRequest::GetDeviceTime0: {
        std::uint8_t bytes[8];
        (void)sim::ctl::encodeGetDeviceTime0Reply(bytes, sizeof bytes, deviceClock_ ? deviceClock_() : deviceTimeNs_);
        return reply(bytes, deviceTimeReplyLength_, setup, data);
    }
    case proto::ControlInRequest::GetWandDescriptions0: {
        proto::GetWandDescriptions0Packet list;
        for (const auto& w : wands_) list.descriptions.push_back(w);
        std::vector<std::uint8_t> bytes(1 + proto::kMaxWandDescriptions * proto::kWandDescriptionSize + 8);
        auto n = sim::ctl::encodeGetWandDescriptions0Reply(bytes.data(), bytes.size(), list);
        if (!n) return n.error();
        // The buffer is larger than the list may need, so the encoded length serves as the cut.
        return reply(bytes, *n, setup, data);
    }
    case proto::ControlInRequest::GetFirmwareVersion0: {
        const auto record =
            sim::ctl::buildFirmwareVersionReply(firmwareStatus_, firmwareVersion_ ? &*firmwareVersion_ : nullptr);
        return reply({record.data(), record.size()}, SIZE_MAX, setup, data);
    }
    case proto::ControlInRequest::GetFirmwareUpdateStatus0:
    case proto::ControlInRequest::GetPairingModeStatus0:
    case proto::ControlInRequest::GetWandSecretStatus0: {
        auto& script = statusScripts_[setup.request];
        // Status 0 is the answer once the script has run out. Scripted replies win even after a
        // broken upload; status 2 replaces 0 only for the firmware request, until an accepted
        // first chunk sets flagsOk_ again.
        StatusReply next{std::uint8_t{0}};
        if (!script.empty()) {
            next = script.front();
            script.pop_front();
        } else if (setup.request == static_cast<std::uint8_t>(proto::ControlInRequest::GetFirmwareUpdateStatus0) &&
                   !flagsOk_) {
            next.status = 2;
        }
        const auto record = next.status ? sim::ctl::buildStatusReply(*next.status) : statusWithoutField();
        return reply({record.data(), record.size()}, next.length, setup, data);
    }
    }
    return std::errc::broken_pipe;
}

// An accepted request reports its full wLength as taken. One that fails to decode stalls and
// leaves the recorded state as it was.
core::Result<std::uint32_t> RunningGlasses::controlOut(const ::usb::ControlSetup& setup, const std::uint8_t* data) {
    const std::size_t size = setup.length;
    switch (static_cast<proto::ControlOutRequest>(setup.request)) {
    case proto::ControlOutRequest::SetPairingMode0: {
        proto::SetPairingMode0Payload payload;
        if (!sim::ctl::decodeSetPairingMode0(data, size, payload)) return std::errc::broken_pipe;
        pairing_ = payload;
        return static_cast<std::uint32_t>(size);
    }
    case proto::ControlOutRequest::FirmwareUpdateChunk0: {
        proto::FirmwareUpdateChunk0Payload chunk;
        if (!sim::ctl::decodeFirmwareUpdateChunk0(data, size, chunk)) return std::errc::broken_pipe;
        takeChunk(chunk);
        return static_cast<std::uint32_t>(size);
    }
    case proto::ControlOutRequest::SetWandSecret0: {
        proto::SetWandSecret0Payload payload;
        if (!sim::ctl::decodeSetWandSecret0(data, size, payload)) return std::errc::broken_pipe;
        secret_ = payload;
        return static_cast<std::uint32_t>(size);
    }
    case proto::ControlOutRequest::SetWandLedsMode0: {
        proto::SetWandLedsMode0Packet packet;
        if (!sim::ctl::decodeSetWandLedsMode0(data, size, packet)) return std::errc::broken_pipe;
        ledModes_.push_back(packet);
        return static_cast<std::uint32_t>(size);
    }
    case proto::ControlOutRequest::SensorDataControl0: {
        auto config = sim::ctl::decodeSensorDataControl0(data, size);
        if (!config) return std::errc::broken_pipe;
        streamConfig_ = *config;
        return static_cast<std::uint32_t>(size);
    }
    // handleControl deals with this request before it gets here, so the case just leads to the
    // stall below.
    case proto::ControlOutRequest::RebootToBootloader0:
        break;
    }
    return std::errc::broken_pipe;
}

// uploading_ is true from an accepted first chunk until the last one. Flags 1, 0, 2 make one
// complete upload, and a single chunk with flags 3 opens and closes an upload in one step.
void RunningGlasses::takeChunk(const proto::FirmwareUpdateChunk0Payload& chunk) {
    constexpr std::uint32_t kFirst = 1;
    constexpr std::uint32_t kLast = 2;
    // Recorded before the checks, so firmwareChunks also lists chunks that are then rejected.
    chunks_.push_back({chunk.wandHandle, chunk.flags, chunk.length});
    const bool first = chunk.flags & kFirst;
    // A first chunk opens an upload, and only a first chunk may; every chunk
    // but the last is full.
    if (first == uploading_ || (!(chunk.flags & kLast) && chunk.length != proto::kMaxFirmwareChunkData)) {
        // Later chunks are rejected as well until a first chunk starts over. Of full chunks
        // flagged 1, 1, 0, 1, the second and third are rejected and the fourth opens a new upload.
        flagsOk_ = false;
        uploading_ = false;
        return;
    }
    if (first) {
        upload_.clear();
        flagsOk_ = true;
    }
    uploading_ = true;
    upload_.insert(upload_.end(), chunk.data.begin(), chunk.data.begin() + chunk.length);
    if (chunk.flags & kLast) {
        image_ = upload_;
        uploading_ = false;
    }
}

std::vector<std::uint8_t> wandReportPacket(const proto::WandReport0Packet& report) {
    return packet(proto::kWandReport0Size, [&](std::uint8_t* out, std::size_t capacity) {
        return sim::ctl::encodeWandReport0(out, capacity, report);
    });
}

// The capacity covers the header and kMaxBlobs centroids; a frame that encodes to less is trimmed.
std::vector<std::uint8_t> wandBlobsPacket(const proto::WandBlobs0Packet& frame) {
    return packet(proto::kWandBlobs0HeaderSize + proto::kBlobCentroidSize * proto::kMaxBlobs,
                  [&](std::uint8_t* out, std::size_t capacity) { return sim::ctl::encodeWandBlobs0(out, capacity, frame); });
}

std::vector<std::uint8_t> sensorDataPacket(std::span<const std::uint8_t> record) {
    return packet(record.size() + 1, [&](std::uint8_t* out, std::size_t capacity) {
        return sim::ctl::encodeSensorData0(out, capacity, record);
    });
}

}  // namespace sim::running
