#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVariant>

#include "velmora/model/config.h"
#include "velmora/model/edited_value.h"
#include "velmora/model/service_follower.h"

namespace velmora::wand_card {

// The bit of WandStatus::statusFlags that says the wand's calibration is valid.
inline constexpr std::int64_t kStatusFlagCalibrated = 1;
// Accessibility flags of a wand.
inline constexpr std::int64_t kSwapMask = 1;
inline constexpr std::int64_t kInvertMask = 2;

// The menu's entries, in their order.
enum class WandExtraActionPopupOpts { ShowDetails, Accessibility, LoadAltFirmware };

// "1.2.3", with " ENG" for an engineering build (bit 0x80 of major).
QString formatVersion(std::int64_t major, std::int64_t minor, std::int64_t patch);
// None, or all three numbers 0: the service carries no readable wand firmware.
bool isVersionAbsent(const std::optional<model::WandVersion>& available);
// Any number differs (not an order: newer firmware is out of date too).
bool isOutOfDate(const model::WandStatus& wand, const std::optional<model::WandVersion>& available);
QString wandSubtitle(const model::WandStatus& wand, const std::optional<model::WandVersion>& available);
// The detail dialog's value lines, section by section: Firmware, Hardware,
// Identifier, Serial.
QStringList wandDetailLines(const model::WandStatus& wand);
// The firmware dialog's first line: current, arrow, target.
QString flashTargetLine(const model::WandStatus& wand, const std::optional<model::WandVersion>& available,
                        const QString& firmwarePath);
// What the user is told when an update has come back from the service: that
// it was done, or that it was not and why.
std::string flashOutcome(const core::Result<std::int64_t>& result, const std::string& firmwarePath);

model::WandStatus wandFromVariant(const QVariant& v);
QVariantMap wandToVariant(const model::WandStatus& w);
std::optional<model::WandVersion> versionFromVariant(const QVariant& v);
QVariant versionToVariant(const std::optional<model::WandVersion>& v);

// The logic of one wand's card: its firmware state against the service's,
// its preferences, details and firmware update.
class AccessoryCardState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QString deviceId READ deviceId WRITE setDeviceId NOTIFY changed)
    Q_PROPERTY(QVariant wand READ wand WRITE setWand NOTIFY changed)
    Q_PROPERTY(QVariant availableVersion READ availableVersion WRITE setAvailableVersion NOTIFY changed)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
    Q_PROPERTY(bool outOfDate READ outOfDate NOTIFY changed)
    Q_PROPERTY(bool developer READ developer NOTIFY changed)
    Q_PROPERTY(bool swapOneTwo READ swapOneTwo NOTIFY changed)
    Q_PROPERTY(bool invertY READ invertY NOTIFY changed)
    Q_PROPERTY(QStringList detailLines READ detailLines NOTIFY changed)
    Q_PROPERTY(bool flashing READ flashing NOTIFY changed)
    // The wand's preferences and firmware can be changed: the service is reachable.
    Q_PROPERTY(bool canEdit READ canEdit NOTIFY changed)

public:
    // How long the firmware dialog stays open after "Ok", whatever the update does.
    static constexpr int kFlashDialogMs = 4000;

    explicit AccessoryCardState(QObject* parent = nullptr);
    AccessoryCardState(model::Config& config, const std::string& deviceId, const model::WandStatus& wand,
                       std::optional<model::WandVersion> available, QObject* parent = nullptr);
    ~AccessoryCardState() override;

    QString deviceId() const { return QString::fromStdString(deviceId_); }
    void setDeviceId(const QString& id);
    QVariant wand() const { return wandToVariant(wand_); }
    void setWand(const QVariant& wand);
    QVariant availableVersion() const { return versionToVariant(available_); }
    void setAvailableVersion(const QVariant& version);

    QString subtitle() const { return wandSubtitle(wand_, available_); }
    bool outOfDate() const { return isOutOfDate(wand_, available_); }
    bool developer() const { return developer_; }
    bool swapOneTwo() const { return (flags_.shown() & kSwapMask) != 0; }
    bool invertY() const { return (flags_.shown() & kInvertMask) != 0; }
    std::int64_t accessFlags() const { return flags_.shown(); }
    QStringList detailLines() const { return wandDetailLines(wand_); }
    bool flashing() const { return flashing_; }
    bool canEdit() const { return service_.connected(); }

    // The menu's entries for the developer mode known now (read anew).
    Q_INVOKABLE QStringList menuEntries();
    Q_INVOKABLE QString flashTarget(const QString& firmwarePath) const {
        return flashTargetLine(wand_, available_, firmwarePath);
    }
    Q_INVOKABLE void toggleSwapOneTwo(bool on);
    Q_INVOKABLE void toggleInvertY(bool on);
    // "Ok" of the firmware dialog: the empty path is the service's own firmware.
    // When the service has answered, the user is told how it went.
    Q_INVOKABLE void flashFirmware(const QString& firmwarePath);
    // "Cancel": closes the dialog; an update already started goes on.
    Q_INVOKABLE void cancelFlashDialog();
    // The path of a file the open-file dialog picked.
    Q_INVOKABLE QString localPath(const QUrl& url) const { return url.toLocalFile(); }

    // Tests shorten the time the firmware dialog stays open.
    void setFlashDialogTime(std::chrono::milliseconds t) { flashTimer_.setInterval(t); }

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void changed();
    // The firmware dialog closes: "Cancel", or the time after "Ok" has passed.
    void closeFlashDialog();

private:
    void follow();
    void writeFlags(std::int64_t flags);

    model::Config* config_ = nullptr;
    std::string deviceId_;
    model::WandStatus wand_;
    std::optional<model::WandVersion> available_;
    // The wand's accessibility flags; none stored counts as 0.
    model::EditedValue<std::int64_t> flags_{0};
    model::ServiceFollower service_;
    bool developer_ = false;
    bool flashing_ = false;
    QTimer flashTimer_;
    std::optional<model::ListenerId> flagsListener_;
};

// Registers the card's QML type; returns the card's component.
QUrl registerCard();

}  // namespace velmora::wand_card
