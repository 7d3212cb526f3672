#include "velmora/testing/window_harness.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include "ostrivel/service_test.h"
#include "velmora/host/exports.h"
#include "velmora/model/config.h"
#include "velmora/shell/app.h"
#include "velmora/shell/application.h"
#include "velmora/testing/linux/crash_guard.h"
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

// One virtual display and one toolkit for the whole test process. Qt keeps
// per-thread animation state that a second QGuiApplication on the same thread
// finds dangling (a program that ran two window tests crashed in its second),
// and the toolkit's connection belongs to the display it was made on. The
// display ends with the process, also when it crashes (CrashGuard); the
// toolkit is never destroyed, as the state it leaves cannot be made again.
struct ProcessDisplay {
    core::testing::TempDir dir;
    VirtualDisplay server;
    std::unique_ptr<CrashGuard> guard;
    QGuiApplication* toolkit = nullptr;
};

ProcessDisplay* processDisplay() {
    static std::unique_ptr<ProcessDisplay> display;
    if (!display) {
        auto made = std::make_unique<ProcessDisplay>();
        auto name = made->server.start(made->dir.path(), WindowHarness::kTimeout);
        if (!name) {
            ADD_FAILURE() << "no virtual display: " << name.error().message();
            return nullptr;
        }
        made->guard = std::make_unique<CrashGuard>(made->server.pid());
        ::setenv("DISPLAY", name.value().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::unsetenv("WAYLAND_DISPLAY");
        made->toolkit = new QGuiApplication(argc, argv);
        display = std::move(made);
    }
    return display.get();
}

void clickCentre(QQuickWindow& window, QQuickItem* item) {
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

}  // namespace

WindowHarness::WindowHarness() = default;

WindowHarness::~WindowHarness() {
    // The application, then the service; the display and the toolkit stay for
    // the next test of the process.
    application_.reset();
    serviceGuard_.reset();
    service_.reset();
    ::unsetenv("QUORVANE_RUNTIME_DIR");
}

void WindowHarness::start(const std::string& devices) {
    auto* display = processDisplay();
    ASSERT_NE(display, nullptr);
    displayPid_ = display->server.pid();

    service_ = std::make_unique<ostrivel::testing::SimulatedService>(dir_.path() / "service");
    ASSERT_NO_FATAL_FAILURE(service_->start(devices));
    serviceGuard_ = std::make_unique<CrashGuard>(service_->child.pid());
    // The library finds the service's sockets where the service makes them.
    ::setenv("QUORVANE_RUNTIME_DIR", service_->runtime.c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir_.path() / "state-home").c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(startApplication());
}

void WindowHarness::startApplication() {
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
int WindowHarness::servicePid() const { return service_ ? service_->child.pid() : -1; }

bool WindowHarness::stopService() {
    if (!service_->child.signal(SIGTERM)) return false;
    return service_->child.waitExit(kTimeout).has_value();
}

bool WindowHarness::killService() {
    if (!service_->child.signal(SIGKILL)) return false;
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
    ASSERT_NO_FATAL_FAILURE(startService(devices));
}

void WindowHarness::startService(const std::string& devices) {
    serviceGuard_.reset();
    ASSERT_NO_FATAL_FAILURE(service_->start(devices));
    serviceGuard_ = std::make_unique<CrashGuard>(service_->child.pid());
}

std::vector<std::string> WindowHarness::otherClient(const std::vector<std::string>& operations) {
    const auto out = dir_.path() / "other_client.out";
    ::host::service::test::ServiceChild client;
    std::vector<std::string> lines;
    if (client.spawn(VELMORA_OTHER_CLIENT_EXE, operations, {{"QUORVANE_RUNTIME_DIR", service_->runtime.string()}}, out,
                     dir_.path() / "other_client.err") != 0) {
        ADD_FAILURE() << "the other client did not start";
        return lines;
    }
    const auto status = client.waitExit(kTimeout);
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (status != 0) {
        std::string all;
        for (const auto& l : lines) all += l + "\n";
        ADD_FAILURE() << "the other client failed: " << all;
    }
    return lines;
}

std::string WindowHarness::storedSetting(const std::string& kind, const std::string& key) {
    auto lines = otherClient({"get-" + kind, key});
    return lines.empty() ? std::string() : lines.front();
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
    // An item that has just become visible may not have its place yet: its
    // layout is polished in the next frame, which moves it there and may put
    // another match on top.
    if (!drawFrame(timeout) || !(item = find(key))) return false;
    clickCentre(window(), item);
    return true;
}

bool WindowHarness::drawFrame(std::chrono::milliseconds timeout) {
    // The render thread swaps a frame after the UI thread has gone on: the next
    // swap may be of a frame synchronised before this call, with the items
    // where they were. Layouts are polished just before each synchronisation,
    // so only a swap after one that began after this call shows them in place.
    // Both signals come from the render thread, in the order it works; the
    // flags are shared as an emission under way may outlast the disconnection.
    struct Frame {
        std::atomic<bool> synchronised{false};
        std::atomic<bool> swapped{false};
    };
    auto frame = std::make_shared<Frame>();
    auto syncing = QObject::connect(
        &window(), &QQuickWindow::beforeSynchronizing, &window(), [frame] { frame->synchronised = true; },
        Qt::DirectConnection);
    auto swapping = QObject::connect(
        &window(), &QQuickWindow::frameSwapped, &window(),
        [frame] {
            if (frame->synchronised) frame->swapped = true;
        },
        Qt::DirectConnection);
    window().update();
    const bool drawn = waitFor([&] { return frame->swapped.load(); }, timeout);
    QObject::disconnect(syncing);
    QObject::disconnect(swapping);
    return drawn;
}

bool WindowHarness::click(QQuickItem* item) {
    // Settling and drawing may take the item away (a list's row made anew).
    QPointer<QQuickItem> target(item);
    if (!target || !settle() || !drawFrame() || !target) return false;
    clickCentre(window(), target);
    return true;
}

bool WindowHarness::drag(QQuickItem* item, QPointF from, QPointF to) {
    QPointer<QQuickItem> target(item);
    if (!target || !settle() || !drawFrame() || !target) return false;
    auto& w = window();
    const QPoint start = target->mapToScene(from).toPoint();
    const QPoint end = target->mapToScene(to).toPoint();
    QTest::mousePress(&w, Qt::LeftButton, Qt::NoModifier, start);
    constexpr int kSteps = 10;
    for (int i = 1; i <= kSteps; ++i) {
        QTest::mouseMove(&w, start + (end - start) * i / kSteps);
        processEvents();
    }
    QTest::mouseRelease(&w, Qt::LeftButton, Qt::NoModifier, end);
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

void WindowHarness::pressKey(int key, Qt::KeyboardModifiers modifiers) {
    QTest::keyClick(&window(), static_cast<Qt::Key>(key), modifiers);
    processEvents();
}

QQuickItem* WindowHarness::focused() const { return application_->window()->activeFocusItem(); }

bool WindowHarness::wheel(QQuickItem* item, int notches) {
    QPointer<QQuickItem> target(item);
    if (!target || !settle() || !drawFrame() || !target) return false;
    auto& w = window();
    const QPointF at = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    const int step = notches > 0 ? -120 : 120;  // a notch away from the user scrolls up
    for (int i = 0; i < std::abs(notches); ++i) {
        QWheelEvent event(at, w.mapToGlobal(at), QPoint(), QPoint(0, step), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        // A wheel event carries its time as the display's do, on the clock of
        // the test's mouse events (a view reckons its speed from the times of
        // the events it takes); a hand turns a notch in some 50 ms.
        QTest::lastMouseTimestamp += 50;
        event.setTimestamp(static_cast<quint64>(QTest::lastMouseTimestamp));
        QCoreApplication::sendEvent(&w, &event);
        processEvents();
    }
    return true;
}

bool WindowHarness::screenshot(const std::filesystem::path& file) {
    // The grab shows the window as laid out, not the frame drawn before, and
    // once its controls have come to rest: a switch just turned on still
    // slides its knob over. A window that never rests (a busy indicator) is
    // saved as it is after a while.
    if (!settle() || !drawFrame()) return false;
    QImage shot = window().grabWindow();
    const auto giveUp = Clock::now() + kRestTimeout;
    while (Clock::now() < giveUp) {
        if (!drawFrame()) return false;
        QImage next = window().grabWindow();
        if (next == shot) break;
        shot = std::move(next);
    }
    auto path = file.is_relative() ? std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / file
                                   : file;
    return shot.save(QString::fromStdString(path.string()));
}

}  // namespace velmora::testing
