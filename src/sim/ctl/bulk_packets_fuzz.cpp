// Feeds the service's bulk-packet handling, as the bulk loop runs it, with raw
// inputs and with packets of the simulated glasses that the input corrupts, and
// reads every field of every record that passes verification, so that the
// sanitizers see any read beyond what was checked.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "hmd/sensors/recording/sensor_data_processor.h"
#include "hmd/sensors/recording/stream_config.h"
#include "hmd/usb/proto/ctl/proto.h"
#include "logg/log.h"
#include "sim/ctl/glasses_codec.h"
#include "utils/fuzz_seeds.h"

namespace {

namespace proto = hmd::usb::proto::ctl;
namespace recording = hmd::sensors::recording;
namespace schema = hmd::sensors::recording::schema;
using Packet = std::vector<std::uint8_t>;

// Discards each message, so whatever the code under test logs produces no output during a run of
// many inputs.
class QuietLog final : public logg::LogHandler {
public:
    void log(std::uint32_t, const char*, std::size_t) override {}
};

// Writes to a volatile object must be kept by the compiler. Without this target the touch
// functions would have no visible effect, their reads could be optimized away, and a sanitizer
// would have nothing to check.
volatile std::uint8_t sink;

// Folds n bytes into one by XOR and stores the result once through sink. With n equal to 0 the
// pointer is not dereferenced, so an empty vector is fine.
void touchBytes(const void* p, std::size_t n) {
    std::uint8_t acc = 0;
    for (std::size_t i = 0; i < n; ++i) acc ^= static_cast<const std::uint8_t*>(p)[i];
    sink = sink ^ acc;
}
// Fallback for fixed-size structs, read as sizeof(S) raw bytes; an absent field arrives as null
// and is skipped. Tables, strings and vectors need overloads of their own, because sizeof of those
// classes says nothing about how much data they hold in the buffer.
template <typename S>
void touch(const S* s) {
    if (s) touchBytes(s, sizeof(S));
}
// Reads one byte past size() on purpose: a FlatBuffers string ends with a zero byte that is not
// counted in its size, and c_str() readers depend on it.
void touch(const flatbuffers::String* s) {
    if (s) touchBytes(s->data(), s->size() + 1);
}
// Structs lie inline in a FlatBuffers vector, although its element type is spelled as a pointer,
// so Data() is one contiguous run: three elements are read as 3 * sizeof(S) bytes.
template <typename S>
void touch(const flatbuffers::Vector<const S*>* v) {
    if (v) touchBytes(v->Data(), v->size() * sizeof(S));
}
// Without this overload the struct template above would accept the byte vector too and read just
// the sizeof of the vector class, leaving the contents untouched.
void touch(const flatbuffers::Vector<std::uint8_t>* v) {
    if (v) touchBytes(v->Data(), v->size());
}
// Callers pass the sum of several fields, so one store depends on a load of each of them. The
// value itself has no meaning.
void touchScalars(std::uint64_t value) { sink = sink ^ static_cast<std::uint8_t>(value); }

// Sub-tables are optional, hence the null test before the first accessor. The blocks go to the
// struct template, which tests each pointer for null again.
void touch(const schema::TrackerCalibrationEntry* e) {
    if (!e) return;
    touchScalars(e->value1() + e->value2() + e->value3() + e->value6() + e->value7());
    touch(e->block4());
    touch(e->block5());
    touch(e->block8());
    touch(e->block9());
    touch(e->block10());
}
void touch(const schema::TrackerCalibrationVectors* v) {
    if (!v) return;
    touch(v->first());
    touch(v->second());
    touch(v->rotation());
}
void touch(const schema::DeviceInfoStrings* s) {
    if (!s) return;
    touch(s->text0());
    touch(s->text1());
    touch(s->text2());
}

// Receives the payloads that dispatch has accepted and reads them through the generated accessors.
// Handlers that take a pointer accept null, and success is returned whatever the content. The
// class has no data members of its own, so one instance can serve all inputs.
class ReadEverything final : public recording::SensorDataProcessor {
public:
    core::Result<> onGlassesTrackerCalibration(const schema::GlassesTrackerCalibration* t) override {
        if (!t) return {};
        // A braced list in a range-for needs a single element type, so fields are grouped by block
        // type. block8 has a different type from its neighbours and is read separately.
        for (const auto* b : {t->block1(), t->block3(), t->block5(), t->block7(), t->block9()}) touch(b);
        touch(t->block8());
        for (const auto* b : {t->block10(), t->block11(), t->block12()}) touch(b);
        for (const auto* e : {t->entry14(), t->entry15(), t->entry16(), t->entry17()}) touch(e);
        touch(t->vectors18());
        touch(t->vectors19());
        touch(t->name());
        if (t->flag()) touchScalars(t->flag()->value());
        return {};
    }
    core::Result<> onDeviceInfo(const schema::DeviceInfo* t) override {
        if (t) {
            touch(t->first());
            touch(t->second());
        }
        return {};
    }
    core::Result<> onCameraBlobFrame(const schema::CameraBlobFrame* t) override {
        if (t) {
            touchScalars(t->timestamp_ns() + t->value3() + t->value4());
            touch(t->blobs());
        }
        return {};
    }
    core::Result<> onProjectedBlobFrame(const schema::ProjectedBlobFrame* t) override {
        if (t) {
            touchScalars(t->timestamp_ns() + t->value1());
            touch(t->points());
            touch(t->blobs());
        }
        return {};
    }
    core::Result<> onCameraImageRegion(const schema::CameraImageRegion* t) override {
        if (!t) return {};
        touchScalars(t->timestamp_ns() + t->value1() + t->value2() + t->value4() + t->value5());
        if (const auto* r = t->region()) {
            touchScalars(r->value0() + r->value1() + r->value2() + r->value3() + r->value4() + r->value5() + r->value6());
            touch(r->pixels());
        }
        return {};
    }
    // The sample comes by reference, so there is no null case; all sizeof(s) bytes of it are read.
    core::Result<> onImuSample(const schema::ImuSample40& s) override {
        touch(&s);
        return {};
    }
    core::Result<> onVisualPoseUpdate(const schema::VisualPoseUpdate* t) override {
        if (t) {
            touchScalars(t->timestamp_ns());
            touch(t->position1());
            touch(t->orientation2());
            touch(t->position3());
            touch(t->orientation4());
        }
        return {};
    }
    // Runs the same conversion that decodeSensorDataControl0 uses, here on a config that arrives
    // in a bulk record.
    core::Result<> onStreamConfigChange(const schema::StreamConfig* t) override {
        if (t) touchScalars(recording::readStreamConfig(*t).parameter);
        return {};
    }
    // Entries are tables, which a vector stores as offsets. Reading the vector as raw bytes would
    // cover the offsets alone, so each entry is followed and its data read; an entry without data
    // passes null to touch.
    core::Result<> onWandDebugUpdate(const schema::WandDebugUpdate* t) override {
        if (t && t->entries()) {
            for (const auto* e : *t->entries()) {
                touchScalars(e->value0());
                touch(e->data());
            }
        }
        return {};
    }
    core::Result<> onTextLogRecord(const schema::TextLogRecord* t) override {
        if (t) {
            touch(t->text());
            touchScalars(t->value());
        }
        return {};
    }
};

// Calls abort directly instead of using assert, so the check also works in builds with NDEBUG, and
// the fuzzer reports a failure as a crash.
void require(bool condition) {
    if (!condition) std::abort();
}

// Picks the decoder by packet type, and a packet whose type does not decode is dropped. The two
// record kinds share one path and hand dispatch the bytes after the type byte; the wand decoders
// take the whole packet, type byte included. The size - 1 below relies on a decoded type meaning
// that at least one byte is present.
void handleBulkPacket(const std::uint8_t* data, std::size_t size) {
    static ReadEverything processor;
    const auto type = proto::decodeBulkPacketType(data, size);
    if (!type) return;
    switch (*type) {
    case proto::BulkPacketType::SensorData0:
    case proto::BulkPacketType::LogData0:
        (void)recording::SensorDataProcessor::dispatch(data + 1, size - 1, processor);
        break;
    case proto::BulkPacketType::WandReport0: {
        proto::WandReport0Packet report;
        (void)proto::decodeWandReport0(data, size, report);
        break;
    }
    case proto::BulkPacketType::WandBlobs0: {
        proto::WandBlobs0Packet blobs;
        // Code that walks the centroids uses count as its bound, so an accepted packet must not
        // claim more than kMaxBlobs.
        if (proto::decodeWandBlobs0(data, size, blobs)) require(blobs.count <= proto::kMaxBlobs);
        break;
    }
    }
}

// These messages have no packet type to choose by, so the same bytes are offered to each decoder
// in turn. Refusal is a normal outcome; the checks apply to what was accepted.
void handleReplies(const std::uint8_t* data, std::size_t size) {
    proto::GetWandDescriptions0Packet descriptions;
    if (proto::decodeGetWandDescriptions0(data, size, descriptions)) {
        require(descriptions.descriptions.size() <= proto::kMaxWandDescriptions);
        for (const auto& d : descriptions.descriptions) {
            // An accepted description must hold a chip value from 0 to 2, whatever 16-bit value
            // the input carried.
            require(d.imuChip <= 2);
            // The text must stay inside the serial array, even when no zero byte ends it.
            require(d.serialText().size() <= d.serial.size());
        }
    }
    std::uint64_t time = 0;
    (void)proto::decodeGetDeviceTime0(data, size, time);
    (void)sim::ctl::decodeSensorDataControl0(data, size);
}

// The type byte in front shifts the record to offset 1, just as encodeRecordPacket does, so the
// record's own alignment is lost in the packet.
Packet recordPacket(proto::BulkPacketType type, const flatbuffers::DetachedBuffer& record) {
    Packet p(1 + record.size());
    p[0] = static_cast<std::uint8_t>(type);
    std::memcpy(p.data() + 1, record.data(), record.size());
    return p;
}

// Builds 16 seeds: 12 sample records, one IMU frame with short samples alone, a wand report, a
// blob packet and a descriptions reply. Their order matters, because the fuzz target selects a
// seed by index and a stored input would select another one after a reorder.
std::vector<Packet> seedPackets() {
    std::vector<Packet> seeds;
    for (int kind = 0; kind <= 11; ++kind) {
        const auto record = sim::ctl::buildSampleRecord(static_cast<schema::SensorDataPayload>(kind), 3);
        // Odd kinds go out as SensorData0 and even ones as LogData0, so that both packet types
        // occur: kind 3 becomes sensor data, kind 4 log data.
        seeds.push_back(recordPacket(kind % 2 ? proto::BulkPacketType::SensorData0 : proto::BulkPacketType::LogData0, record));
    }
    // The sample ImuFrame above fills both lists; this one leaves the extended list absent.
    const std::vector<schema::ImuSample32> shorts(3);
    seeds.push_back(recordPacket(proto::BulkPacketType::SensorData0, sim::ctl::buildImuFrameRecord(&shorts, nullptr)));

    // One scratch buffer serves three encoders, and each seed copies just the bytes written. The
    // results are dereferenced unchecked, so 4096 bytes must suffice and the blob count must stay
    // within kMaxBlobs.
    Packet out(4096);
    proto::WandReport0Packet report;
    report.sampleTimeNs = {4, 3, 2, 1};
    seeds.emplace_back(out.begin(), out.begin() + *sim::ctl::encodeWandReport0(out.data(), out.size(), report));
    proto::WandBlobs0Packet blobs;
    blobs.count = 5;
    seeds.emplace_back(out.begin(), out.begin() + *sim::ctl::encodeWandBlobs0(out.data(), out.size(), blobs));
    proto::GetWandDescriptions0Packet descriptions;
    descriptions.descriptions.resize(2);
    // A control reply, not a bulk packet: its first byte is the count, 2, where a bulk packet has
    // its type. It is there for handleReplies.
    seeds.emplace_back(out.begin(),
                       out.begin() + *sim::ctl::encodeGetWandDescriptions0Reply(out.data(), out.size(), descriptions));
    return seeds;
}

}  // namespace

// The packets themselves, each also the start of the input's corrupted copy
// of a seed.
std::vector<std::vector<std::uint8_t>> utils::fuzzSeeds() { return seedPackets(); }

// libFuzzer calls this many times in one process, so the logger and the seeds are set up on the
// first call and kept. The logger is installed unowned, which is why quiet must be static too.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static QuietLog quiet;
    static const bool installed = (logg::setLogger(logg::unowned(quiet)), true);
    static const std::vector<Packet> seeds = seedPackets();
    (void)installed;

    handleBulkPacket(data, size);
    handleReplies(data, size);

    // A seed packet picked by the first byte, cut to a length taken from the
    // next two, with the rest of the input as (offset, offset, value) changes.
    if (size < 3) return 0;
    // Works on a copy, because the seeds are shared by all calls and an input must give the same
    // result each time. With 16 seeds, a first byte of 35 picks index 3.
    Packet packet = seeds[data[0] % seeds.size()];
    // Low byte first: bytes 0x10 and 0x01 give 272. A cut at or beyond the packet's length leaves
    // it whole, and a cut of 0 leaves it empty.
    const std::size_t cut = static_cast<std::size_t>(data[1] | (data[2] << 8));
    if (cut < packet.size()) packet.resize(cut);
    // Takes complete triples only: an input of 7 bytes makes one change from bytes 3 to 5 and
    // ignores byte 6. The test for an empty packet keeps the modulo below from dividing by zero.
    for (std::size_t i = 3; i + 2 < size && !packet.empty(); i += 3) {
        const std::size_t at = static_cast<std::size_t>(data[i] | (data[i + 1] << 8)) % packet.size();
        // XOR with 0 changes nothing, and the same change made twice restores the byte.
        packet[at] ^= data[i + 2];
    }
    handleBulkPacket(packet.data(), packet.size());
    handleReplies(packet.data(), packet.size());
    return 0;
}
