/*
 * Runs the wizard as a small state machine: page_ picks a row of kPages, and the actions in that
 * row go through run(), which changes the page, starts a pairing or asks to be closed. Both ways
 * of creating the wizard lead to begin(), which needs config_ and device_ and subscribes to the
 * wands and the service state. Pairing events and wand updates then come back through callbacks. A
 * page change emits pageChanged, which makes QML read the content and the LED list again.
 */
#include "velmora/pair_wand/pair_wand_screen.h"

#include <QPointer>
#include <QtQml>

#include "velmora/model/qml_model.h"

namespace velmora::pair_wand {
namespace {

constexpr Action go(Page p) { return {Action::GoTo, p}; }
constexpr Action kStart{Action::StartPairing};
constexpr Action kClose{Action::Close};

// The service's pairing states the wizard tells apart.
// The library's last call when the pairing ended without the service's answer.
constexpr std::int64_t kEndedWithoutAnswer = 0;
constexpr std::int64_t kStillWaiting = 3;
constexpr std::int64_t kPaired = 5;

// Indexed by Page, so the rows must keep the enum's order. An empty label with an empty action
// means that the page lacks that button; the LED page has neither, as its choices come from
// ledModes().
const PageContent kPages[] = {
    {"Getting Started", "wand_highlight_sys.png",
     "To begin, switch on your wand by pressing the SYS button. The status LED should turn solid blue.", "",
     "Ok, it's solid blue", kStart, "It's not solid blue", go(kLedPattern)},
    {"LED Pattern", "wand_highlight_status.png", "Look at the status LED, and select the pattern you're seeing:", "",
     "", {}, "", {}},
    {"Already connected", "wand_highlight_sys.png",
     "Your wand is already connected to glasses. To re-pair your wand, you'll have to turn it off first:\n\n"
     " \u2022 Hold down SYS\n \u2022 Wait until the status LED turns solid red\n \u2022 Release SYS\n",
     "", "Ok, I've done that", go(kDisconnect), "Cancel pairing", kClose},
    {"Disconnect", "wand_highlight_sysxb.png",
     "Your wand is already paired with glasses, but is not connected. To re-pair your wand:\n\n"
     " \u2022 Ensure that your wand is off\n \u2022 Hold down X and B\n \u2022 Hold down SYS\n"
     " \u2022 Wait until the status LED turns red\n \u2022 Release X and B\n \u2022 Release SYS\n",
     "", "Ok, I've done that", go(kGettingStarted), "Cancel pairing", kClose},
    {"No power", "wand_highlight_sys.png",
     "Your wand is off. Press the SYS key to turn it on. If the status LED does not light up, check the batteries "
     "and try again.",
     "", "Ok, I've done that", go(kGettingStarted), "Cancel pairing", kClose},
    {"Pairing code", "wand_highlight_12.png",
     "You need to enter a pairing code to connect your wand.\n\nPush the following buttons in order:",
     "Pairing may take a few seconds. If nothing happens after you enter the code, press the 'It didn't work' "
     "button below.",
     "It didn't work", go(kLedPattern), "", {}},
    {"Connected", "wand_highlight_none.png", "Your wand is now connected to your glasses. Go slay dragons!", "",
     "Done", kClose, "", {}},
    {"Oops!", "wand_highlight_error.png", "Something went wrong during pairing.\n\nPlease try again.", "", "Ok",
     kClose, "", {}},
};

QString asset(const char* name) { return QStringLiteral("assets/images/") + QString::fromUtf8(name); }

}  // namespace

const PageContent& pageContent(Page page) { return kPages[page]; }

// The position is the index chooseLedMode() takes: 3 is solid blue, the one entry that starts a
// pairing.
const std::vector<LedMode>& ledModes() {
    static const std::vector<LedMode> modes = {
        {"Off", "status_standby.png", go(kNoPower)},
        {"Flashing blue", "status_connected_blue.png", go(kAlreadyConnected)},
        {"Flashing red\nTurns off after 30s", "status_connecting.png", go(kDisconnect)},
        {"Solid blue\nTurns off after 30s", "status_requestcode_blue.png", kStart},
    };
    return modes;
}

// Anything that is not a ConnectedDevice is read as a map; a missing key gives type 0 or an empty
// id rather than an error.
model::ConnectedDevice deviceFromArgument(const QVariant& argument) {
    if (argument.canConvert<model::ConnectedDevice>()) return argument.value<model::ConnectedDevice>();
    const auto map = argument.toMap();
    return {map.value(QStringLiteral("type")).toLongLong(), map.value(QStringLiteral("id")).toString().toStdString()};
}

// Has to run before the engine loads the page, which can only create a PairWandScreen once the
// type is registered.
QUrl PairWandScreen::registerType() {
    qmlRegisterType<PairWandScreen>("Velmora.PairWand", 1, 0, "PairWandScreen");
    return QUrl(QStringLiteral("qrc:/velmora/pair_wand/PairWandPage.qml"));
}

PairWandScreen::PairWandScreen(QObject* parent) : QObject(parent) {}

PairWandScreen::PairWandScreen(model::Config& config, model::ConnectedDevice device, QObject* parent)
    : QObject(parent), config_(&config), device_(std::move(device)) {
    begin();
}

PairWandScreen::~PairWandScreen() {
    // Still null when QML never completed the object or no model was found; then nothing was
    // subscribed and there is nothing to undo.
    if (!config_) return;
    config_->unfollowWands(device_.id, wandsListener_);
    // Whatever way the wizard closes, the pairing of its glasses ends with it.
    (void)config_->cancelPairWand(device_.id);
}

QVariant PairWandScreen::device() const { return QVariant::fromValue(device_); }
// Only stores the device. begin() subscribes with the id it finds, so the device has to be set
// before componentComplete() and must not change afterwards: the destructor unsubscribes and
// cancels by the same id.
void PairWandScreen::setDevice(const QVariant& routeArgument) { device_ = deviceFromArgument(routeArgument); }

// QML calls this after it has set the initial properties, so the device is known here, as it is
// not yet in the constructor.
void PairWandScreen::componentComplete() {
    config_ = model::QmlModel::of(this);
    if (!config_) {
        qWarning("PairWandScreen: no model in its QML context");
        return;
    }
    begin();
}

void PairWandScreen::begin() {
    // The pointer turns null once the wizard is destroyed, so a late update finds nobody to call.
    QPointer<PairWandScreen> self(this);
    wandsListener_ = config_->getAndFollowWands(device_.id, [self](const model::WandsUpdate& update, bool) {
        if (self) self->updateWands(update);
    });
    // A bare this is enough, because service_ is a member and unsubscribes when it is destroyed.
    // The argument is ignored: going away and coming back both change which buttons can be used.
    service_.follow(*config_, [this](bool) { Q_EMIT pageChanged(); });
    // The page was laid out before the state of the connection was known.
    Q_EMIT pageChanged();
}

std::string PairWandScreen::spacedCode(const std::string& code) {
    std::string out;
    for (char c : code) {
        if (!out.empty()) out += ' ';
        out += c;
    }
    return out;
}

// A button the page lacks is still reported as enabled, since an empty action passes canRun(); the
// layout has to go by the empty label.
QVariantMap PairWandScreen::content() const {
    const auto& p = pageContent(page_);
    return {{QStringLiteral("title"), QString::fromUtf8(p.title)},
            {QStringLiteral("picture"), asset(p.picture)},
            {QStringLiteral("text"), QString::fromUtf8(p.text)},
            {QStringLiteral("textAfterCode"), QString::fromUtf8(p.textAfterCode)},
            {QStringLiteral("primary"), QString::fromUtf8(p.primary)},
            {QStringLiteral("secondary"), QString::fromUtf8(p.secondary)},
            {QStringLiteral("primaryEnabled"), canRun(p.primaryAction)},
            {QStringLiteral("secondaryEnabled"), canRun(p.secondaryAction)}};
}

QVariantList PairWandScreen::ledModeList() const {
    QVariantList list;
    for (const auto& m : ledModes())
        list.push_back(QVariantMap{{QStringLiteral("caption"), QString::fromUtf8(m.caption)},
                                   {QStringLiteral("picture"), asset(m.picture)},
                                   {QStringLiteral("enabled"), canRun(m.action)}});
    return list;
}

void PairWandScreen::primary() { run(pageContent(page_).primaryAction); }
void PairWandScreen::secondary() { run(pageContent(page_).secondaryAction); }

void PairWandScreen::chooseLedMode(int index) {
    // The range is tested while index is still signed; -1 cast to size_t would become a huge
    // position.
    if (page_ != kLedPattern || index < 0 || index >= static_cast<int>(ledModes().size())) return;
    run(ledModes()[static_cast<std::size_t>(index)].action);
}

void PairWandScreen::run(const Action& action) {
    // Checked here as well as in content(), so a press that arrives while the service is away does
    // nothing.
    if (!canRun(action)) return;
    switch (action.kind) {
    case Action::None: break;
    case Action::GoTo: jumpTo(action.page); break;
    case Action::StartPairing: startPairing(); break;
    case Action::Close: Q_EMIT closeRequested(); break;
    }
}

void PairWandScreen::jumpTo(Page page) {
    // Without a change there is no signal, so a second failure on the error page does not make QML
    // lay it out again.
    if (page_ == page) return;
    page_ = page;
    Q_EMIT pageChanged();
}

void PairWandScreen::startPairing() {
    if (!config_) return;
    // The binding keeps this callback after the wizard has gone; its events
    // then find no wizard.
    QPointer<PairWandScreen> self(this);
    auto result = config_->pairWand(device_.id, [self](const model::WandPairEvent& event, bool) {
        if (self) self->wandPairCallback(event);
    });
    // The page changes before the handler below is attached, because that handler shows a failed
    // start only while the code page is open.
    jumpTo(kPairingCode);
    result.then(this, [this](core::Result<model::WandPairEvent> r) {
        // A pairing already running keeps the code it showed first.
        const model::WandPairEvent event = r ? *r : model::WandPairEvent::nullFromDeviceId();
        // This has to come before the code is stored, or a second start would overwrite the code
        // the user is still entering.
        if (event.status == kStillWaiting) return;
        // An empty code is stored too, so a failed start also clears the code of an earlier
        // pairing.
        pairingCode_ = spacedCode(event.code);
        Q_EMIT pairingCodeChanged();
        // The binding's answer to a pairing that did not start (the service
        // not reachable, the glasses held by another client): there is no
        // code to enter and no event will follow.
        if (event.status == kEndedWithoutAnswer && page_ == kPairingCode) {
            config_->logLine(model::Loglevel::LogError, "Wand pairing did not start");
            jumpTo(kOops);
        }
    });
}

void PairWandScreen::wandPairCallback(const model::WandPairEvent& event) {
    switch (event.status) {
    case kPaired:
        // A wand that pairs after the user has gone back to the LED page does not pull them away
        // from it; the failures below do, from whichever page is open.
        if (page_ == kPairingCode) jumpTo(kConnected);
        break;
    case kStillWaiting: break;
    case kEndedWithoutAnswer:
        config_->logLine(model::Loglevel::LogError, "Wand pairing ended without an answer from the service");
        jumpTo(kOops);
        break;
    // Every status but 0, 3 and 5 ends here, such as 4; the number goes to the log because the
    // error page does not show it.
    default:
        config_->logLine(model::Loglevel::LogError, "Unhandled wand callback! : " + std::to_string(event.status));
        jumpTo(kOops);
        break;
    }
}

void PairWandScreen::updateWands(const model::WandsUpdate& update) {
    // leaving_ is false at the first such answer, which emits the signal and sets it, so later
    // ones stay silent. Other errors fall through and store the list the update carries, which may
    // be none.
    if (update.error == "DeviceNotFound") {
        // Once: the polls go on until the screens of these glasses are gone.
        if (!std::exchange(leaving_, true)) Q_EMIT homeRequested();
        return;
    }
    wands_[update.deviceId] = update.wands;
}

}  // namespace velmora::pair_wand
