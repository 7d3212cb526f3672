#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QUrl>
#include <QVariant>

#include "velmora/model/config.h"
#include "velmora/model/service_follower.h"

namespace velmora::pair_wand {

// The wizard's pages, in the order the page controller numbers them.
enum Page : int {
    kGettingStarted = 0,
    kLedPattern = 1,
    kAlreadyConnected = 2,
    kDisconnect = 3,
    kNoPower = 4,
    kPairingCode = 5,
    kConnected = 6,
    kOops = 7,
};

// What a button or an LED pattern does.
struct Action {
    enum Kind { None, GoTo, StartPairing, Close } kind = None;
    Page page = kGettingStarted;
};

// A page's header (title and picture), its text and its buttons; the pairing
// code page shows the code between the two parts of its text.
struct PageContent {
    const char* title;
    const char* picture;
    const char* text;
    const char* textAfterCode;
    const char* primary;
    Action primaryAction;
    const char* secondary;
    Action secondaryAction;
};

// One LED pattern to choose on the "LED Pattern" page.
struct LedMode {
    const char* caption;
    const char* picture;
    Action action;
};

const PageContent& pageContent(Page page);
const std::vector<LedMode>& ledModes();

// The pairing wizard of one pair of glasses: it follows their wand list (only
// to notice that they are gone), starts the pairing, shows the code the user
// enters on the wand and moves on with the service's pairing events. Closing it,
// whichever way, cancels the pairing of its glasses.
//
// In QML it is the type PairWandScreen, whose device is the route argument;
// it finds the model through its QML context once it is complete.
class PairWandScreen : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QVariant device READ device WRITE setDevice)
    Q_PROPERTY(int page READ page NOTIFY pageChanged)
    Q_PROPERTY(QString pairingCode READ pairingCode NOTIFY pairingCodeChanged)
    Q_PROPERTY(QVariantMap content READ content NOTIFY pageChanged)
    Q_PROPERTY(QVariantList ledModes READ ledModeList NOTIFY pageChanged)
    // The service can be reached; while it cannot, no pairing starts.
    Q_PROPERTY(bool serviceConnected READ serviceConnected NOTIFY pageChanged)

public:
    explicit PairWandScreen(QObject* parent = nullptr);
    PairWandScreen(model::Config& config, model::ConnectedDevice device, QObject* parent = nullptr);
    ~PairWandScreen() override;

    // The page in QML, its path in assets: registers the type; the shell names
    // the route's page with the URL this returns.
    static QUrl registerType();

    QVariant device() const;
    void setDevice(const QVariant& routeArgument);
    void classBegin() override {}
    void componentComplete() override;

    int page() const { return page_; }
    QString pairingCode() const { return QString::fromStdString(pairingCode_); }
    // The current page for the layout: title, picture, text, textAfterCode,
    // primary and secondary (empty when the page has none), and whether each
    // button can be used now (primaryEnabled, secondaryEnabled).
    QVariantMap content() const;
    // The LED patterns: caption, picture, enabled.
    QVariantList ledModeList() const;
    bool serviceConnected() const { return service_.connected(); }

    Q_INVOKABLE void primary();
    Q_INVOKABLE void secondary();
    Q_INVOKABLE void chooseLedMode(int index);

    void startPairing();
    void wandPairCallback(const model::WandPairEvent& event);
    void updateWands(const model::WandsUpdate& update);

    // "A B 1 2" for the code "AB12": the blanks make the code easy to follow.
    static std::string spacedCode(const std::string& code);

Q_SIGNALS:
    void pageChanged();
    void pairingCodeChanged();
    // The wizard asks to be closed (back to the screen that opened it).
    void closeRequested();
    // Its glasses are gone: every screen of them goes, back to the home screen.
    void homeRequested();

private:
    void begin();
    void run(const Action& action);
    void jumpTo(Page page);
    // An action that starts the pairing waits for the service.
    bool canRun(const Action& action) const { return action.kind != Action::StartPairing || serviceConnected(); }

    model::Config* config_ = nullptr;
    model::ConnectedDevice device_;
    Page page_ = kGettingStarted;
    std::map<std::string, std::optional<std::vector<model::WandStatus>>> wands_;
    std::string pairingCode_;
    model::ListenerId wandsListener_ = 0;
    model::ServiceFollower service_;
    bool leaving_ = false;
};

// The route argument as the device it names: a ConnectedDevice or a map with
// its "type" and "id".
model::ConnectedDevice deviceFromArgument(const QVariant& argument);

}  // namespace velmora::pair_wand
