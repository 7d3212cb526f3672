#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QUrl>
#include <QVariant>

#include "velmora/model/config.h"
#include "velmora/model/keyed_list_model.h"
#include "velmora/model/service_follower.h"

namespace velmora::home {

// What a glasses card shows for its device, apart from its friendly name.
struct CardView {
    QString defaultTitle;
    QString image;  // an asset name under "assets/images/"
    // "" (none), "clock", "spinner", "usb", "error", "moon" or "eye".
    QString icon;
    bool iconOrange = false;  // else light grey
    QString text;
};

CardView glassesCardView(const model::ConnectedDevice& device, const model::BootloaderStatus* status,
                         const std::optional<model::HmdLockStatus>& lockHolder);

// The route argument that names a device, as the pages hand it on.
QVariantMap deviceArgument(const model::ConnectedDevice& device);
std::optional<model::ConnectedDevice> deviceFromArgument(const QVariant& argument);

// The connected devices as list rows keyed by device id.
class DeviceListModel : public model::KeyedListModel<model::ConnectedDevice, std::string> {
    Q_OBJECT
public:
    enum Role { IdRole = Qt::UserRole + 1, TypeRole, HasStatusRole, StatusRole, DeviceRole };

    using KeyedListModel::KeyedListModel;
    void set(const std::vector<model::ConnectedDevice>& devices, const model::BootloaderStatusMap& statuses);

    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

protected:
    std::string keyOf(const model::ConnectedDevice& d) const override { return d.id; }

private:
    model::BootloaderStatusMap statuses_;
};

// Taps of the About dialog's logo: five, each within 500 ms of the one before,
// toggle developer mode; a longer pause starts the count again.
class TapSeries {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kGap{500};
    static constexpr int kTaps = 5;

    // True on the tap that completes a series.
    bool tap(Clock::time_point now);

private:
    int count_ = 0;
    std::optional<Clock::time_point> last_;
};

// The logic of the home screen: the service state, the connected devices with
// their bootloader statuses, and the developer-mode switch.
class HomeScreenState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(bool serviceConnected READ serviceConnected NOTIFY changed)
    Q_PROPERTY(QAbstractListModel* devices READ devices CONSTANT)
    Q_PROPERTY(QVariantList licences READ licences CONSTANT)
    Q_PROPERTY(QString supportUrl READ supportUrl CONSTANT)

public:
    using Now = std::function<TapSeries::Clock::time_point()>;

    // As QML makes it: the model is the engine's, found once the page is complete.
    explicit HomeScreenState(QObject* parent = nullptr);
    // As the tests make it.
    HomeScreenState(model::Config& config, Now now, QObject* parent = nullptr);
    ~HomeScreenState() override;

    bool serviceConnected() const { return serviceState_ != 0; }
    QAbstractListModel* devices() { return &devices_; }
    QVariantList licences() const { return licences_; }
    QString supportUrl() const { return QString::fromLatin1(model::Config::kSupportUrl); }

    Q_INVOKABLE void onLogoTap();

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void changed();

private:
    void subscribe();

    model::Config* config_ = nullptr;
    Now now_;
    std::int64_t serviceState_ = 0;
    std::vector<model::ConnectedDevice> connected_;
    model::BootloaderStatusMap statuses_;
    DeviceListModel devices_;
    // Read once: the texts are constants of the program.
    QVariantList licences_;
    TapSeries taps_;
    model::ListenerId serviceListener_ = 0, devicesListener_ = 0, statusListener_ = 0;
};

// The logic of one glasses card: follows the HMD lock of its glasses while it
// exists and reads their friendly name whenever it is shown anew, and when the
// service is reached again (it may hold another name by then).
class GlassesCardState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    // The device the card was made for; set once, when the card is made.
    Q_PROPERTY(QString deviceId READ deviceId WRITE setDeviceId NOTIFY changed)
    Q_PROPERTY(int type READ type WRITE setType NOTIFY changed)
    Q_PROPERTY(QVariant bootloaderStatus READ bootloaderStatus WRITE setBootloaderStatus NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString image READ image NOTIFY changed)
    Q_PROPERTY(QString icon READ icon NOTIFY changed)
    Q_PROPERTY(bool iconOrange READ iconOrange NOTIFY changed)
    Q_PROPERTY(QString stateText READ stateText NOTIFY changed)

public:
    explicit GlassesCardState(QObject* parent = nullptr);
    GlassesCardState(model::Config& config, const model::ConnectedDevice& device, QObject* parent = nullptr);
    ~GlassesCardState() override;

    QString deviceId() const { return QString::fromStdString(device_.id); }
    void setDeviceId(const QString& id);
    int type() const { return static_cast<int>(device_.type); }
    void setType(int type);
    QVariant bootloaderStatus() const;
    // A map {"status", "errorCode"}, or none while there is no record.
    void setBootloaderStatus(const QVariant& status);

    QString title() const;
    QString image() const { return view().image; }
    QString icon() const { return view().icon; }
    bool iconOrange() const { return view().iconOrange; }
    QString stateText() const { return view().text; }

    // Reads the friendly name again (the card is shown anew).
    Q_INVOKABLE void refresh();

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void changed();

private:
    CardView view() const;
    void follow();

    model::Config* config_ = nullptr;
    model::ConnectedDevice device_;
    std::optional<model::BootloaderStatus> status_;
    std::map<std::string, std::optional<model::HmdLockStatus>> locks_;
    std::string friendlyName_;
    std::optional<model::ListenerId> lockListener_;
    model::ServiceFollower service_;
};

// Registers the screen's QML types; returns its page.
QUrl registerScreen();

}  // namespace velmora::home
