#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/running/running_glasses.h"
#include "sim/wand/glasses.h"
#include "sim/world/clock.h"
#include "sim/world/description.h"

namespace sim::world {

namespace proto = hmd::usb::proto::ctl;

// How long the glasses take over what a person would do.
struct WorldTiming {
    // From the start of pairing mode until the pairable wand, its code entered,
    // joins (device time).
    std::int64_t pairingDelayNs = 1'500'000'000;
    // Flash-status polls that report "working" before the flash is done.
    int flashBusyPolls = 2;
    // Bulk packets the glasses hold for a host that does not read; later ones
    // are dropped, as the glasses' own buffer would.
    std::size_t maxQueuedPackets = 512;
};

// One wand as the glasses know it; it outlives a boot of the glasses.
struct WandRecord {
    std::uint8_t handle = 0;
    std::uint32_t sessionId = 0;
    std::uint32_t pcbRevision = 0;
    std::uint8_t major = 2;
    std::uint8_t minor = 0;
    std::uint16_t patch = 0;
    double lateral = 0;
    double phase = 0;
    bool paired = false;
};

// What a pair of glasses keeps across boots and replugs: its wands, which
// were paired, and the firmware each runs.
class GlassesMemory {
public:
    explicit GlassesMemory(const GlassesOptions& options);

    std::vector<WandRecord> wands() const;
    void update(const WandRecord& wand);
    const std::array<std::uint16_t, 3>& firmware() const noexcept { return firmware_; }

private:
    const std::array<std::uint16_t, 3> firmware_;
    mutable std::mutex mutex_;
    std::vector<WandRecord> wands_;
};

// Running glasses of the world: the control protocol of RunningGlasses with
// the glasses' own behaviour behind it. Their device clock starts at 1 s when
// they come up and follows the host's; their paired wands rest and then move,
// and their reports and blob frames stream in real time, as do IMU records
// while a sensor stream is on and text-log records while the log stream is on.
// Pairing mode (USER with a key of button symbols and suffix, or WILDCARD) lets the pairable
// wand join after the pairing delay; an uploaded wand image whose trailer
// carries a version is flashed, and the wand then reports that version. A wand
// report's value is the device time of its newest sample.
class WorldGlasses final : public sim::running::RunningGlasses {
public:
    static constexpr std::int64_t kDeviceStartNs = 1'000'000'000;
    // The wands rest this long after the glasses come up, then move.
    static constexpr std::int64_t kRestNs = 400'000'000;

    WorldGlasses(std::string serial, std::shared_ptr<GlassesMemory> memory, std::shared_ptr<Clock> clock,
                 WorldTiming timing);

    std::int64_t deviceTimeNs() const;
    // Queues what became due by now; called by the world's stream thread.
    void produce();

    // The true pose of a streaming wand at a device time; nullopt for a
    // handle that is not streaming.
    std::optional<hmd::tracking::WandPose> truePose(std::uint8_t handle, std::int64_t deviceTimeNs);
    std::uint8_t pairingMode() const;
    std::size_t droppedPackets() const;

protected:
    core::Result<std::uint32_t> handleControl(const ::usb::ControlSetup& setup, std::uint8_t* data) override;

private:
    void startStreaming(const WandRecord& wand, std::int64_t firstSampleNs);
    void publishWands();
    void queue(std::vector<std::uint8_t> packet);
    // A text-log record, sent only while the log stream is on.
    void log(std::string_view text);
    void onPairingMode(const proto::SetPairingMode0Payload& payload);
    void onSecret(const proto::SetWandSecret0Payload& payload);
    void onChunk();
    std::optional<std::uint8_t> flashStatus();
    void joinPairableWand(std::int64_t now);
    void produceSensorData(std::int64_t now);

    struct Flash {
        std::uint8_t handle = 0;
        std::uint8_t major = 0;
        std::uint8_t minor = 0;
        std::uint16_t patch = 0;
        int busyPollsLeft = 0;
        bool failed = false;
    };

    const std::shared_ptr<GlassesMemory> memory_;
    const std::shared_ptr<Clock> clock_;
    const WorldTiming timing_;
    const std::int64_t bootHostNs_;

    mutable std::mutex mutex_;
    std::vector<WandRecord> wands_;  // paired, streaming
    sim::wand::SyntheticGlasses synthetic_;
    std::optional<sim::wand::BulkPacket> next_;
    std::uint8_t pairingMode_ = 1;  // HOST
    std::int64_t pairingSinceNs_ = 0;
    std::optional<Flash> flash_;
    bool sensorStream_ = false;
    std::int64_t nextImuFrameNs_ = 0;
    std::int64_t nextHeartbeatNs_ = 0;
    std::size_t dropped_ = 0;
};

}  // namespace sim::world
