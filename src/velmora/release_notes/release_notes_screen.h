#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

namespace velmora::release_notes {

// The product's release history, newest first, as one Markdown document.
QString releaseNotes();

// What the screen's page reads; it keeps no state.
class ReleaseNotesScreen : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString text READ text CONSTANT)
public:
    using QObject::QObject;
    QString text() const { return releaseNotes(); }
};

// Registers the screen's QML type; returns its page.
QUrl registerScreen();

}  // namespace velmora::release_notes
