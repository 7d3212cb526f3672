#include "velmora/testing/window_harness.h"

#include <csignal>
#include <cstdlib>
#include <fstream>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <gtest/gtest.h>

#include "ostrivel/service_test.h"
#include "velmora/host/exports.h"
#include "velmora/model/config.h"
#include "velmora/shell/app.h"
#include "velmora/shell/application.h"
#include "velmora/testing/linux/virtual_display.h"

namespace velmora::testing {
namespace {

int argc = 1;
char arg0[] = "velmora";
char* argv[] = {arg0, nullptr};

// Whether a person could see item: shown, not transparent, and inside the window
// and every clipping ancestor (a list's rows scrolled out of view are not).
bool isSeen(QQuickItem* item, const QQuickWindow& window) {
    if (!item->isVisible() || item->width() <= 0 || item->height() <= 0) return false;
    QRectF area = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    area &= QRectF(0, 0, window.width(), window.height());
    for (QQuickItem* i = item; i; i = i->parentItem()) {
        if (i->opacity() <= 0) return false;
        if (i != item && i->clip()) area &= i->mapRectToScene(QRectF(0, 0, i->width(), i->height()));
    }
    return !area.isEmpty();
}

template <typename F>
void forEachSeen(QQuickItem* item, const QQuickWindow& window, const F& f) {
    if (!item->isVisible()) return;
    if (isSeen(item, window)) f(item);
    for (QQuickItem* child : item->childItems()) forEachSeen(child, window, f);
}

QString textOf(QQuickItem* item) {
    QVariant text = item->property("text");
    return text.isValid() && text.canConvert<QString>() ? text.toString() : QString();
}

}  // namespace

WindowHarness::WindowHarness() = default;

WindowHarness::~WindowHarness() {
    // The application before the toolkit it lives in, then the service, then the display.
    application_.reset();
    toolkit_.reset();
    service_.reset();
    display_.reset();
    ::unsetenv("QUORVANE_RUNTIME_DIR");
}

void WindowHarness::start(const std::string& devices) {
    display_ = std::make_unique<VirtualDisplay>();
    auto display = display_->start(dir_.path(), kTimeout);
    ASSERT_TRUE(display.hasValue()) << "no virtual display: " << display.error().message();
    ::setenv("DISPLAY", display.value().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::unsetenv("WAYLAND_DISPLAY");

    service_ = std::make_unique<ostrivel::testing::SimulatedService>(dir_.path() / "service");
    ASSERT_NO_FATAL_FAILURE(service_->start(devices));
    // The library finds the service's sockets where the service makes them.
    ::setenv("QUORVANE_RUNTIME_DIR", service_->runtime.c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir_.path() / "state-home").c_str(), 1);

    toolkit_ = std::make_unique<QGuiApplication>(argc, argv);
    application_ = std::make_unique<shell::Application>(host::libraryExports());
    ASSERT_NE(application_->window(), nullptr);
    ASSERT_TRUE(waitFor([&] { return application_->window()->isExposed(); })) << "the window was never shown";
    // Typing goes to the window that has the keyboard; no window manager gives it.
    application_->window()->requestActivate();
    ASSERT_TRUE(waitFor([&] { return application_->window()->isActive(); })) << "the window never got the keyboard";
    ASSERT_TRUE(waitFor([&] { return config().serviceState() != 0; })) << "the application never reached the service";
}

model::Config& WindowHarness::config() { return application_->config(); }
QQuickWindow& WindowHarness::window() { return *application_->window(); }
ostrivel::testing::SimulatedService& WindowHarness::service() { return *service_; }

bool WindowHarness::stopService() {
    if (!service_->child.signal(SIGTERM)) return false;
    return service_->child.waitExit(kTimeout).has_value();
}

bool WindowHarness::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

void WindowHarness::processEvents() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

bool WindowHarness::settle(std::chrono::milliseconds timeout) {
    // Popups are found through their items (a popup of a list's row has no
    // owner object to be found by), page stacks as items.
    auto moving = [](QQuickItem* item, const auto& self) -> bool {
        QObject* owner = item->parent();
        if (owner && owner->inherits("QQuickPopup") &&
            owner->property("visible").toBool() != owner->property("opened").toBool())
            return true;
        if (item->inherits("QQuickStackView") && item->property("busy").toBool()) return true;
        for (QQuickItem* child : item->childItems())
            if (self(child, self)) return true;
        return false;
    };
    return waitFor([&] { return !moving(window().contentItem(), moving); }, timeout);
}

void WindowHarness::restartService(const std::string& devices) {
    ASSERT_TRUE(stopService());
    ASSERT_NO_FATAL_FAILURE(service_->start(devices));
}

bool WindowHarness::closeApplication() {
    window().close();
    const bool closed = waitFor([&] { return !window().isVisible(); });
    application_.reset();
    return closed;
}

std::string WindowHarness::consoleLog() const {
    std::ifstream in(dir_.path() / "state-home" / "Quorvane" / "vlm_console.log");
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

void WindowHarness::navigate(const QString& route, const QVariant& argument) {
    application_->app().pushRoute(route, argument);
}

QQuickItem* WindowHarness::find(const QString& key) const {
    QQuickItem* byName = nullptr;
    QQuickItem* byText = nullptr;
    auto& w = *application_->window();
    // The last match is the top-most one: popups and dialogs come after the pages.
    forEachSeen(w.contentItem(), w, [&](QQuickItem* item) {
        if (item->objectName() == key) byName = item;
        else if (textOf(item) == key) byText = item;
    });
    return byName ? byName : byText;
}

QStringList WindowHarness::visibleTexts() const {
    QStringList texts;
    auto& w = *application_->window();
    forEachSeen(w.contentItem(), w, [&](QQuickItem* item) {
        QString t = textOf(item);
        if (!t.isEmpty() && (texts.isEmpty() || texts.back() != t)) texts << t;
    });
    return texts;
}

bool WindowHarness::waitForText(const QString& text, std::chrono::milliseconds timeout) {
    return waitFor([&] { return visibleTexts().contains(text); }, timeout);
}

bool WindowHarness::waitForTextContaining(const QString& text, std::chrono::milliseconds timeout) {
    return waitFor(
        [&] {
            const auto texts = visibleTexts();
            return std::any_of(texts.begin(), texts.end(), [&](const QString& t) { return t.contains(text); });
        },
        timeout);
}

bool WindowHarness::waitForNoText(const QString& text, std::chrono::milliseconds timeout) {
    return waitFor([&] { return !visibleTexts().contains(text); }, timeout);
}

bool WindowHarness::click(const QString& key, std::chrono::milliseconds timeout) {
    QQuickItem* item = nullptr;
    if (!settle(timeout) || !waitFor([&] { return (item = find(key)) != nullptr; }, timeout)) return false;
    return click(item);
}

bool WindowHarness::click(QQuickItem* item) {
    auto& w = *application_->window();
    QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(&w, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    processEvents();
    return true;
}

void WindowHarness::typeText(const QString& text) {
    // One key press and release per character, as a person types.
    for (QChar c : text) {
        QTest::sendKeyEvent(QTest::Press, &window(), Qt::Key_unknown, QString(c), Qt::NoModifier);
        QTest::sendKeyEvent(QTest::Release, &window(), Qt::Key_unknown, QString(c), Qt::NoModifier);
        processEvents();
    }
}

void WindowHarness::pressKey(int key) {
    QTest::keyClick(&window(), static_cast<Qt::Key>(key));
    processEvents();
}

bool WindowHarness::screenshot(const std::filesystem::path& file) {
    if (!settle()) return false;
    auto path = file.is_relative() ? std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / file
                                   : file;
    return window().grabWindow().save(QString::fromStdString(path.string()));
}

}  // namespace velmora::testing
