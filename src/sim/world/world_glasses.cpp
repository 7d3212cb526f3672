/*
 * Simulates the device side of a running pair of glasses on a clock that starts at boot. Control
 * requests go through RunningGlasses first; those it accepts then change the pairing mode, the
 * sensor stream or the pending flash under one mutex. produce() turns elapsed device time into
 * packets: it lets a waiting wand join, encodes the synthetic wands' due reports and frames, then
 * adds IMU records and uptime logs. Everything goes into a bounded queue that counts what it
 * drops. GlassesMemory has its own mutex and holds the wand records, so pairing and flashed
 * versions survive the WorldGlasses object.
 */
#include "sim/world/world_glasses.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "hmd/firmware/images.h"
#include "sim/ctl/glasses_codec.h"

namespace sim::world {
namespace {

using proto::ControlInRequest;
using proto::ControlOutRequest;

constexpr std::uint8_t kUser = static_cast<std::uint8_t>(proto::PairingMode::User);
constexpr std::uint8_t kWildcard = static_cast<std::uint8_t>(proto::PairingMode::Wildcard);
// The status bytes a polling host reads: zero or more "working", then "done" or "failed".
constexpr std::uint8_t kStatusDone = 0;
constexpr std::uint8_t kStatusWorking = 1;
constexpr std::uint8_t kStatusFailed = 2;
// Flag bits, not values: a chunk may carry both, so onChunk() tests each bit on its own.
constexpr std::uint32_t kChunkFirst = 1;
constexpr std::uint32_t kChunkLast = 2;
constexpr std::int64_t kMs = 1'000'000;
// Ten samples 1 ms apart fill one 10 ms frame, so successive frames join without gap or overlap.
constexpr std::int64_t kImuFrameNs = 10 * kMs;
constexpr int kImuSamplesPerFrame = 10;
constexpr std::int64_t kHeartbeatNs = 1'000'000'000;
// The stream configuration's switch of the text-log stream.
constexpr std::size_t kTextLogStream = 8;
// Wide enough apart that two wands' LED lines never cross in the image.
constexpr double kLaterals[kMaxWands + 1] = {-0.15, 0.15, -0.42, 0.42, 0.0};
constexpr std::uint32_t kFirstSessionId = 0x5A000001;
constexpr std::uint16_t kImuChipBmi270 = 2;

bool inPairing(std::uint8_t mode) { return mode == kUser || mode == kWildcard; }

// A key the wand's buttons can match: the code of button symbols, then the suffix.
bool userKeyValid(const proto::SetPairingMode0Payload& payload) {
    // The size is checked first. 1221QV passes, while 1231QV fails on its third symbol and 1221QX
    // on its suffix.
    if (payload.keySize != proto::kUserPairingKeySize) return false;
    for (std::size_t i = 0; i < proto::kUserPairingCodeSize; ++i)
        if (std::find(proto::kUserPairingSymbols.begin(), proto::kUserPairingSymbols.end(),
                      static_cast<char>(payload.key[i])) == proto::kUserPairingSymbols.end())
            return false;
    return std::equal(proto::kUserPairingKeySuffix.begin(), proto::kUserPairingKeySuffix.end(),
                      payload.key.begin() + proto::kUserPairingCodeSize);
}

// The index must stay within 0 to kMaxWands, since it also picks the lateral; the one extra slot
// serves the pairable wand. Index 1 gives handle 2, session 0x5A000002, board revision 3 and
// lateral 0.15. Handles start at 1.
WandRecord wandRecord(int index, bool paired) {
    WandRecord w;
    w.handle = static_cast<std::uint8_t>(index + 1);
    w.sessionId = kFirstSessionId + static_cast<std::uint32_t>(index);
    // Mixed boards: the two LED layouts alternate.
    w.pcbRevision = index % 2 == 0 ? 2 : 3;
    w.lateral = kLaterals[index];
    w.phase = 1.3 * index;
    w.paired = paired;
    return w;
}

struct Trailer {
    std::uint8_t major;
    std::uint8_t minor;
    std::uint16_t patch;
};

// The version in the image's trailer; none without the trailer's magic.
std::optional<Trailer> readTrailer(std::span<const std::uint8_t> image) {
    // Without this check a short image would put the trailer pointer before the start of the data.
    if (image.size() < hmd::firmware::kWandTrailerSize) return std::nullopt;
    const auto* t = image.data() + image.size() - hmd::firmware::kWandTrailerSize;
    // Little-endian. The top byte is widened to unsigned before its shift, because a value of 0x80
    // or more moved up by 24 does not fit a signed int.
    const std::uint32_t magic = t[0] | (t[1] << 8) | (t[2] << 16) | (static_cast<std::uint32_t>(t[3]) << 24);
    if (magic != hmd::firmware::kWandTrailerMagic) return std::nullopt;
    return Trailer{t[4], t[5], static_cast<std::uint16_t>(t[6] | (t[7] << 8))};
}

}  // namespace

// With wands=2 and pairable, handles 1 and 2 start paired and handle 3 waits unpaired.
GlassesMemory::GlassesMemory(const GlassesOptions& options) : firmware_(options.firmware) {
    for (int i = 0; i < options.wands; ++i) wands_.push_back(wandRecord(i, true));
    if (options.pairable) wands_.push_back(wandRecord(options.wands, false));
}

// Returns a copy, so the lock is free again while the caller loops and the loop body may call
// update().
std::vector<WandRecord> GlassesMemory::wands() const {
    std::lock_guard lock(mutex_);
    return wands_;
}

// Replaces the record with the same handle; a handle that is not in the list changes nothing.
void GlassesMemory::update(const WandRecord& wand) {
    std::lock_guard lock(mutex_);
    for (auto& w : wands_)
        if (w.handle == wand.handle) w = wand;
}

// The boot time is read through clock_, so clock_ must stay declared before bootHostNs_ in the
// class: members are initialised in the order of their declaration.
WorldGlasses::WorldGlasses(std::string serial, std::shared_ptr<GlassesMemory> memory, std::shared_ptr<Clock> clock,
                           WorldTiming timing)
    : RunningGlasses(std::move(serial)),
      memory_(std::move(memory)),
      clock_(std::move(clock)),
      timing_(timing),
      bootHostNs_(clock_->nowNs()),
      synthetic_({}, {}) {
    setDeviceClock([this] { return static_cast<std::uint64_t>(deviceTimeNs()); });
    const auto& firmware = memory_->firmware();
    setFirmwareVersion(kStatusDone, sim::ctl::FirmwareVersionStrings{firmware[0], firmware[1], firmware[2], {}, {}});
    // The private helpers expect mutex_ to be held and do not take it themselves. Wands not yet
    // paired are skipped here and wait for joinPairableWand().
    std::lock_guard lock(mutex_);
    for (const auto& w : memory_->wands())
        if (w.paired) startStreaming(w, kDeviceStartNs);
    publishWands();
    // The first heartbeat falls one second after boot, at device time 2 s, and therefore reads
    // "Uptime 2 s".
    nextHeartbeatNs_ = kDeviceStartNs + kHeartbeatNs;
}

// Takes no lock of this class and reads only const members, so it can be called with or without
// mutex_ held. Booted at host time 5 s and read at 6.234 s, it gives 2.234 s.
std::int64_t WorldGlasses::deviceTimeNs() const { return clock_->nowNs() - bootHostNs_ + kDeviceStartNs; }

// Adds the wand to synthetic_ and wands_ together, since publishWands() looks up each entry of
// wands_ in synthetic_. The rest period counts from the wand's own first sample, so a wand that
// joins late rests as well.
void WorldGlasses::startStreaming(const WandRecord& wand, std::int64_t firstSampleNs) {
    auto config = sim::wand::restThenMove(wand.handle, wand.pcbRevision, wand.lateral, wand.phase, firstSampleNs,
                                          firstSampleNs + kRestNs, 11 + wand.handle);
    config.firmwareMajor = wand.major;
    config.firmwareMinor = wand.minor;
    synthetic_.addWand(config);
    wands_.push_back(wand);
}

// Rebuilds the whole list, and must run after each change to wands_ or the host keeps reading the
// old one. Major and minor come from the synthetic wand, while session, patch and IMU chip are
// filled in here.
void WorldGlasses::publishWands() {
    std::vector<proto::WandDescription> list;
    for (const auto& w : wands_) {
        auto d = synthetic_.wand(w.handle).description();
        d.sessionId = w.sessionId;
        d.patch = w.patch;
        d.imuChip = kImuChipBmi270;
        list.push_back(d);
    }
    setWands(std::move(list));
}

void WorldGlasses::queue(std::vector<std::uint8_t> packet) {
    if (packet.empty()) return;
    // When the queue is full the new packet is lost and the older ones stay.
    if (queuedPackets() >= timing_.maxQueuedPackets) {
        ++dropped_;
        return;
    }
    queuePacket(std::move(packet));
}

void WorldGlasses::log(std::string_view text) {
    constexpr std::uint32_t kInfo = 1;
    const auto config = streamConfig();
    // Text that is not sent because the stream is off, or was never configured, does not count as
    // dropped.
    if (!config || !config->enables[kTextLogStream]) return;
    if (queuedPackets() >= timing_.maxQueuedPackets) {
        ++dropped_;
        return;
    }
    queueLog(text, kInfo);
}

// Catches up on all the time since the last call, however long, so one call after a large clock
// jump can fill the queue.
void WorldGlasses::produce() {
    std::lock_guard lock(mutex_);
    const std::int64_t now = deviceTimeNs();
    joinPairableWand(now);
    while (true) {
        // A packet that is not yet due stays in next_ for a later call; drawing a new one each
        // time would lose it.
        if (!next_) next_ = synthetic_.next();
        if (next_->arrivalNs > now) break;
        // The glasses' own value in a report, passed on untouched by the host:
        // here the time of its newest sample, so that a wand state can be put
        // beside the truth of its moment.
        if (auto* report = std::get_if<proto::WandReport0Packet>(&next_->record))
            report->reportValue = report->sampleTimeNs[0];
        auto bytes = sim::wand::encodeBulkPacket(*next_);
        next_.reset();
        if (bytes) queue(std::move(*bytes));
    }
    produceSensorData(now);
    // The text uses the time the heartbeat was due, not the current time, so late heartbeats still
    // count up one by one.
    for (; nextHeartbeatNs_ <= now; nextHeartbeatNs_ += kHeartbeatNs)
        log(fmt::format("Uptime {} s", nextHeartbeatNs_ / kHeartbeatNs));
}

void WorldGlasses::produceSensorData(std::int64_t now) {
    if (!sensorStream_) return;
    for (; nextImuFrameNs_ <= now; nextImuFrameNs_ += kImuFrameNs) {
        // The glasses sit still on a desk.
        const float gyro[3] = {0, 0, 0};
        const float accel[3] = {0, 0, 9.80665f};
        std::vector<sim::ctl::schema::ImuSample32> samples;
        // Oldest sample first: a frame due at 1010 ms holds the samples from 1001 ms to 1010 ms.
        for (int i = kImuSamplesPerFrame - 1; i >= 0; --i)
            samples.emplace_back(static_cast<std::uint64_t>(nextImuFrameNs_ - i * kMs), flatbuffers::span<const float, 3>(gyro),
                                 flatbuffers::span<const float, 3>(accel));
        const auto record = sim::ctl::buildImuFrameRecord(&samples, nullptr);
        queue(sim::running::sensorDataPacket({record.data(), record.size()}));
    }
}

// Adds at most one wand per call, and only once the delay has passed since pairing mode was
// entered. The pairing mode itself stays as it is.
void WorldGlasses::joinPairableWand(std::int64_t now) {
    if (!inPairing(pairingMode_) || now < pairingSinceNs_ + timing_.pairingDelayNs) return;
    for (auto w : memory_->wands()) {
        if (w.paired) continue;
        w.paired = true;
        // Stored as paired before it streams, so glasses built later from the same memory start
        // with this wand.
        memory_->update(w);
        // Its first sample comes after every packet already made.
        const std::int64_t after = next_ ? std::max(now, next_->arrivalNs) : now;
        startStreaming(w, after + kMs);
        publishWands();
        log(fmt::format("Wand {} paired", w.handle));
        return;
    }
}

std::optional<hmd::tracking::WandPose> WorldGlasses::truePose(std::uint8_t handle, std::int64_t timeNs) {
    std::lock_guard lock(mutex_);
    // Searches by handle so that an unknown one ends in nullopt.
    for (const auto& w : synthetic_.wands())
        if (w.handle() == handle) return w.truePose(timeNs);
    return std::nullopt;
}

std::uint8_t WorldGlasses::pairingMode() const {
    std::lock_guard lock(mutex_);
    return pairingMode_;
}

std::size_t WorldGlasses::droppedPackets() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

core::Result<std::uint32_t> WorldGlasses::handleControl(const ::usb::ControlSetup& setup, std::uint8_t* data) {
    // The protocol, the scripted faults and the records of what arrived first;
    // the glasses' own behaviour follows a request the protocol accepted.
    auto result = RunningGlasses::handleControl(setup, data);
    if (!result) return result;
    if (setup.requestType == ::usb::kRequestTypeClassInterfaceIn) {
        if (setup.request != static_cast<std::uint8_t>(ControlInRequest::GetFirmwareUpdateStatus0)) return result;
        std::lock_guard lock(mutex_);
        const auto status = flashStatus();
        // Without a pending flash the reply RunningGlasses already wrote stands.
        if (!status) return result;
        const auto record = sim::ctl::buildStatusReply(*status);
        // The host may ask for fewer bytes than the record has, and must not receive more than it
        // asked for.
        const auto n = std::min<std::size_t>(record.size(), setup.length);
        if (n) std::memcpy(data, record.data(), n);
        return static_cast<std::uint32_t>(n);
    }
    std::lock_guard lock(mutex_);
    switch (static_cast<ControlOutRequest>(setup.request)) {
    case ControlOutRequest::SetPairingMode0:
        if (auto payload = pairing()) onPairingMode(*payload);
        break;
    case ControlOutRequest::SetWandSecret0:
        if (auto payload = secret()) onSecret(*payload);
        break;
    case ControlOutRequest::FirmwareUpdateChunk0:
        onChunk();
        break;
    case ControlOutRequest::SensorDataControl0:
        if (auto config = streamConfig()) {
            bool on = false;
            // The text-log switch alone must not start IMU records.
            for (std::size_t i = 0; i < config->enables.size(); ++i)
                if (i != kTextLogStream && config->enables[i]) on = true;
            // Only the change from off to on sets the schedule. A repeated configuration keeps the
            // rhythm, and the time spent switched off is not made up with old frames.
            if (on && !sensorStream_) nextImuFrameNs_ = deviceTimeNs() + kImuFrameNs;
            sensorStream_ = on;
        }
        break;
    case ControlOutRequest::SetWandLedsMode0:
    case ControlOutRequest::RebootToBootloader0:
        break;
    }
    return result;
}

void WorldGlasses::onPairingMode(const proto::SetPairingMode0Payload& payload) {
    // USER pairing needs the key the code entered on the wand is checked against.
    if (payload.mode == kUser && !userKeyValid(payload)) {
        // The mode stays as it was, and the host learns of the refusal on its second poll.
        scriptStatus(ControlInRequest::GetPairingModeStatus0, {{kStatusWorking}, {kStatusFailed}});
        return;
    }
    // The radio takes a moment to start listening for a new wand; going back
    // to its paired wands is at once.
    if (inPairing(payload.mode)) scriptStatus(ControlInRequest::GetPairingModeStatus0, {{kStatusWorking}});
    // Must come before the mode is stored, as it compares with the old one. Going from USER to
    // WILDCARD keeps the running delay; leaving pairing and entering again restarts it.
    if (inPairing(payload.mode) && !inPairing(pairingMode_)) pairingSinceNs_ = deviceTimeNs();
    pairingMode_ = payload.mode;
    log(fmt::format("Pairing mode {}", payload.mode));
}

// A wand that has not joined is not in wands_, so its handle fails like an unknown one. The log
// gets the length of the secret, not its bytes.
void WorldGlasses::onSecret(const proto::SetWandSecret0Payload& payload) {
    const bool known =
        std::any_of(wands_.begin(), wands_.end(), [&](const WandRecord& w) { return w.handle == payload.wandHandle; });
    if (!known) {
        scriptStatus(ControlInRequest::GetWandSecretStatus0, {{kStatusFailed}});
        return;
    }
    log(fmt::format("Wand {} secret set ({} bytes)", payload.wandHandle, payload.length));
}

void WorldGlasses::onChunk() {
    const auto chunks = firmwareChunks();
    if (chunks.empty()) return;
    const auto& chunk = chunks.back();
    // A new upload forgets the outcome of the last flash.
    if (chunk.flags & kChunkFirst) flash_.reset();
    // Nothing is decided before the last chunk; if the chunk flags were wrong, no flash is
    // recorded.
    if (!(chunk.flags & kChunkLast) || !firmwareFlagsOk()) return;
    const auto image = firmwareImage();
    const auto trailer = readTrailer(image);
    const bool known =
        std::any_of(wands_.begin(), wands_.end(), [&](const WandRecord& w) { return w.handle == chunk.wandHandle; });
    Flash flash;
    flash.handle = chunk.wandHandle;
    flash.busyPollsLeft = timing_.flashBusyPolls;
    // The outcome is fixed here, but the wand changes only when flashStatus() reports it done.
    flash.failed = !trailer || !known;
    if (trailer) {
        flash.major = trailer->major;
        flash.minor = trailer->minor;
        flash.patch = trailer->patch;
    }
    flash_ = flash;
}

// Each call counts as one poll and moves the flash on: with two busy polls the host reads working,
// working, done. A host that stops polling early leaves the wand on its old version.
std::optional<std::uint8_t> WorldGlasses::flashStatus() {
    if (!flash_) return std::nullopt;
    // A failure is reported at once and kept, so later polls repeat it until a new upload begins.
    if (flash_->failed) return kStatusFailed;
    if (flash_->busyPollsLeft > 0) {
        --flash_->busyPollsLeft;
        return kStatusWorking;
    }
    for (auto& w : wands_) {
        if (w.handle != flash_->handle) continue;
        // The version goes to three places: wands_ for the patch in the list, memory_ for the next
        // boot, and synthetic_ for the wand's stream and description.
        w.major = flash_->major;
        w.minor = flash_->minor;
        w.patch = flash_->patch;
        memory_->update(w);
        synthetic_.wand(w.handle).setFirmwareVersion(w.major, w.minor);
    }
    publishWands();
    log(fmt::format("Wand {} flashed to {}.{}.{}", flash_->handle, flash_->major, flash_->minor, flash_->patch));
    // Cleared last, since the lines above still read it. Later polls get the reply of
    // RunningGlasses.
    flash_.reset();
    return kStatusDone;
}

}  // namespace sim::world
