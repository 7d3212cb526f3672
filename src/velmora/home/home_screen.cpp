/*
 * Turns what the service reports about connected glasses into what the home page shows, and turns
 * logo taps into the developer-mode switch. Both state objects get their model in the constructor
 * or, when QML makes them, in componentComplete(), and start listening then. Callbacks store the
 * latest report in members, and a changed() signal or new list rows make the page read again. A
 * card's picture, icon and text are not stored: view() works them out from type, bootloader record
 * and lock at each read. Listeners capture the object itself, so the destructors take them off the
 * model.
 */
#include "velmora/home/home_screen.h"

#include <algorithm>

#include <QQmlEngine>

#include "velmora/licences/licences.h"
#include "velmora/model/qml_model.h"

namespace velmora::home {
namespace {

// Glasses in their bootloader that sit on a port too slow for booting.
constexpr std::int64_t kUnsupportedUsbPort = 0x100000000004;

}  // namespace

// The device type picks the case first: the bootloader record counts only for glasses in the
// bootloader, the lock holder only for running ones. A null status means that no record has come
// yet.
CardView glassesCardView(const model::ConnectedDevice& device, const model::BootloaderStatus* status,
                         const std::optional<model::HmdLockStatus>& lockHolder) {
    switch (device.type) {
        case service::kMovidiusBootRom:
            return {"Glasses (Unflashed)", "glasses_mv.png", "clock", false, "Standby"};
        case service::kGlassesInBootloader: {
            CardView v{"Glasses", "glasses.png", "", false,
                       QString::fromStdString(model::bootloaderStatusToString(status))};
            // The order matters: the error code is looked at only once a record exists and its
            // status is 0. So {0x1000, 0} spins, {0, 0x100000000004} gives the orange "usb" icon
            // and {0, 0x2a} the orange "error" icon, each with the text already in v.
            if (!status) v.icon = "spinner";
            else if (status->status != 0) v.icon = "spinner";
            else if (status->errorCode == kUnsupportedUsbPort) v = {v.defaultTitle, v.image, "usb", true, v.text};
            else v = {v.defaultTitle, v.image, "error", true, v.text};
            return v;
        }
        case service::kRunningGlasses:
            if (lockHolder) return {"Glasses", "glasses.png", "eye", true, QString::fromStdString(lockHolder->displayName)};
            return {"Glasses", "glasses.png", "moon", false, "Ready (standby)"};
        case service::kRebootingGlasses:
            return {"Glasses", "glasses.png", "spinner", false, "Starting..."};
        default:
            return {"Unknown Device", "unknown.png", "", false, ""};
    }
}

QVariantMap deviceArgument(const model::ConnectedDevice& device) {
    return {{"type", QVariant::fromValue<qlonglong>(device.type)}, {"id", QString::fromStdString(device.id)}};
}

std::optional<model::ConnectedDevice> deviceFromArgument(const QVariant& argument) {
    // A variant that holds no map converts to an empty one, so a wrong or absent argument ends as
    // nullopt at the key check. A "type" that is no number reads as 0, which glassesCardView shows
    // as "Unknown Device".
    auto map = argument.toMap();
    if (!map.contains("id") || !map.contains("type")) return std::nullopt;
    return model::ConnectedDevice{map.value("type").toLongLong(), map.value("id").toString().toStdString()};
}

// Device list ---------------------------------------------------------------

void DeviceListModel::set(const std::vector<model::ConnectedDevice>& devices, const model::BootloaderStatusMap& statuses) {
    // The statuses go in before the rows, so that a view which calls data() while setRows runs
    // finds the new ones.
    statuses_ = statuses;
    setRows(devices);
}

QVariant DeviceListModel::data(const QModelIndex& index, int role) const {
    const auto* row = rowAt(index);
    if (!row) return {};
    const auto& d = *row;
    // Null when the device has no record; HasStatusRole then gives false and StatusRole an empty
    // variant.
    const auto* status = statuses_.find(d.id);
    switch (role) {
        case IdRole: return QString::fromStdString(d.id);
        case TypeRole: return static_cast<int>(d.type);
        case HasStatusRole: return status != nullptr;
        case StatusRole:
            if (!status) return {};
            return QVariantMap{{"status", QVariant::fromValue<qlonglong>(status->status)},
                               {"errorCode", QVariant::fromValue<qlonglong>(status->errorCode)}};
        case DeviceRole: return deviceArgument(d);
        default: return {};
    }
}

QHash<int, QByteArray> DeviceListModel::roleNames() const {
    return {{IdRole, "deviceId"}, {TypeRole, "deviceType"}, {HasStatusRole, "hasStatus"},
            {StatusRole, "bootloaderStatus"}, {DeviceRole, "device"}};
}

// Logo taps -------------------------------------------------------------------

bool TapSeries::tap(Clock::time_point now) {
    // The pause is measured from the previous tap, not from the first of the series. A gap of
    // exactly 500 ms still counts; after 501 ms the count drops to 0 and this tap becomes number
    // 1.
    if (last_ && now - *last_ > kGap) count_ = 0;
    last_ = now;
    if (++count_ < kTaps) return false;
    // Starting from 0 again makes the next series need five taps of its own: ten quick taps
    // complete two series, at the fifth and the tenth.
    count_ = 0;
    return true;
}

// Home screen -----------------------------------------------------------------

namespace {
QVariantList licenceList() {
    QVariantList out;
    for (const auto& e : licences::LicenceRegistry::collect())
        out.push_back(QVariantMap{{"name", QString::fromStdString(e.packageName)}, {"text", QString::fromStdString(e.text)}});
    return out;
}
}  // namespace

HomeScreenState::HomeScreenState(QObject* parent)
    : QObject(parent), now_([] { return TapSeries::Clock::now(); }), licences_(licenceList()) {}

HomeScreenState::HomeScreenState(model::Config& config, Now now, QObject* parent)
    : QObject(parent), config_(&config), now_(std::move(now)), licences_(licenceList()) {
    // With the model given here, config_ is set and a later componentComplete() returns early, so
    // the listeners are added once.
    subscribe();
}

HomeScreenState::~HomeScreenState() {
    // A home screen that is replaced stops listening; the values it would get are
    // for a screen nobody sees.
    if (!config_) return;
    // The three callbacks capture this, so they must be gone before the members they write to are
    // destroyed. A set config_ means that subscribe() has run and the ids are valid.
    config_->removeServiceStatusCallback(serviceListener_);
    config_->unfollowConnectedDevices(devicesListener_);
    config_->unfollowBootloaderStatus(statusListener_);
}

void HomeScreenState::componentComplete() {
    if (config_) return;
    // Without a model the screen stays idle: nothing is followed, and onLogoTap() returns before
    // it counts a tap.
    config_ = model::QmlModel::of(this);
    if (config_) subscribe();
}

void HomeScreenState::subscribe() {
    // The logo's toggle negates the mode the service stores; reading it now
    // means it is known by the time the user taps, so the notice tells the
    // mode the toggle set and not an unknown one as "disabled".
    (void)config_->getDeveloperMode();
    serviceListener_ = config_->addServiceStatusCallback([this](std::int64_t state, bool) {
        serviceState_ = state;
        Q_EMIT changed();
    });
    // Devices and statuses arrive separately and in no fixed order. Each callback keeps its own
    // half and sets the rows from both, so a status that comes before its device is not lost.
    devicesListener_ = config_->getAndFollowConnectedDevices([this](const std::vector<model::ConnectedDevice>& d, bool) {
        connected_ = d;
        devices_.set(connected_, statuses_);
    });
    statusListener_ = config_->getAndFollowBootloaderStatus([this](const model::BootloaderStatusMap& s, bool) {
        statuses_ = s;
        devices_.set(connected_, statuses_);
    });
}

void HomeScreenState::onLogoTap() {
    if (!config_ || !taps_.tap(now_())) return;
    // Said once the service has stored the mode; the model outlives this screen.
    auto* config = config_;
    config_->toggleDeveloperMode().then([config](core::Result<bool> on) {
        config->tellUser(on ? std::string("Developer mode ") + (*on ? "enabled" : "disabled")
                            : "Developer mode was not changed: " + on.error().message());
    });
}

// Glasses card ----------------------------------------------------------------

GlassesCardState::GlassesCardState(QObject* parent) : QObject(parent) {}

GlassesCardState::GlassesCardState(model::Config& config, const model::ConnectedDevice& device, QObject* parent)
    : QObject(parent), config_(&config), device_(device) {
    follow();
}

GlassesCardState::~GlassesCardState() {
    // The lock is unfollowed under the id it was followed with; setDeviceId() keeps that true by
    // refusing a new id once lockListener_ is set.
    if (config_ && lockListener_) config_->unfollowHmdLocks(device_.id, *lockListener_);
}

void GlassesCardState::setDeviceId(const QString& id) {
    // A card never changes the glasses it shows.
    if (lockListener_ || id.toStdString() == device_.id) return;
    device_.id = id.toStdString();
    Q_EMIT changed();
}

void GlassesCardState::setType(int type) {
    if (type == device_.type) return;
    device_.type = type;
    refresh();
    Q_EMIT changed();
}

QVariant GlassesCardState::bootloaderStatus() const {
    if (!status_) return {};
    return QVariantMap{{"status", QVariant::fromValue<qlonglong>(status_->status)},
                       {"errorCode", QVariant::fromValue<qlonglong>(status_->errorCode)}};
}

void GlassesCardState::setBootloaderStatus(const QVariant& status) {
    std::optional<model::BootloaderStatus> next;
    auto map = status.toMap();
    // An invalid or null variant, or a map without "status", clears the record, and the card falls
    // back to the look it has without one. A missing "errorCode" reads as 0.
    if (status.isValid() && !status.isNull() && map.contains("status"))
        next = model::BootloaderStatus{map.value("status").toLongLong(), map.value("errorCode").toLongLong(), device_.id};
    if (next == status_) return;
    status_ = next;
    refresh();
    Q_EMIT changed();
}

CardView GlassesCardState::view() const {
    // No report yet and a report of no holder both come out as nullopt, so running glasses read
    // "Ready (standby)" in either case.
    auto lock = locks_.find(device_.id);
    return glassesCardView(device_, status_ ? &*status_ : nullptr, lock == locks_.end() ? std::nullopt : lock->second);
}

QString GlassesCardState::title() const {
    return friendlyName_.empty() ? view().defaultTitle : QString::fromStdString(friendlyName_);
}

void GlassesCardState::componentComplete() {
    if (config_) return;
    config_ = model::QmlModel::of(this);
    if (config_) follow();
}

void GlassesCardState::follow() {
    // A card without an id has nothing to follow, and a second call must not add a second
    // listener, since the destructor removes just the one it knows.
    if (device_.id.empty() || lockListener_) return;
    lockListener_ = config_->getAndFollowHmdLocks(
        device_.id, [this](const std::string& id, const std::optional<model::HmdLockStatus>& status, bool) {
            // A released lock is stored as nullopt, not erased. The signal updates icon and text
            // at once; the name read by refresh() signals by itself if it differs.
            locks_[id] = status;
            refresh();
            Q_EMIT changed();
        });
    service_.follow(*config_, [this](bool reachedAgain) {
        if (reachedAgain) refresh();
    });
}

void GlassesCardState::refresh() {
    if (!config_ || device_.id.empty()) return;
    // While the read is out the title keeps what it shows; a failed read gives
    // the empty name and so the default title.
    config_->getFriendlyName(device_.id).then(this, [this](core::Result<std::string> name) {
        std::string next = name ? *name : std::string();
        // An unchanged name sends no signal, so repeated reads do not make the page evaluate its
        // bindings again.
        if (next == friendlyName_) return;
        friendlyName_ = std::move(next);
        Q_EMIT changed();
    });
}

// Must run before the returned page is loaded, because QML resolves the types at its import of
// Velmora.Home 1.0. QML makes them with their default constructors, hence the late model lookup in
// componentComplete().
QUrl registerScreen() {
    qmlRegisterType<HomeScreenState>("Velmora.Home", 1, 0, "HomeScreenState");
    qmlRegisterType<GlassesCardState>("Velmora.Home", 1, 0, "GlassesCardState");
    return QUrl(QStringLiteral("qrc:/velmora/home/HomePage.qml"));
}

}  // namespace velmora::home
