/*
 * Turns JSON texts and channel maps into the service's records. Each conversion first makes sure
 * it has an object or a map, then reads the fields one by one into a default-built record, and
 * hands the record out when every field passed. Missing keys keep their defaults, while a key of
 * the wrong kind fails the whole conversion, so callers get no half-filled record. The bootloader
 * status map at the end is a small ordered list searched by id.
 */
#include "velmora/service/records.h"

#include <QByteArray>
#include <QCborValue>
#include <QJsonDocument>
#include <QJsonObject>

namespace velmora::service {
namespace {

core::Result<QJsonObject> parseObject(std::string_view json) {
    QJsonParseError error{};
    auto doc = QJsonDocument::fromJson(QByteArray(json.data(), static_cast<qsizetype>(json.size())), &error);
    // Valid JSON that is not an object, such as "[]", fails just like a syntax error.
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::errc::bad_message;
    return doc.object();
}

// A present key must hold an integer; an absent key leaves the field as it is.
bool readInt(const QJsonObject& o, const char* key, std::int64_t& out) {
    auto v = o.value(QLatin1String(key));
    if (v.isUndefined()) return true;
    // QJsonValue has one number type, so the detour through CBOR tells whole numbers from
    // fractions: 3 passes, 3.5 fails. An explicit null counts as present and fails as well.
    auto cbor = QCborValue::fromJsonValue(v);
    if (!cbor.isInteger()) return false;
    out = cbor.toInteger();
    return true;
}

bool readText(const QJsonObject& o, const char* key, std::string& out) {
    auto v = o.value(QLatin1String(key));
    if (v.isUndefined()) return true;
    if (!v.isString()) return false;
    out = v.toString().toStdString();
    return true;
}

// A key that no record keeps, checked only for its kind.
bool textOrAbsent(const QJsonObject& o, const char* key) {
    auto v = o.value(QLatin1String(key));
    return v.isUndefined() || v.isString();
}

bool mapInt(const channel::Value& map, std::string_view key, std::int64_t& out) {
    const auto* v = map.find(key);
    if (!v) return true;
    const auto* i = v->get<std::int64_t>();
    if (!i) return false;
    out = *i;
    return true;
}

// A null out checks the kind without storing the text, as the callers do for "deviceId".
bool mapText(const channel::Value& map, std::string_view key, std::string* out) {
    const auto* v = map.find(key);
    if (!v) return true;
    const auto* s = v->get<std::string>();
    if (!s) return false;
    if (out) *out = *s;
    return true;
}

}  // namespace

core::Result<WandStatus> WandStatus::fromJson(std::string_view json) {
    auto o = parseObject(json);
    if (!o) return o.error();
    WandStatus w;
    // The chain stops at the first bad field; what was already written to w is dropped with it.
    bool ok = readInt(*o, "sessionId", w.sessionId) && readInt(*o, "mappedId", w.mappedId) &&
              readInt(*o, "majorVersion", w.majorVersion) && readInt(*o, "minorVersion", w.minorVersion) &&
              readInt(*o, "patchVersion", w.patchVersion) && readInt(*o, "pcbRevision", w.pcbRevision) &&
              readInt(*o, "imuChip", w.imuChip) && readInt(*o, "statusFlags", w.statusFlags) &&
              readText(*o, "hash", w.hash) && readText(*o, "serial", w.serial);
    if (!ok) return std::errc::bad_message;
    return w;
}

core::Result<WandPairEvent> WandPairEvent::fromMap(const channel::Value& map) {
    // Needed because a missing key is accepted below: this test is what turns away a value that is
    // no map at all.
    if (!map.get<channel::Map>()) return std::errc::bad_message;
    WandPairEvent e;
    if (!mapText(map, "deviceId", nullptr) || !mapInt(map, "status", e.status) || !mapText(map, "code", &e.code))
        return std::errc::bad_message;
    return e;
}

core::Result<ConnectedDevice> ConnectedDevice::fromJson(std::string_view json) {
    auto o = parseObject(json);
    if (!o) return o.error();
    ConnectedDevice d;
    if (!readInt(*o, "type", d.type) || !readText(*o, "id", d.id) || !textOrAbsent(*o, "path"))
        return std::errc::bad_message;
    return d;
}

core::Result<BootloaderStatus> BootloaderStatus::fromJson(std::string_view json) {
    auto o = parseObject(json);
    if (!o) return o.error();
    BootloaderStatus s;
    if (!readInt(*o, "status", s.status) || !readInt(*o, "errorCode", s.errorCode) || !readText(*o, "id", s.id))
        return std::errc::bad_message;
    return s;
}

core::Result<HmdLockStatus> HmdLockStatus::fromMap(const channel::Value& map) {
    if (!map.get<channel::Map>()) return std::errc::bad_message;
    HmdLockStatus s;
    if (!mapText(map, "deviceId", nullptr) || !mapText(map, "displayName", &s.displayName))
        return std::errc::bad_message;
    return s;
}

core::Result<WandVersion> WandVersion::fromJson(std::string_view json) {
    auto o = parseObject(json);
    if (!o) return o.error();
    WandVersion v;
    if (!readInt(*o, "major", v.major) || !readInt(*o, "minor", v.minor) || !readInt(*o, "patch", v.patch))
        return std::errc::bad_message;
    return v;
}

// Keeps ids unique: putting A, B and then A again leaves two entries, the new A first and B
// second.
void BootloaderStatusMap::put(const BootloaderStatus& s) {
    for (auto& e : entries_) {
        if (e.id == s.id) {
            e = s;
            return;
        }
    }
    entries_.push_back(s);
}

// The pointer leads into the vector, so a later put that adds an entry can invalidate it; look it
// up again after changes.
const BootloaderStatus* BootloaderStatusMap::find(std::string_view id) const {
    for (const auto& e : entries_)
        if (e.id == id) return &e;
    return nullptr;
}

}  // namespace velmora::service
