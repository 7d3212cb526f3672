#pragma once

// Test equipment: the application in a real window of this test process, on a
// virtual X display that the process's window tests share, against the real
// service on simulated devices (a service of each test's own). A test process
// that crashes takes its service and display along.
//
//   WindowHarness h;
//   ASSERT_NO_FATAL_FAILURE(h.start());          // display, service, application
//   h.navigate("/deviceInfo", device);           // or click your way there
//   ASSERT_TRUE(h.waitForText("Glasses Info"));
//   ASSERT_TRUE(h.click("Status"));              // by object name or text
//   h.screenshot("device_info_status.png");      // beside the test program
//
// Every wait is for a condition with a bounded deadline; nothing sleeps.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QPointF>
#include <Qt>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "core/temp_dir.h"

class QGuiApplication;
class QQuickItem;
class QQuickWindow;

namespace velmora::model {
class Config;
}
namespace velmora::shell {
class Application;
}
namespace ostrivel::testing {
class SimulatedService;
}

namespace velmora::testing {

class VirtualDisplay;
class CrashGuard;

// Running glasses with two paired wands and one more that can be paired.
inline constexpr const char* kGlassesWithWands = "glasses:QV000001:wands=2:pairable";

class WindowHarness {
public:
    using Clock = std::chrono::steady_clock;
    // Long enough for a loaded machine under the sanitizers; a healthy step takes
    // well under a second.
    static constexpr std::chrono::milliseconds kTimeout{20'000};
    // How long a screenshot waits for the window's controls to come to rest.
    static constexpr std::chrono::milliseconds kRestTimeout{1'000};

    WindowHarness();
    ~WindowHarness();
    WindowHarness(const WindowHarness&) = delete;
    WindowHarness& operator=(const WindowHarness&) = delete;

    // Starts the display, the service on `devices` (a QUORVANE_USB_SIM
    // description) and the application, and waits for the service to be
    // reachable and the window's first frame. Fails the test (fatally) otherwise.
    void start(const std::string& devices = kGlassesWithWands);

    model::Config& config();
    QQuickWindow& window();
    ostrivel::testing::SimulatedService& service();
    // Ends the service (as a stop of its unit would); false when it was not running.
    bool stopService();
    // Kills the service as a crash would: it announces nothing on its way out
    // (no glasses leave the list); false when it was not running.
    bool killService();
    // Stops the service and starts it again on other devices; the application
    // reconnects by itself.
    void restartService(const std::string& devices);
    // Starts the service again after stopService or killService, with the settings it stored.
    void startService(const std::string& devices = kGlassesWithWands);
    // Closes the window as the user does and ends the application with its
    // library and their threads; false when the window stays open. Nothing of
    // the application may be used after it.
    bool closeApplication();
    // Starts the application anew (after closeApplication) on the same service
    // and display, as a user starting it again; fails the test (fatally) as
    // start() does.
    void startApplication();

    // A second client of the service: a process of its own over the client
    // library, run to its end with these operations (see other_client_main.cpp);
    // one line per operation. A failed operation fails the test.
    std::vector<std::string> otherClient(const std::vector<std::string>& operations);
    // What the other client reads of one setting: its value as text, or "missing".
    std::string storedSetting(const std::string& kind, const std::string& key);
    // The application's console log as written so far.
    std::string consoleLog() const;
    const std::filesystem::path& folder() const { return dir_.path(); }
    // The virtual display's server, which the test process's window tests share.
    int displayPid() const { return displayPid_; }
    int servicePid() const;

    // Runs the UI until done() holds; false when the deadline passes first.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = kTimeout);
    // Lets the UI handle what is queued now (a step that must not wait).
    void processEvents();

    // Waits until no page or popup is moving: page changes, dialogs, menus and
    // drawers have finished opening or closing. Clicks and screenshots wait for it.
    bool settle(std::chrono::milliseconds timeout = kTimeout);

    // Waits until the window has drawn a frame laid out after this call: an item
    // shown, moved or scrolled to before it is where the frame shows it.
    bool drawFrame(std::chrono::milliseconds timeout = kTimeout);

    // Opens route over the current page, as the screens do.
    void navigate(const QString& route, const QVariant& argument = {});

    // The visible item whose object name is `key`, else the visible item whose
    // text is exactly `key`; none when there is neither. Items of the pages
    // below the top one, of closed popups and outside the window are not visible.
    QQuickItem* find(const QString& key) const;
    // Waits until some visible item shows text (exactly, or containing it).
    bool waitForText(const QString& text, std::chrono::milliseconds timeout = kTimeout);
    bool waitForTextContaining(const QString& text, std::chrono::milliseconds timeout = kTimeout);
    // Waits until no visible item shows text.
    bool waitForNoText(const QString& text, std::chrono::milliseconds timeout = kTimeout);
    // Every text the window shows now, in item order (failure messages).
    QStringList visibleTexts() const;

    // Waits for the item and clicks its centre with the mouse where the window
    // shows it: once nothing moves (settle) and a frame has laid it out
    // (drawFrame); false when it never appears. A disabled control takes the
    // click and ignores it.
    bool click(const QString& key, std::chrono::milliseconds timeout = kTimeout);
    bool click(QQuickItem* item);
    // Presses the mouse at from (in item's coordinates), moves it to to in
    // steps as a hand does, and releases it there; it waits as a click does.
    bool drag(QQuickItem* item, QPointF from, QPointF to);
    // Turns the mouse wheel over the item's centre by notches (positive: down,
    // towards the end of what it shows), one notch at a time as a hand does;
    // false when the item is gone. What scrolls may still be moving after it.
    bool wheel(QQuickItem* item, int notches);
    // Types into the item that has the keyboard focus.
    void typeText(const QString& text);
    void pressKey(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    // The item that has the keyboard focus, if any.
    QQuickItem* focused() const;

    // Saves what the window shows once it has settled, drawn a frame laid out
    // after the call and two frames running look alike (at most kRestTimeout);
    // a relative file goes beside the test program (in the build tree). False
    // when it cannot be saved.
    bool screenshot(const std::filesystem::path& file);

private:
    core::testing::TempDir dir_;
    std::unique_ptr<ostrivel::testing::SimulatedService> service_;
    // A crashed test process takes its service along.
    std::unique_ptr<CrashGuard> serviceGuard_;
    int displayPid_ = -1;
    std::unique_ptr<shell::Application> application_;
};

}  // namespace velmora::testing
