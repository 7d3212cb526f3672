#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QUrl>

#include "velmora/model/config.h"
#include "velmora/model/edited_value.h"
#include "velmora/model/service_follower.h"
#include "velmora/settings/log_package.h"

namespace velmora::settings {

enum class FirmwarePopupOpts { Pick, Clear };

// The settings screen's state: the tray-icon, enhanced-logging and boot
// switches, the developer section and the log package. The boot flags and the
// override file are the model's, for this run only, and go to the service as a
// whole after every change.
//
// In QML it is the type SettingsScreen; it finds the model through its QML
// context once it is complete, and the log package's folders through the
// sources the shell registered with the type.
class SettingsScreen : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(bool showOnStartup READ showOnStartup NOTIFY changed)
    Q_PROPERTY(bool enhancedLogging READ enhancedLogging NOTIFY changed)
    Q_PROPERTY(bool forceBoot READ forceBoot NOTIFY changed)
    Q_PROPERTY(bool developerSection READ developerSection NOTIFY changed)
    Q_PROPERTY(bool autoBoot READ autoBoot NOTIFY changed)
    Q_PROPERTY(bool hasOverride READ hasOverride NOTIFY changed)
    Q_PROPERTY(QString overrideName READ overrideName NOTIFY changed)
    // The switches can be used: the service is reachable. The log package
    // needs only the files.
    Q_PROPERTY(bool serviceConnected READ serviceConnected NOTIFY changed)

public:
    static constexpr std::int64_t kTrayMask = 1;
    static constexpr std::int64_t kAutoBootOffMask = 1;
    static constexpr std::int64_t kOverrideMask = 2;
    static constexpr std::int64_t kForceBootMask = 8;

    using Sources = std::function<LogSources()>;

    explicit SettingsScreen(QObject* parent = nullptr);
    SettingsScreen(model::Config& config, Sources sources, QObject* parent = nullptr);
    ~SettingsScreen() override;

    // Registers the type; the shell names the route's page with the URL this
    // returns. The screens made in QML find the log package's files in sources.
    static QUrl registerType(Sources sources);

    void classBegin() override {}
    void componentComplete() override;

    bool showOnStartup() const { return (uiFlags_.shown() & kTrayMask) != 0; }
    bool enhancedLogging() const { return enhancedLogging_.shown() != 0; }
    bool forceBoot() const { return config_ && (config_->bootFlags & kForceBootMask) == kForceBootMask; }
    bool developerSection() const { return developerMode_ == std::optional<bool>(true); }
    bool autoBoot() const { return !config_ || (config_->bootFlags & kAutoBootOffMask) != kAutoBootOffMask; }
    bool hasOverride() const { return config_ && config_->bootOverrideFile.has_value(); }
    QString overrideName() const;
    bool serviceConnected() const { return service_.connected(); }

    Q_INVOKABLE void toggleSystrayOnStartup(bool on);
    Q_INVOKABLE void toggleEnhancedLogging(bool on);
    Q_INVOKABLE void toggleSpeedOverrideBootAnyway(bool on);
    Q_INVOKABLE void toggleAutoBoot(bool on);
    // The open-file dialog's pick (a local file URL or path).
    Q_INVOKABLE void pickOverride(const QUrl& file);
    Q_INVOKABLE void clearOverride();
    // Each change is written at once; one the service did not take goes back
    // to what it holds, and the user is told. None is taken while the
    // service is away.

    // The save dialog's suggestion, for the local time now.
    Q_INVOKABLE QString suggestedLogFileName() const;
    // Writes the log package at the path the save dialog confirmed; the empty
    // text when it was written, else what failed. Both are told to the user.
    Q_INVOKABLE QString saveLogs(const QString& path);

Q_SIGNALS:
    void changed();

private:
    // What a rebuild of the screen does: the developer section shows the mode
    // as the model knows it now, and a first call starts its read.
    void begin();
    void rebuild();
    // The boot configuration the model keeps for this run, as a whole.
    struct BootChoice {
        std::int64_t flags = 0;
        std::optional<std::string> file;
    };
    void changeBootConfig(BootChoice choice);
    void editSetting(model::EditedValue<std::int64_t>& value, std::int64_t next,
                     model::Config::Async<void> (model::Config::*write)(std::int64_t), const char* what);
    void tellNotSaved(const char* what, const core::Result<void>& r);
    void logLine(model::Loglevel level, std::string_view message) { config_->logLine(level, message); }

    model::Config* config_ = nullptr;
    Sources sources_;
    model::EditedValue<std::int64_t> uiFlags_{0};
    model::EditedValue<std::int64_t> enhancedLogging_{0};
    model::EditedValue<BootChoice> boot_;
    model::ServiceFollower service_;
    std::optional<bool> developerMode_;
    model::ListenerId flagsListener_ = 0;
    model::ListenerId enhancedLoggingListener_ = 0;
};

// A dialog's URL or plain path as a local path.
std::filesystem::path localPath(const QUrl& file);

}  // namespace velmora::settings
