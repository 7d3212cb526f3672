#pragma once

#include <optional>
#include <string>

#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QUrl>
#include <QVariant>

#include "velmora/model/config.h"
#include "velmora/model/edited_value.h"
#include "velmora/model/keyed_list_model.h"
#include "velmora/model/service_follower.h"

namespace velmora::device_info {

// "59 mm": metres to whole millimetres, halves away from zero.
QString ipdText(double metres);
// One slider division per millimetre between the limits.
int ipdDivisions(double minimum, double maximum);
// The IPD dialog's starting value: the IPD within the limits (limits not read
// yet, both 0.0: the IPD as it is).
double clampIpd(double ipd, double minimum, double maximum);

// The service keeps a text setting's first 261 bytes.
inline constexpr std::size_t kFriendlyNameBytes = 261;
// A name as the service stores it: cut to its bytes, between UTF-8 characters.
std::string cutToStoredName(const std::string& name);

// The texts of the "Status" tab.
struct StatusTexts {
    QString status, type, revision, serial;
};
StatusTexts statusTexts(const std::optional<model::ConnectedDevice>& connected, const model::BootloaderStatus* status);
// While the service is away the device's state is not known: the last texts,
// with the status saying why.
inline constexpr const char* kServiceAwayStatus = "Service disconnected";

// The wands of the shown glasses as rows keyed by mapped wand ID.
class WandListModel : public model::KeyedListModel<model::WandStatus, std::int64_t> {
    Q_OBJECT
public:
    enum Role { WandRole = Qt::UserRole + 1, MappedIdRole };
    using KeyedListModel::KeyedListModel;
    void set(const std::vector<model::WandStatus>& wands) { setRows(wands); }
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

protected:
    std::int64_t keyOf(const model::WandStatus& w) const override { return w.mappedId; }
};

// The logic of the device info screen: one device's wands, status and actions.
class DeviceInfoScreenState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    // The route argument: the device to show, {"type", "id"}; set once.
    Q_PROPERTY(QVariant device READ device WRITE setDevice NOTIFY changed)
    Q_PROPERTY(QString deviceId READ deviceId NOTIFY changed)
    Q_PROPERTY(bool connected READ connected NOTIFY changed)
    // The service can be reached: while it cannot, the page says so.
    Q_PROPERTY(bool serviceConnected READ serviceConnected NOTIFY changed)
    // The glasses' settings and actions can be used: the service is reachable
    // and lists the glasses.
    Q_PROPERTY(bool canEdit READ canEdit NOTIFY changed)
    Q_PROPERTY(int deviceType READ deviceType NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(QString typeText READ typeText NOTIFY changed)
    Q_PROPERTY(QString revisionText READ revisionText NOTIFY changed)
    Q_PROPERTY(QString serialText READ serialText NOTIFY changed)
    Q_PROPERTY(QAbstractListModel* wands READ wands CONSTANT)
    Q_PROPERTY(QVariant availableVersion READ availableVersion NOTIFY changed)
    Q_PROPERTY(bool bootAvailable READ bootAvailable NOTIFY changed)
    Q_PROPERTY(QString friendlyName READ friendlyName NOTIFY changed)
    Q_PROPERTY(QString friendlyNameText READ friendlyNameText NOTIFY changed)
    Q_PROPERTY(QString ipdText READ ipdValueText NOTIFY changed)
    Q_PROPERTY(double minIpd READ minIpd NOTIFY changed)
    Q_PROPERTY(double maxIpd READ maxIpd NOTIFY changed)
    Q_PROPERTY(int ipdDivisions READ ipdSliderDivisions NOTIFY changed)
    // The IPD dialog's value (the IPD within the limits) and its line.
    Q_PROPERTY(double dialogIpd READ dialogIpd NOTIFY changed)
    Q_PROPERTY(QString dialogIpdText READ dialogIpdText NOTIFY changed)

public:
    explicit DeviceInfoScreenState(QObject* parent = nullptr);
    DeviceInfoScreenState(model::Config& config, const model::ConnectedDevice& device, QObject* parent = nullptr);
    ~DeviceInfoScreenState() override;

    QVariant device() const;
    void setDevice(const QVariant& device);
    QString deviceId() const { return QString::fromStdString(shown_.id); }
    bool connected() const { return devices_.count(shown_.id) != 0; }
    bool serviceConnected() const { return service_.connected(); }
    bool canEdit() const { return serviceConnected() && connected(); }
    int deviceType() const { return static_cast<int>(shown().type); }
    QString statusText() const { return texts().status; }
    QString typeText() const { return texts().type; }
    QString revisionText() const { return texts().revision; }
    QString serialText() const { return texts().serial; }
    QAbstractListModel* wands() { return &wands_; }
    QVariant availableVersion() const;
    bool bootAvailable() const;
    QString friendlyName() const { return QString::fromStdString(name_.shown()); }
    QString friendlyNameText() const;
    QString ipdValueText() const { return ipdText(ipd_.shown()); }
    double minIpd() const { return minIpd_; }
    double maxIpd() const { return maxIpd_; }
    int ipdSliderDivisions() const { return ipdDivisions(minIpd_, maxIpd_); }
    double ipd() const { return ipd_.shown(); }
    double dialogIpd() const { return clampIpd(ipd_.shown(), minIpd_, maxIpd_); }
    QString dialogIpdText() const { return "IPD: " + ipdText(dialogIpd()); }

    // The user's edits, each written when it differs from what shows; one the
    // service did not take goes back to what it holds, and the user is told.
    // None is taken while the glasses' settings cannot be used.
    Q_INVOKABLE void adjustIpd(double metres);
    // The edited name, once the user is done with it.
    Q_INVOKABLE void setFriendlyName(const QString& name);
    // What the name field keeps of the text typed: what the service would store.
    Q_INVOKABLE QString storedName(const QString& name) const { return QString::fromStdString(cutToStoredName(name.toStdString())); }
    Q_INVOKABLE void boot();

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void changed();
    // The glasses went away: the user goes back to the home screen.
    void returnHome();

private:
    void subscribe();
    // What the screen shows of the service's settings, read anew.
    void readStored();
    model::ConnectedDevice shown() const;
    StatusTexts texts() const;

    model::Config* config_ = nullptr;
    model::ConnectedDevice shown_;
    bool subscribed_ = false;
    bool left_ = false;
    std::map<std::string, model::ConnectedDevice> devices_;
    model::BootloaderStatusMap statuses_;
    WandListModel wands_;
    std::optional<model::WandVersion> available_;
    double minIpd_ = 0.0, maxIpd_ = 0.0;
    model::EditedValue<double> ipd_{0.0};
    model::EditedValue<std::string> name_;
    model::ServiceFollower service_;
    model::ListenerId devicesListener_ = 0, statusListener_ = 0, wandsListener_ = 0;
};

// Registers the screen's QML types; returns its page.
QUrl registerScreen();

}  // namespace velmora::device_info
