#include "velmora/device_info/device_info_screen.h"

#include <cmath>

#include <QQmlEngine>

#include "velmora/model/qml_model.h"
#include "velmora/wand_card/accessory_card.h"

namespace velmora::device_info {

QString ipdText(double metres) {
    // Through whole micrometres first, so that 0.0585 (stored as 0.058499...) is
    // 58.5 mm and rounds to 59.
    double mm = std::round(metres * 1e6) / 1000.0;
    return QString::number(std::lround(mm)) + " mm";
}

int ipdDivisions(double minimum, double maximum) {
    return std::max(0, static_cast<int>(std::floor((maximum - minimum) * 1000 + 1e-6)));
}

double clampIpd(double ipd, double minimum, double maximum) {
    if (minimum == 0.0 && maximum == 0.0) return ipd;
    return std::clamp(ipd, minimum, std::max(minimum, maximum));
}

StatusTexts statusTexts(const std::optional<model::ConnectedDevice>& connected, const model::BootloaderStatus* status) {
    if (!connected) return {"", "Disconnected", "", ""};
    auto id = QString::fromStdString(connected->id);
    switch (connected->type) {
        case service::kMovidiusBootRom: return {"", "Glasses (Unflashed)", "0", id};
        case service::kGlassesInBootloader:
            return {QString::fromStdString(model::bootloaderStatusToString(status)), "Glasses", "0", id};
        case service::kRunningGlasses: return {"Connected", "Glasses", "0", id};
        case service::kRebootingGlasses: return {"Starting", "Glasses", "0", id};
        default: return {"", "Unknown", "0", id};
    }
}

QVariant WandListModel::data(const QModelIndex& index, int role) const {
    const auto* w = rowAt(index);
    if (!w) return {};
    if (role == WandRole) return wand_card::wandToVariant(*w);
    if (role == MappedIdRole) return QVariant::fromValue<qlonglong>(w->mappedId);
    return {};
}

QHash<int, QByteArray> WandListModel::roleNames() const { return {{WandRole, "wand"}, {MappedIdRole, "mappedId"}}; }

// Screen state -------------------------------------------------------------------

DeviceInfoScreenState::DeviceInfoScreenState(QObject* parent) : QObject(parent) {}

DeviceInfoScreenState::DeviceInfoScreenState(model::Config& config, const model::ConnectedDevice& device, QObject* parent)
    : QObject(parent), config_(&config), shown_(device) {
    subscribe();
}

DeviceInfoScreenState::~DeviceInfoScreenState() {
    if (!subscribed_) return;
    config_->unfollowWands(shown_.id, wandsListener_);
    config_->unfollowConnectedDevices(devicesListener_);
    config_->unfollowBootloaderStatus(statusListener_);
}

QVariant DeviceInfoScreenState::device() const {
    auto d = shown();
    return QVariantMap{{"type", QVariant::fromValue<qlonglong>(d.type)}, {"id", QString::fromStdString(d.id)}};
}

void DeviceInfoScreenState::setDevice(const QVariant& device) {
    if (subscribed_) return;  // the screen shows the device it was opened for
    auto map = device.toMap();
    shown_ = {map.value("type").toLongLong(), map.value("id").toString().toStdString()};
    Q_EMIT changed();
}

void DeviceInfoScreenState::componentComplete() {
    if (config_) return;
    config_ = model::QmlModel::of(this);
    if (config_) subscribe();
}

model::ConnectedDevice DeviceInfoScreenState::shown() const {
    // The list's entry: the device's kind may have changed since the screen opened.
    auto it = devices_.find(shown_.id);
    return it == devices_.end() ? shown_ : it->second;
}

StatusTexts DeviceInfoScreenState::texts() const {
    auto it = devices_.find(shown_.id);
    auto t = statusTexts(it == devices_.end() ? std::nullopt : std::optional(it->second), statuses_.find(shown_.id));
    if (!serviceConnected()) t.status = kServiceAwayStatus;
    return t;
}

void DeviceInfoScreenState::subscribe() {
    if (shown_.id.empty()) return;
    subscribed_ = true;
    devicesListener_ =
        config_->getAndFollowConnectedDevices([this](const std::vector<model::ConnectedDevice>& list, bool isDefault) {
            std::map<std::string, model::ConnectedDevice> map;
            for (const auto& d : list) map[d.id] = d;
            if (map.count(shown_.id)) {
                devices_ = std::move(map);
                Q_EMIT changed();
                return;
            }
            // The cached list at creation may predate the device; only a list
            // from the service without it means it went away. The screen goes
            // back to the home screen once, taking every screen above it along.
            if (isDefault || left_) return;
            left_ = true;
            devices_.clear();
            Q_EMIT changed();
            Q_EMIT returnHome();
        });
    statusListener_ = config_->getAndFollowBootloaderStatus([this](const model::BootloaderStatusMap& s, bool) {
        statuses_ = s;
        Q_EMIT changed();
    });
    wandsListener_ = config_->getAndFollowWands(shown_.id, [this](const model::WandsUpdate& u, bool) {
        available_ = u.currentVersion;
        // The rows of the serial shown; a failed poll empties the list until one succeeds.
        if (u.deviceId == shown_.id) wands_.set(u.wands.value_or(std::vector<model::WandStatus>{}));
        Q_EMIT changed();
    });
    service_.follow(*config_, [this](bool reachedAgain) {
        // Back, the service may hold other values than the screen showed
        // (another client wrote them, or it started anew).
        if (reachedAgain) readStored();
        Q_EMIT changed();
    });
    readStored();
}

void DeviceInfoScreenState::readStored() {
    // The reads only show what the service holds; nothing is written back
    // until the user edits it, so a failed read cannot erase a stored name and
    // the default IPD is not stored as the glasses' own.
    config_->getMinIpd().then(this, [this](core::Result<std::optional<double>> r) {
        if (r && *r) minIpd_ = **r;
        Q_EMIT changed();
    });
    config_->getMaxIpd().then(this, [this](core::Result<std::optional<double>> r) {
        if (r && *r) maxIpd_ = **r;
        Q_EMIT changed();
    });
    config_->getIpd(shown_.id).then(this, [this](core::Result<std::optional<double>> r) {
        if (r && *r) ipd_.setStored(**r);
        Q_EMIT changed();
    });
    config_->getFriendlyName(shown_.id).then(this, [this](core::Result<std::string> r) {
        if (r) {
            name_.setStored(*r);
        }
        Q_EMIT changed();
    });
}

QVariant DeviceInfoScreenState::availableVersion() const { return wand_card::versionToVariant(available_); }

bool DeviceInfoScreenState::bootAvailable() const {
    const auto* s = statuses_.find(shown_.id);
    return connected() && shown().type == service::kGlassesInBootloader && s && s->status == 1;
}

QString DeviceInfoScreenState::friendlyNameText() const {
    return name_.shown().empty() ? QString("<Not Set>") : QString::fromStdString(name_.shown());
}

namespace {
// "The friendly name was not saved: the service is not reachable".
std::string notSaved(const char* what, const core::Result<void>& r) {
    return std::string("The ") + what + " was not saved: " + r.error().message();
}
}  // namespace

void DeviceInfoScreenState::adjustIpd(double metres) {
    if (!config_ || !canEdit() || (metres == ipd_.shown() && !std::isnan(metres))) return;
    ipd_.edit(
        metres, [this](double m) { return config_->setIpd(shown_.id, m); }, this,
        [this](const core::Result<void>& r) {
            if (!r) config_->tellUser(notSaved("pupillary distance", r));
            Q_EMIT changed();
        });
    Q_EMIT changed();
}

std::string cutToStoredName(const std::string& name) {
    if (name.size() <= kFriendlyNameBytes) return name;
    std::size_t end = kFriendlyNameBytes;
    // Not inside a character: back to the first byte of the one that does not fit.
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return name.substr(0, end);
}

void DeviceInfoScreenState::setFriendlyName(const QString& name) {
    auto text = cutToStoredName(name.toStdString());
    if (!config_ || !canEdit() || name_.shown() == text) return;
    name_.edit(
        text, [this](const std::string& n) { return config_->setFriendlyName(shown_.id, n); }, this,
        [this](const core::Result<void>& r) {
            if (!r) config_->tellUser(notSaved("friendly name", r));
            Q_EMIT changed();
        });
    Q_EMIT changed();
}

void DeviceInfoScreenState::boot() {
    if (!config_ || !canEdit()) return;
    // The screen closes after the request: the user hears of a failure on the
    // screen below.
    auto* config = config_;
    config_->bootBootloader(shown_.id).then([config](core::Result<void> r) {
        if (!r) config->tellUser("The glasses were not booted: " + r.error().message());
    });
}

QUrl registerScreen() {
    qmlRegisterType<DeviceInfoScreenState>("Velmora.DeviceInfo", 1, 0, "DeviceInfoScreenState");
    wand_card::registerCard();
    return QUrl(QStringLiteral("qrc:/velmora/device_info/DeviceInfoPage.qml"));
}

}  // namespace velmora::device_info
