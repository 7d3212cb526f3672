/*
 * Carries the settings page's switches to the service and keeps the page showing what the service
 * holds. Values arrive through the listeners set in begin(), are stored in an EditedValue and
 * appear once rebuild() emits changed. A toggle goes the other way: it starts from the shown
 * value, edit() writes the new one through the model, and the answer causes another rebuild. Both
 * ways of making a screen end in begin(), which needs config_ set. The boot switches are read from
 * the model's copy, which changeBootConfig() has to keep in step with boot_.
 */
#include "velmora/settings/settings_screen.h"

#include <QPointer>
#include <QtQml>

#include "velmora/model/qml_model.h"
#include "velmora/settings/save_file_chooser.h"

namespace velmora::settings {

std::filesystem::path localPath(const QUrl& file) {
    QString path = file.isLocalFile() ? file.toLocalFile() : file.toString();
    return std::filesystem::path(path.toStdString());
}

namespace {
SettingsScreen::Sources& registeredSources() {
    static SettingsScreen::Sources sources;
    return sources;
}
}  // namespace

QUrl SettingsScreen::registerType(Sources sources) {
    // This has to come before QML makes a screen, because the constructor copies the registered
    // sources at that moment.
    registeredSources() = std::move(sources);
    qmlRegisterType<SettingsScreen>("Velmora.Settings", 1, 0, "SettingsScreen");
    qmlRegisterType<SaveFileChooser>("Velmora.Settings", 1, 0, "SaveFileChooser");
    return QUrl(QStringLiteral("qrc:/velmora/settings/SettingsPage.qml"));
}

// config_ stays null until componentComplete(), so the methods QML can call check it first.
SettingsScreen::SettingsScreen(QObject* parent) : QObject(parent), sources_(registeredSources()) {}

SettingsScreen::SettingsScreen(model::Config& config, Sources sources, QObject* parent)
    : QObject(parent), config_(&config), sources_(std::move(sources)) {
    begin();
}

void SettingsScreen::componentComplete() {
    config_ = model::QmlModel::of(this);
    if (!config_) {
        qWarning("SettingsScreen: no model in its QML context");
        return;
    }
    begin();
}

void SettingsScreen::begin() {
    // A value for a closed screen is dropped.
    QPointer<SettingsScreen> self(this);
    flagsListener_ = config_->getAndFollowFlags([self](std::optional<std::int64_t> value, bool) {
        if (!self) return;
        self->uiFlags_.setStored(value.value_or(0));
        self->rebuild();
    });
    enhancedLoggingListener_ = config_->getAndFollowEnhancedLogging([self](std::optional<std::int64_t> value, bool) {
        if (!self) return;
        self->enhancedLogging_.setStored(value.value_or(0));
        self->rebuild();
    });
    // What the service holds of this run's boot configuration is what the model
    // keeps: it sends it again to a service started anew.
    boot_.setStored({config_->bootFlags, config_->bootOverrideFile});
    service_.follow(*config_, [this](bool) { rebuild(); });
    rebuild();
}

SettingsScreen::~SettingsScreen() {
    // Without a model begin() did not run, so there are no listeners to remove.
    if (!config_) return;
    config_->unfollowFlags(flagsListener_);
    config_->unfollowEnhancedLogging(enhancedLoggingListener_);
}

void SettingsScreen::rebuild() {
    config_->getDeveloperMode().then([this](std::optional<bool> mode) { developerMode_ = mode; });
    Q_EMIT changed();
}

QString SettingsScreen::overrideName() const {
    if (!config_ || !config_->bootOverrideFile) return QStringLiteral("<Not Specified>");
    return QString::fromStdString(std::filesystem::path(*config_->bootOverrideFile).filename().string());
}

void SettingsScreen::tellNotSaved(const char* what, const core::Result<void>& r) {
    config_->tellUser(std::string("The ") + what + " was not saved: " + r.error().message());
}

// rebuild() runs twice: at once, so that the new value shows while its write is out, and again
// after the answer, when a refused value has gone back to the stored one.
void SettingsScreen::editSetting(model::EditedValue<std::int64_t>& value, std::int64_t next,
                                 model::Config::Async<void> (model::Config::*write)(std::int64_t), const char* what) {
    value.edit(
        next, [this, write](std::int64_t v) { return (config_->*write)(v); }, this,
        [this, what](const core::Result<void>& r) {
            if (!r) tellNotSaved(what, r);
            rebuild();
        });
    rebuild();
}

void SettingsScreen::toggleSystrayOnStartup(bool on) {
    if (!config_ || !serviceConnected()) return;
    const auto flags = uiFlags_.shown();
    // The write carries the whole number, so the other bits must be kept: 6 becomes 7 when
    // switched on, and 7 becomes 6 when switched off.
    editSetting(uiFlags_, on ? (flags | kTrayMask) : (flags & ~kTrayMask), &model::Config::setUiFlags,
                "tray icon setting");
}

void SettingsScreen::toggleEnhancedLogging(bool on) {
    if (!config_ || !serviceConnected()) return;
    editSetting(enhancedLogging_, on ? 1 : 0, &model::Config::setEnhancedLogging, "enhanced logging setting");
}

void SettingsScreen::toggleSpeedOverrideBootAnyway(bool on) {
    if (!config_) return;
    auto choice = boot_.shown();
    choice.flags = on ? (choice.flags | kForceBootMask) : (choice.flags & ~kForceBootMask);
    changeBootConfig(std::move(choice));
}

void SettingsScreen::toggleAutoBoot(bool on) {
    if (!config_) return;
    auto choice = boot_.shown();
    // The bit means that auto boot is off, so switching on clears it: 11 becomes 10, and switching
    // off makes 10 into 11.
    choice.flags = on ? (choice.flags & ~kAutoBootOffMask) : (choice.flags | kAutoBootOffMask);
    changeBootConfig(std::move(choice));
}

void SettingsScreen::pickOverride(const QUrl& file) {
    if (!config_) return;
    auto path = localPath(file);
    if (path.empty()) return;
    // The flag and the path change together: with flags 8 a pick sends 10 and the path, and
    // clearOverride() sends 8 and an empty path.
    changeBootConfig({boot_.shown().flags | kOverrideMask, path.string()});
}

void SettingsScreen::clearOverride() {
    if (!config_) return;
    changeBootConfig({boot_.shown().flags & ~kOverrideMask, std::nullopt});
}

void SettingsScreen::changeBootConfig(BootChoice choice) {
    if (!serviceConnected()) return;
    // The model holds what shows, so that the switches and a reconnection
    // agree; once the service has answered, what it holds.
    const auto hold = [this] {
        config_->bootFlags = boot_.shown().flags;
        config_->bootOverrideFile = boot_.shown().file;
    };
    boot_.edit(
        std::move(choice),
        [this](const BootChoice& c) { return config_->setBootConfig(c.flags, c.file.value_or(std::string())); }, this,
        [this, hold](const core::Result<void>& r) {
            // The getters for the boot switches read config_, so the model must be brought up to
            // date before rebuild() tells the page to read them. After a refusal this puts the
            // earlier flags and file back.
            hold();
            if (!r) tellNotSaved("boot setting", r);
            rebuild();
        });
    // The same copy is made without waiting for the answer, so the page shows the choice while its
    // write is out.
    hold();
    rebuild();
}

QString SettingsScreen::suggestedLogFileName() const {
    return QString::fromStdString(settings::suggestedLogFileName(std::chrono::system_clock::now()));
}

QString SettingsScreen::saveLogs(const QString& path) {
    const std::filesystem::path target = path.toStdString();
    // Progress lines go through config_, and calling an empty sources_ would throw, so both are
    // needed before anything is written.
    if (!config_ || !sources_) return QStringLiteral("The log package cannot be saved now");
    if (target.empty()) return QStringLiteral("No file was chosen");
    auto failure = settings::saveLogs(
        target, sources_(), [this](model::Loglevel level, std::string_view message) { logLine(level, message); });
    return failure ? QString::fromStdString(*failure) : QString();
}

}  // namespace velmora::settings
