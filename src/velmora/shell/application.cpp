#include "velmora/shell/application.h"

#include <cstdio>

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>

#include "velmora/host/library_channel.h"
#include "velmora/model/config.h"
#include "velmora/model/qml_model.h"
#include "velmora/service/ui_service_client.h"
#include "velmora/shell/app.h"
#include "velmora/shell/logging.h"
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
    QQuickStyle::setStyle(QStringLiteral("Material"));
    registerScreens();

    parts_ = std::make_unique<Parts>(exports);
    auto& p = *parts_;
    p.channel.start();
    prepareLogging(p.config);

    std::string banner = std::string("---=== Velmora started [") + kVersion + "] ===---";
    std::fprintf(stdout, "%s\n", banner.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", banner.c_str());
    p.config.log()->info(banner);

    (void)p.config.requestShowUi();

    p.qmlModel = std::make_unique<model::QmlModel>(p.config);
    p.app = std::make_unique<App>(p.config);
    p.engine = std::make_unique<QQmlApplicationEngine>();
    p.engine->rootContext()->setContextProperty(QStringLiteral("app"), p.app.get());
    p.engine->rootContext()->setContextProperty(QStringLiteral("model"), p.qmlModel.get());
    p.engine->load(QUrl(QStringLiteral("qrc:/velmora/shell/Main.qml")));
    p.window = p.engine->rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(p.engine->rootObjects().first());
    if (!p.window) {
        p.config.log()->error("The main window could not be created");
        return;
    }
    p.window->setTitle(App::kTitle);
    p.window->setVisible(true);
    p.channel.setRaiseWindow([window = p.window] {
        window->raise();
        window->requestActivate();
    });
}

Application::~Application() = default;

QQuickWindow* Application::window() const { return parts_->window; }
model::Config& Application::config() { return parts_->config; }
App& Application::app() { return *parts_->app; }

int runApplication(int argc, char** argv, host::Exports exports, RunOptions options) {
    QGuiApplication toolkit(argc, argv);
    Application application(exports);
    auto* window = application.window();
    if (!window) return 1;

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
