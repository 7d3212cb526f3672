/*
 * Turns a wand's status and the firmware version the service offers into the texts of a card, and
 * carries the user's changes back to the service. The free functions work on plain values, so they
 * need no service; AccessoryCardState holds the values and feeds them in. Its properties share one
 * signal, changed(), after which QML reads them anew. The model comes either from the constructor
 * or, in QML, from componentComplete(), and both paths end in follow(), which registers the
 * listeners once. Preferences and firmware updates go out only while the service is connected.
 */
#include "velmora/wand_card/accessory_card.h"

#include <fstream>

#include <fmt/format.h>

#include <QQmlEngine>

#include "velmora/model/qml_model.h"
#include "velmora/service/service_error.h"

namespace velmora::wand_card {
namespace {

constexpr std::int64_t kEngineeringBit = 0x80;
// Characters of the serial on its first line: a serial of 32 is shown as 16 and 16, one of 8
// leaves the second line empty.
constexpr std::size_t kSerialLine = 16;

QString imuName(std::int64_t chip) {
    switch (chip) {
        case 0: return "Unknown";
        case 1: return "BMI160";
        case 2: return "BMI270";
        // Kept apart from the text for 0, so a number that is not in the list, such as 3, can be
        // told from a chip reported as unknown.
        default: return "<<Unknown>>";
    }
}

}  // namespace

QString formatVersion(std::int64_t major, std::int64_t minor, std::int64_t patch) {
    // The bit is taken out of the number shown and becomes the suffix: major 0x81 with 2 and 3
    // gives "1.2.3 ENG".
    auto text = fmt::format("{}.{}.{}", major & ~kEngineeringBit, minor, patch);
    if (major & kEngineeringBit) text += " ENG";
    return QString::fromStdString(text);
}

bool isVersionAbsent(const std::optional<model::WandVersion>& available) {
    return !available || (available->major == 0 && available->minor == 0 && available->patch == 0);
}

bool isOutOfDate(const model::WandStatus& wand, const std::optional<model::WandVersion>& available) {
    // Has to come first: compared with 0.0.0, a wand at 1.2.3 would differ and be offered an
    // update that does not exist.
    if (isVersionAbsent(available)) return false;
    // Major is compared with its engineering bit, so 0x81 differs from 1 although both print as 1.
    return wand.majorVersion != available->major || wand.minorVersion != available->minor ||
           wand.patchVersion != available->patch;
}

QString wandSubtitle(const model::WandStatus& wand, const std::optional<model::WandVersion>& available) {
    // The first match wins, so the calibration shows only when the versions agree: an outdated
    // wand that is not calibrated reads "Update Available".
    if (isVersionAbsent(available)) return "Update Status Unknown";
    if (isOutOfDate(wand, available)) return "Update Available";
    if (wand.statusFlags & kStatusFlagCalibrated) return "Connected";
    return "Calibration Invalid";
}

QStringList wandDetailLines(const model::WandStatus& w) {
    auto serial = QString::fromStdString(w.serial);
    // The list has eight entries whatever the wand reports, because readers go by position: an
    // empty hash becomes "-", and mid() past the end of a short serial gives an empty string. The
    // ids are cast to unsigned so that a negative one prints as its 64 bits and not with a minus
    // sign.
    return {
        "Version : " + formatVersion(w.majorVersion, w.minorVersion, w.patchVersion),
        "Fingerprint : " + (w.hash.empty() ? QString("-") : QString::fromStdString(w.hash)),
        "PCB Rev : " + QString::number(w.pcbRevision),
        "IMU : " + imuName(w.imuChip),
        "Stable : 0x" + QString::number(static_cast<qulonglong>(w.sessionId), 16),
        "Mapped : 0x" + QString::number(static_cast<qulonglong>(w.mappedId), 16),
        serial.left(kSerialLine),
        serial.mid(kSerialLine),
    };
}

QString flashTargetLine(const model::WandStatus& wand, const std::optional<model::WandVersion>& available,
                        const QString& firmwarePath) {
    // A picked file wins over the service's version and hides its own name. Without either, the
    // target reads 0.0.0.
    auto target = firmwarePath.isEmpty()
                      ? (available ? formatVersion(available->major, available->minor, available->patch)
                                   : formatVersion(0, 0, 0))
                      : QString("<File>");
    return formatVersion(wand.majorVersion, wand.minorVersion, wand.patchVersion) + QString::fromUtf8(" ⟶ ") + target;
}

std::string flashOutcome(const core::Result<std::int64_t>& result, const std::string& firmwarePath) {
    // Success alone decides; the number inside the result is not looked at here, only logged by
    // flashFirmware().
    if (result) return "The wand's firmware was updated";
    std::string why = result.error().message();
    if (result.error() == service::ServiceError::DeviceFailed) {
        why = "the glasses failed to flash it";
    } else if (result.error() == service::ServiceError::RequestFailed && !firmwarePath.empty() &&
               !std::ifstream(firmwarePath, std::ios::binary).good()) {
        // The library reads the file as it uploads it: one gone since it was
        // picked fails as a request does.
        why = "the file " + firmwarePath + " cannot be read";
    }
    // Errors that fit neither case above keep their own message, as does a failed request whose
    // file can still be opened.
    return "The wand's firmware was not updated: " + why;
}

// Reads the keys wandToVariant() writes, so the two must change together. A missing key, or a
// variant that is no map, gives 0 or an empty string.
model::WandStatus wandFromVariant(const QVariant& v) {
    auto m = v.toMap();
    model::WandStatus w;
    w.sessionId = m.value("sessionId").toLongLong();
    w.mappedId = m.value("mappedId").toLongLong();
    w.majorVersion = m.value("majorVersion").toLongLong();
    w.minorVersion = m.value("minorVersion").toLongLong();
    w.patchVersion = m.value("patchVersion").toLongLong();
    w.pcbRevision = m.value("pcbRevision").toLongLong();
    w.imuChip = m.value("imuChip").toLongLong();
    w.statusFlags = m.value("statusFlags").toLongLong();
    w.hash = m.value("hash").toString().toStdString();
    w.serial = m.value("serial").toString().toStdString();
    return w;
}

QVariantMap wandToVariant(const model::WandStatus& w) {
    // std::int64_t is long on some platforms and long long on others; naming qlonglong gives QML
    // the same number type on both.
    auto n = [](std::int64_t x) { return QVariant::fromValue<qlonglong>(x); };
    return {{"sessionId", n(w.sessionId)},     {"mappedId", n(w.mappedId)},       {"majorVersion", n(w.majorVersion)},
            {"minorVersion", n(w.minorVersion)}, {"patchVersion", n(w.patchVersion)}, {"pcbRevision", n(w.pcbRevision)},
            {"imuChip", n(w.imuChip)},         {"statusFlags", n(w.statusFlags)},  {"hash", QString::fromStdString(w.hash)},
            {"serial", QString::fromStdString(w.serial)}};
}

std::optional<model::WandVersion> versionFromVariant(const QVariant& v) {
    auto m = v.toMap();
    // "major" alone tells a version from none; a missing minor or patch reads as 0. The empty
    // variant versionToVariant() returns for none becomes an empty map and so none again.
    if (!m.contains("major")) return std::nullopt;
    return model::WandVersion{m.value("major").toLongLong(), m.value("minor").toLongLong(), m.value("patch").toLongLong()};
}

QVariant versionToVariant(const std::optional<model::WandVersion>& v) {
    if (!v) return {};
    return QVariantMap{{"major", QVariant::fromValue<qlonglong>(v->major)},
                       {"minor", QVariant::fromValue<qlonglong>(v->minor)},
                       {"patch", QVariant::fromValue<qlonglong>(v->patch)}};
}

// Card state -------------------------------------------------------------------

AccessoryCardState::AccessoryCardState(QObject* parent) : QObject(parent) {
    flashTimer_.setSingleShot(true);
    flashTimer_.setInterval(kFlashDialogMs);
    connect(&flashTimer_, &QTimer::timeout, this, [this] {
        // The dialog closes after its time whatever the update does; one that
        // was closed by "Cancel" meanwhile is not closed again.
        if (!flashing_) return;
        flashing_ = false;
        Q_EMIT changed();
        Q_EMIT closeFlashDialog();
    });
}

AccessoryCardState::AccessoryCardState(model::Config& config, const std::string& deviceId, const model::WandStatus& wand,
                                       std::optional<model::WandVersion> available, QObject* parent)
    : AccessoryCardState(parent) {
    // The timer is already set up by the constructor delegated to. The values must be in place
    // before follow(), which registers with the device id and the session id.
    config_ = &config;
    deviceId_ = deviceId;
    wand_ = wand;
    available_ = available;
    follow();
}

AccessoryCardState::~AccessoryCardState() {
    // The listener captures this, so it must not outlive the card. It is removed under the id it
    // was registered with, which is why setDeviceId() refuses a change once it exists.
    if (config_ && flagsListener_) config_->unfollowWandAccessFlags(deviceId_, *flagsListener_);
}

void AccessoryCardState::setDeviceId(const QString& id) {
    if (flagsListener_) return;  // a card keeps the glasses it was made for
    deviceId_ = id.toStdString();
    Q_EMIT changed();
}

void AccessoryCardState::setWand(const QVariant& wand) {
    auto next = wandFromVariant(wand);
    // A card keeps its wand: only the state of that wand changes.
    if (flagsListener_ && next.mappedId != wand_.mappedId) return;
    // An equal value stays silent, or each assignment from QML would make all bindings on the card
    // evaluate again.
    if (next == wand_) return;
    wand_ = next;
    Q_EMIT changed();
}

void AccessoryCardState::setAvailableVersion(const QVariant& version) {
    auto next = versionFromVariant(version);
    if (next == available_) return;
    available_ = next;
    Q_EMIT changed();
}

// QML calls this once the properties written in the component are set, so the device id and the
// wand are known by now. A card made with a model has nothing left to do; one that finds no model
// stays without, and its writes return early.
void AccessoryCardState::componentComplete() {
    if (config_) return;
    config_ = model::QmlModel::of(this);
    if (config_) follow();
}

void AccessoryCardState::follow() {
    if (deviceId_.empty() || flagsListener_) return;
    // The id returned also marks the card as following, which fixes its glasses and its wand from
    // here on.
    flagsListener_ = config_->getAndFollowWandAccessFlags(
        deviceId_, static_cast<std::uint32_t>(wand_.sessionId), [this](std::optional<std::int64_t> value, bool) {
            flags_.setStored(value.value_or(0));
            Q_EMIT changed();
        });
    service_.follow(*config_, [this](bool) { Q_EMIT changed(); });
    // The card was laid out before the state of the connection was known.
    Q_EMIT changed();
    (void)menuEntries();
}

QStringList AccessoryCardState::menuEntries() {
    if (config_) {
        // The answer may come after this call has returned, so the entries below follow the mode
        // known last. When the mode differs, changed() has the menu read again; without the
        // comparison, a reader that calls this on changed() would ask without end.
        config_->getDeveloperMode().then(this, [this](std::optional<bool> on) {
            bool next = on.value_or(false);
            if (next == developer_) return;
            developer_ = next;
            Q_EMIT changed();
        });
    }
    QStringList entries{"Show Details", "Preferences"};
    // The empty entry stands for the divider.
    if (developer_) entries << "" << "Load Alternate Firmware";
    return entries;
}

void AccessoryCardState::writeFlags(std::int64_t flags) {
    if (!config_ || !canEdit()) return;
    // The edited value is shown at once and written whole. A write that fails puts the switch
    // back, hence changed() both here and when the answer arrives.
    flags_.edit(
        flags,
        [this](std::int64_t f) {
            return config_->setWandAccessFlags(deviceId_, static_cast<std::uint32_t>(wand_.sessionId), f);
        },
        this,
        [this](const core::Result<void>& r) {
            if (!r) config_->tellUser("The wand's preferences were not saved: " + r.error().message());
            Q_EMIT changed();
        });
    Q_EMIT changed();
}

void AccessoryCardState::toggleSwapOneTwo(bool on) {
    // Starts from the value shown, not the one stored, so a second toggle before the first answer
    // keeps the first: 1 with Y inverted becomes 3, and clearing that bit again gives 1.
    const auto flags = flags_.shown();
    writeFlags(on ? (flags | kSwapMask) : (flags & ~kSwapMask));
}

void AccessoryCardState::toggleInvertY(bool on) {
    const auto flags = flags_.shown();
    writeFlags(on ? (flags | kInvertMask) : (flags & ~kInvertMask));
}

void AccessoryCardState::flashFirmware(const QString& firmwarePath) {
    // flashing_ stands for the open dialog, not for the running update: it falls after
    // kFlashDialogMs or on "Cancel", even if the service has not answered yet.
    if (flashing_ || !config_ || !canEdit()) return;
    flashing_ = true;
    Q_EMIT changed();
    flashTimer_.start();
    // A plain copy of the pointer, so that the continuation does not capture this.
    auto* config = config_;
    // Told also when the card has gone by then (a wand that restarts may
    // leave the list for a while): the model outlives the screens.
    config_->flashWand(deviceId_, firmwarePath.toStdString(), wand_.mappedId)
        .then([config, path = firmwarePath.toStdString()](core::Result<std::int64_t> r) {
            config->logLine(model::Loglevel::LogInfo,
                            r ? fmt::format("FLASH RESULT: {}", *r) : "FLASH RESULT: failed, " + r.error().message());
            config->tellUser(flashOutcome(r, path));
        });
}

void AccessoryCardState::cancelFlashDialog() {
    // The timer is left running, and its handler does nothing while flashing_ is false. A new "Ok"
    // starts it again from the full interval, so an earlier one cannot close the new dialog early.
    flashing_ = false;
    Q_EMIT changed();
    Q_EMIT closeFlashDialog();
}

QUrl registerCard() {
    // Must run before QML that imports this module is loaded. The engine makes the type with the
    // default constructor, so such a card gets its model in componentComplete().
    qmlRegisterType<AccessoryCardState>("Velmora.WandCard", 1, 0, "AccessoryCardState");
    return QUrl(QStringLiteral("qrc:/velmora/wand_card/WandCard.qml"));
}

}  // namespace velmora::wand_card
