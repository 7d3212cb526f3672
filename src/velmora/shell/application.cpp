#include "velmora/shell/application.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>

#include "velmora/host/library_channel.h"
#include "velmora/model/config.h"
#include "velmora/model/qml_model.h"
#include "velmora/service/ui_service_client.h"
#include "velmora/shell/app.h"
#include "velmora/shell/keyboard_navigation.h"
#include "velmora/shell/logging.h"
#include "velmora/shell/quit_on_signals.h"
#include "velmora/shell/screens.h"

namespace velmora::shell {

// Members in the order they are built; they go in the reverse one, the window
// and its screens first.
struct Application::Parts {
    explicit Parts(host::Exports exports) : channel(exports), client(channel), config(client, model::qtTimers()) {}

    host::LibraryChannel channel;
    service::UiServiceClient client;
    model::Config config;
    std::unique_ptr<model::QmlModel> qmlModel;
    std::unique_ptr<App> app;
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow* window = nullptr;
};

Application::Application(host::Exports exports) {
    QGuiApplication::setApplicationName(App::kShortName);
    // Once per process: the style cannot change after QML has loaded (tests make
    // several applications in one process).
    static const bool styled = [] {
        QQuickStyle::setStyle(QStringLiteral("Material"));
        return true;
    }();
    (void)styled;
    registerScreens();

    parts_ = std::make_unique<Parts>(exports);
    auto& p = *parts_;
    p.channel.start();
    prepareLogging(p.config);

    // Once on the terminal: standard output and error are not redirected into
    // files of their own here, so a line on each would show twice.
    std::string banner = std::string("---=== Velmora started [") + kVersion + "] ===---";
    std::fprintf(stdout, "%s\n", banner.c_str());
    std::fflush(stdout);
    p.config.log()->info(banner);

    // The library refuses every request until its connection stands, so the
    // show request goes once the service is first reached.
    p.config.addServiceStatusCallback([&config = p.config, sent = false](std::int64_t state, bool) mutable {
        if (state != 1 || sent) return;
        sent = true;
        (void)config.requestShowUi();
    });

    p.qmlModel = std::make_unique<model::QmlModel>(p.config);
    p.app = std::make_unique<App>(p.config);
    p.engine = std::make_unique<QQmlApplicationEngine>();
    p.engine->rootContext()->setContextProperty(QStringLiteral("app"), p.app.get());
    p.qmlModel->install(*p.engine);
    p.engine->load(QUrl(QStringLiteral("qrc:/velmora/shell/Main.qml")));
    p.window = p.engine->rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(p.engine->rootObjects().first());
    if (!p.window) {
        p.config.log()->error("The main window could not be created");
        return;
    }
    p.window->setTitle(App::kTitle);
    new KeyboardNavigation(*p.window, [app = p.app.get()] { app->leavePage(); });
    p.window->setVisible(true);
    p.channel.setRaiseWindow([window = p.window] {
        window->raise();
        window->requestActivate();
    });
}

Application::~Application() {
    // The screens' states listen through the config: every QML object goes
    // before it, those the views released and left for a later deletion too
    // (a list's removed rows), which would otherwise outlive the engine.
    parts_->engine.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QQuickWindow* Application::window() const { return parts_->window; }
model::Config& Application::config() { return parts_->config; }
App& Application::app() { return *parts_->app; }

namespace {

using namespace std::chrono_literals;

// Saves the window into file once the device list has running glasses and
// their card has had time to appear, or after a minute without them.
void saveWhenGlassesRun(Application& application, const std::string& file) {
    auto* window = application.window();
    auto saved = std::make_shared<bool>(false);
    auto save = [window, file, saved](bool running) {
        if (*saved) return;
        *saved = true;
        const bool ok = window->grabWindow().save(QString::fromStdString(file));
        if (!ok) std::fprintf(stderr, "Could not save a picture of the window to %s\n", file.c_str());
        else if (running) std::fprintf(stdout, "Saved a picture of the window to %s\n", file.c_str());
        else std::fprintf(stdout, "No running glasses after a minute; saved a picture of the window to %s\n", file.c_str());
        std::fflush(stdout);
    };
    (void)application.config().getAndFollowConnectedDevices(
        [window, save](const std::vector<model::ConnectedDevice>& devices, bool) {
            const bool running = std::any_of(devices.begin(), devices.end(), [](const auto& d) {
                return d.type == service::kRunningGlasses;
            });
            if (running) QTimer::singleShot(1s, window, [save] { save(true); });
        });
    QTimer::singleShot(60s, window, [save] { save(false); });
}

}  // namespace

int runApplication(int argc, char** argv, host::Exports exports, RunOptions options) {
    QGuiApplication toolkit(argc, argv);
    QuitOnSignals quitOnSignals;
    Application application(exports);
    auto* window = application.window();
    if (!window) return 1;
    if (!options.screenshot.empty()) saveWhenGlassesRun(application, options.screenshot);

    if (options.afterFirstFrame) {
        auto connection = std::make_shared<QMetaObject::Connection>();
        *connection = QObject::connect(window, &QQuickWindow::frameSwapped, window, [window, connection, options] {
            QObject::disconnect(*connection);
            // After this frame's swap has finished, not inside it.
            QMetaObject::invokeMethod(window, [window, options] { options.afterFirstFrame(*window); },
                                      Qt::QueuedConnection);
        });
    }
    return QGuiApplication::exec();
}

}  // namespace velmora::shell
