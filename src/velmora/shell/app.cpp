/*
 * Turns the service's show and hide requests, and navigation calls from QML, into signals, calls
 * on the config or the end of the process. The navigation methods change no page themselves: they
 * emit a signal, with a URL from a process-wide route table where a page is needed. A lookup sees
 * the table as it is at that moment, so a route must be registered before it is opened.
 */
#include "velmora/shell/app.h"

#include <cstdio>
#include <cstdlib>

#include <QFontDatabase>

#include "velmora/licences/licences.h"
#include "velmora/shell/palette.h"

namespace velmora::shell {
namespace {

// Built on first use, so registration works before any App exists; every App shares it.
std::map<std::string, QUrl>& routes() {
    static std::map<std::string, QUrl> table;
    return table;
}

// _Exit runs no destructors or atexit handlers and need not flush stdio, hence the explicit
// flushes.
void exitAtOnce() {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}

// fromRgba keeps the alpha byte, which QColor's QRgb constructor ignores.
QColor argb(std::uint32_t c) { return QColor::fromRgba(c); }

}  // namespace

App::App(model::Config& config, Exit exitProcess, QObject* parent)
    : QObject(parent), config_(config), exit_(exitProcess ? std::move(exitProcess) : Exit(exitAtOnce)) {
    config_.addShowHideListener([this](bool shown, bool synthetic, bool) { onShowHide(shown, synthetic); });
    noticeListener_ =
        config_.addNoticeListener([this](const std::string& text) { Q_EMIT notice(QString::fromStdString(text)); });
    build();
}

App::~App() { config_.removeNoticeListener(noticeListener_); }

QColor App::primaryColor() const { return argb(createMaterialColor(QVColors::orange).at(500)); }
QColor App::darkGrey() const { return argb(QVColors::darkGrey); }
QColor App::lightGrey() const { return argb(QVColors::lightGrey); }
QColor App::offWhite() const { return argb(QVColors::offWhite); }
QColor App::white() const { return argb(QVColors::white); }

QString App::headerFontFamily() const {
    static const QString wanted = QStringLiteral("Mukta");
    return QFontDatabase::hasFamily(wanted) ? wanted : QStringLiteral("DejaVu Sans");
}

void App::registerRoute(const std::string& name, QUrl page) { routes()[name] = std::move(page); }

// Uses find, not operator[], so asking for an unknown name adds no entry.
QUrl App::routeUrl(const QString& name) const {
    auto it = routes().find(name.toStdString());
    return it == routes().end() ? QUrl(QStringLiteral("qrc:/velmora/shell/EmptyPage.qml")) : it->second;
}

void App::pushRoute(const QString& name, const QVariant& argument) {
    Q_EMIT navigationRequested(routeUrl(name), argument, false);
}

void App::replaceTopWithHome() { Q_EMIT navigationRequested(routeUrl(QStringLiteral("/")), {}, true); }

void App::returnHome() { Q_EMIT homeRequested(); }

void App::leavePage() { Q_EMIT leaveRequested(); }

void App::build() { licences::initLicences(); }

void App::onShowHide(bool shown, bool synthetic) {
    if (!shown) {
        // An exit function passed in may return; the return below then keeps a hide from counting
        // as a show.
        exit_();
        return;
    }
    ++showCount_;
    Q_EMIT showCountChanged();
    build();
    (void)config_.bringToForeground();
    if (synthetic) (void)config_.requestShowUi();
}

}  // namespace velmora::shell
