// The application over a client library that never reaches a service. Used by
// the window tests: "--grab FILE" saves the first frame into FILE and quits.
#include <QGuiApplication>
#include <QImage>
#include <QQuickWindow>
#include <cstring>
#include <string>

#include "velmora/host/exports.h"
#include "velmora/shell/application.h"

int main(int argc, char** argv) {
    velmora::shell::RunOptions options;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--grab") == 0) {
            std::string file = argv[i + 1];
            options.afterFirstFrame = [file](QQuickWindow& window) {
                bool saved = window.grabWindow().save(QString::fromStdString(file));
                QGuiApplication::exit(saved ? 0 : 3);
            };
        }
    }
    return velmora::shell::runApplication(argc, argv, velmora::host::disconnectedExports(), options);
}
