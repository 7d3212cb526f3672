#include "velmora/shell/application.h"

#include <cstdio>

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>

#include "velmora/host/library_channel.h"
#include "velmora/model/config.h"
#include "velmora/service/ui_service_client.h"
#include "velmora/shell/app.h"
#include "velmora/shell/logging.h"

namespace velmora::shell {

int runApplication(int argc, char** argv, host::Exports exports, RunOptions options) {
    QGuiApplication toolkit(argc, argv);
    QGuiApplication::setApplicationName(App::kShortName);
    QQuickStyle::setStyle(QStringLiteral("Material"));

    host::LibraryChannel channel(exports);
    channel.start();
    service::UiServiceClient client(channel);
    model::Config config(client, model::qtTimers());
    prepareLogging(config);

    std::string banner = std::string("---=== Velmora started [") + kVersion + "] ===---";
    std::fprintf(stdout, "%s\n", banner.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", banner.c_str());
    config.log()->info(banner);

    (void)config.requestShowUi();

    App app(config);
    QQmlApplicationEngine engine;
    engine.rootContext()->setContextProperty(QStringLiteral("app"), &app);
    engine.load(QUrl(QStringLiteral("qrc:/velmora/shell/Main.qml")));
    auto* window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (!window) {
        config.log()->error("The main window could not be created");
        return 1;
    }
    window->setTitle(App::kTitle);
    window->setVisible(true);
    channel.setRaiseWindow([window] {
        window->raise();
        window->requestActivate();
    });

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
