#include "velmora/settings/settings_screen.h"

#include <QPointer>

namespace velmora::settings {

std::filesystem::path localPath(const QUrl& file) {
    QString path = file.isLocalFile() ? file.toLocalFile() : file.toString();
    return std::filesystem::path(path.toStdString());
}

SettingsScreen::SettingsScreen(model::Config& config, Sources sources, QObject* parent)
    : QObject(parent), config_(config), sources_(std::move(sources)) {
    // The subscriptions outlive nothing: a value for a closed screen is dropped.
    QPointer<SettingsScreen> self(this);
    flagsListener_ = config_.getAndFollowFlags([self](std::optional<std::int64_t> value, bool) {
        if (!self) return;
        self->uiFlags_ = value.value_or(0);
        self->rebuild();
    });
    enhancedLoggingListener_ = config_.getAndFollowEnhancedLogging([self](std::optional<std::int64_t> value, bool) {
        if (!self) return;
        self->enhancedLogging_ = value.value_or(0);
        self->rebuild();
    });
    rebuild();
}

SettingsScreen::~SettingsScreen() {
    config_.unfollowFlags(flagsListener_);
    config_.unfollowEnhancedLogging(enhancedLoggingListener_);
}

void SettingsScreen::rebuild() {
    config_.getDeveloperMode().then([this](std::optional<bool> mode) { developerMode_ = mode; });
    Q_EMIT changed();
}

QString SettingsScreen::overrideName() const {
    if (!config_.bootOverrideFile) return QStringLiteral("<Not Specified>");
    return QString::fromStdString(std::filesystem::path(*config_.bootOverrideFile).filename().string());
}

void SettingsScreen::toggleSystrayOnStartup(bool on) {
    uiFlags_ = on ? (uiFlags_ | kTrayMask) : (uiFlags_ & ~kTrayMask);
    (void)config_.setUiFlags(uiFlags_);
    rebuild();
}

void SettingsScreen::toggleEnhancedLogging(bool on) {
    enhancedLogging_ = on ? 1 : 0;
    (void)config_.setEnhancedLogging(enhancedLogging_);
    rebuild();
}

void SettingsScreen::toggleSpeedOverrideBootAnyway(bool on) {
    config_.bootFlags = on ? (config_.bootFlags | kForceBootMask) : (config_.bootFlags & ~kForceBootMask);
    sendBootConfig();
    rebuild();
}

void SettingsScreen::toggleAutoBoot(bool on) {
    config_.bootFlags = on ? (config_.bootFlags & ~kAutoBootOffMask) : (config_.bootFlags | kAutoBootOffMask);
    sendBootConfig();
    rebuild();
}

void SettingsScreen::pickOverride(const QUrl& file) {
    auto path = localPath(file);
    if (path.empty()) return;
    config_.bootOverrideFile = path.string();
    config_.bootFlags |= kOverrideMask;
    sendBootConfig();
    rebuild();
}

void SettingsScreen::clearOverride() {
    config_.bootOverrideFile.reset();
    config_.bootFlags &= ~kOverrideMask;
    sendBootConfig();
    rebuild();
}

void SettingsScreen::sendBootConfig() {
    (void)config_.setBootConfig(config_.bootFlags, config_.bootOverrideFile.value_or(std::string()));
}

QString SettingsScreen::suggestedLogFileName() const {
    return QString::fromStdString(settings::suggestedLogFileName(std::chrono::system_clock::now()));
}

bool SettingsScreen::saveLogs(const QUrl& file) {
    auto target = localPath(file);
    if (target.empty()) return false;
    return settings::saveLogs(target, sources_(),
                              [this](model::Loglevel level, std::string_view message) { logLine(level, message); });
}

}  // namespace velmora::settings
