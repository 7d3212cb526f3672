#include "velmora/settings/settings_screen.h"

#include <QPointer>
#include <QtQml>

#include "velmora/model/qml_model.h"

namespace velmora::settings {

std::filesystem::path localPath(const QUrl& file) {
    QString path = file.isLocalFile() ? file.toLocalFile() : file.toString();
    return std::filesystem::path(path.toStdString());
}

std::filesystem::path chosenFile(const QUrl& file, const QUrl& folder) {
    const std::string path = localPath(file).string();
    const std::string base = folder.isEmpty() ? std::string() : localPath(folder).string();
    // "folder" + "/" + "/typed/path": the typed path was absolute.
    if (!base.empty() && path.size() > base.size() + 2 && path.compare(0, base.size(), base) == 0 &&
        path.compare(base.size(), 2, "//") == 0)
        return path.substr(base.size() + 1);
    return path;
}

namespace {
SettingsScreen::Sources& registeredSources() {
    static SettingsScreen::Sources sources;
    return sources;
}
}  // namespace

QUrl SettingsScreen::registerType(Sources sources) {
    registeredSources() = std::move(sources);
    qmlRegisterType<SettingsScreen>("Velmora.Settings", 1, 0, "SettingsScreen");
    return QUrl(QStringLiteral("qrc:/velmora/settings/SettingsPage.qml"));
}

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
        self->uiFlags_ = value.value_or(0);
        self->rebuild();
    });
    enhancedLoggingListener_ = config_->getAndFollowEnhancedLogging([self](std::optional<std::int64_t> value, bool) {
        if (!self) return;
        self->enhancedLogging_ = value.value_or(0);
        self->rebuild();
    });
    rebuild();
}

SettingsScreen::~SettingsScreen() {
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

void SettingsScreen::toggleSystrayOnStartup(bool on) {
    if (!config_) return;
    uiFlags_ = on ? (uiFlags_ | kTrayMask) : (uiFlags_ & ~kTrayMask);
    (void)config_->setUiFlags(uiFlags_);
    rebuild();
}

void SettingsScreen::toggleEnhancedLogging(bool on) {
    if (!config_) return;
    enhancedLogging_ = on ? 1 : 0;
    (void)config_->setEnhancedLogging(enhancedLogging_);
    rebuild();
}

void SettingsScreen::toggleSpeedOverrideBootAnyway(bool on) {
    if (!config_) return;
    config_->bootFlags = on ? (config_->bootFlags | kForceBootMask) : (config_->bootFlags & ~kForceBootMask);
    sendBootConfig();
    rebuild();
}

void SettingsScreen::toggleAutoBoot(bool on) {
    if (!config_) return;
    config_->bootFlags = on ? (config_->bootFlags & ~kAutoBootOffMask) : (config_->bootFlags | kAutoBootOffMask);
    sendBootConfig();
    rebuild();
}

void SettingsScreen::pickOverride(const QUrl& file) {
    if (!config_) return;
    auto path = localPath(file);
    if (path.empty()) return;
    config_->bootOverrideFile = path.string();
    config_->bootFlags |= kOverrideMask;
    sendBootConfig();
    rebuild();
}

void SettingsScreen::clearOverride() {
    if (!config_) return;
    config_->bootOverrideFile.reset();
    config_->bootFlags &= ~kOverrideMask;
    sendBootConfig();
    rebuild();
}

void SettingsScreen::sendBootConfig() {
    (void)config_->setBootConfig(config_->bootFlags, config_->bootOverrideFile.value_or(std::string()));
}

QString SettingsScreen::suggestedLogFileName() const {
    return QString::fromStdString(settings::suggestedLogFileName(std::chrono::system_clock::now()));
}

QString SettingsScreen::saveLogs(const QUrl& file, const QUrl& folder) {
    auto target = chosenFile(file, folder);
    if (!config_ || !sources_) return QStringLiteral("The log package cannot be saved now");
    if (target.empty()) return QStringLiteral("No file was chosen");
    auto failure = settings::saveLogs(
        target, sources_(), [this](model::Loglevel level, std::string_view message) { logLine(level, message); });
    return failure ? QString::fromStdString(*failure) : QString();
}

}  // namespace velmora::settings
