#pragma once

#include <functional>
#include <map>
#include <string>

#include <QColor>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>

#include "velmora/model/config.h"

namespace velmora::shell {

// The application's version, shown by the home screen and in the start banner.
inline constexpr const char* kVersion = "1.0.0 - Ambrevo";

// The root of the UI as QML sees it ("app"): the theme, the named routes and the
// reaction to the service's show and hide requests.
class App : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString shortName READ shortName CONSTANT)
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(int showCount READ showCount NOTIFY showCountChanged)
    Q_PROPERTY(QColor primaryColor READ primaryColor CONSTANT)
    Q_PROPERTY(QColor darkGrey READ darkGrey CONSTANT)
    Q_PROPERTY(QColor lightGrey READ lightGrey CONSTANT)
    Q_PROPERTY(QColor offWhite READ offWhite CONSTANT)
    Q_PROPERTY(QColor white READ white CONSTANT)
    Q_PROPERTY(QString headerFontFamily READ headerFontFamily CONSTANT)

public:
    using Exit = std::function<void()>;

    static constexpr const char* kTitle = "Quorvane - Velmora";
    static constexpr const char* kShortName = "Velmora";
    // The screens' routes; a screen registers the QML page that shows it.
    static constexpr const char* kRoutes[] = {"/", "/deviceInfo", "/pairWand", "/settings", "/releaseNotes"};

    // exitProcess ends the process with code 0 at once (a hide request).
    App(model::Config& config, Exit exitProcess = {}, QObject* parent = nullptr);
    ~App() override;

    QString title() const { return kTitle; }
    QString shortName() const { return kShortName; }
    QString version() const { return kVersion; }
    int showCount() const { return showCount_; }
    QColor primaryColor() const;
    QColor darkGrey() const;
    QColor lightGrey() const;
    QColor offWhite() const;
    QColor white() const;
    // The drawer header's family, or the packaged fallback when it is not installed.
    QString headerFontFamily() const;

    // Sets the page of a route (a qrc URL); the screens call it at start-up.
    static void registerRoute(const std::string& name, QUrl page);
    // The page that shows a route; a route without a page shows an empty one.
    Q_INVOKABLE QUrl routeUrl(const QString& name) const;
    // Opens route name over the current page, with its argument.
    Q_INVOKABLE void pushRoute(const QString& name, const QVariant& argument = {});
    // Replaces the top-most page with a new home page.
    Q_INVOKABLE void replaceTopWithHome();
    // Back to the home screen at the bottom, closing every page above it (their
    // glasses went away: no page about them may stay behind and go on polling).
    Q_INVOKABLE void returnHome();
    // Closes the top page, as its back arrow does; the home page stays.
    Q_INVOKABLE void leavePage();

    // Runs at the first frame and after every shown request.
    void build();

Q_SIGNALS:
    void showCountChanged();
    void navigationRequested(const QUrl& page, const QVariant& argument, bool replaceTop);
    void homeRequested();
    void leaveRequested();
    // A short message for the user, which the window shows over every page.
    void notice(const QString& text);

private:
    void onShowHide(bool shown, bool synthetic);

    model::Config& config_;
    Exit exit_;
    int showCount_ = 0;
    model::ListenerId noticeListener_ = 0;
};

}  // namespace velmora::shell
