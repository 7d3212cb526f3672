/*
 * Reads the release history from a Markdown resource built into the program, and registers the QML
 * type before handing back the URL of the page for it.
 */
#include "velmora/release_notes/release_notes_screen.h"

#include <QFile>
#include <QQmlEngine>

namespace velmora::release_notes {

QString releaseNotes() {
    // Compiled into the program with the page.
    QFile file(QStringLiteral(":/velmora/release_notes/release_notes.md"));
    // A resource that cannot be opened gives an empty text, not an error.
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

QUrl registerScreen() {
    qmlRegisterType<ReleaseNotesScreen>("Velmora.ReleaseNotes", 1, 0, "ReleaseNotesScreen");
    return QUrl(QStringLiteral("qrc:/velmora/release_notes/qml/ReleaseNotesPage.qml"));
}

}  // namespace velmora::release_notes
