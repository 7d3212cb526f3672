#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>

namespace velmora::settings {

// The state of the log package's save dialog: a folder to browse and a file
// name. The name stays as typed (or as suggested) while the user moves from
// folder to folder, and the package can be saved as soon as there is one.
class SaveFileChooser : public QObject {
    Q_OBJECT
    // The folder shown and where a plain name is saved, as a path and as a URL.
    Q_PROPERTY(QString folder READ folder NOTIFY changed)
    Q_PROPERTY(QUrl currentFolder READ currentFolder WRITE setCurrentFolder NOTIFY changed)
    Q_PROPERTY(QString fileName READ fileName WRITE setFileName NOTIFY changed)
    // What the folder holds that the dialog offers: {"name", "folder"}, the
    // folders first, then the zip files, each by name.
    Q_PROPERTY(QVariantList entries READ entries NOTIFY changed)
    Q_PROPERTY(bool canGoUp READ canGoUp NOTIFY changed)
    Q_PROPERTY(bool canSave READ canSave NOTIFY changed)

public:
    explicit SaveFileChooser(QObject* parent = nullptr);

    QString folder() const { return QString::fromStdString(folder_.string()); }
    QUrl currentFolder() const { return QUrl::fromLocalFile(folder()); }
    // A folder that does not exist leaves the one shown.
    void setCurrentFolder(const QUrl& folder);
    QString fileName() const { return fileName_; }
    void setFileName(const QString& name);
    QVariantList entries() const;
    bool canGoUp() const { return folder_.has_relative_path(); }
    // A name that is more than blanks.
    bool canSave() const { return !fileName_.trimmed().isEmpty(); }

    // Into a listed folder; a listed file's name becomes the name.
    Q_INVOKABLE void choose(int index);
    Q_INVOKABLE void up();
    // Reads the folder again (the dialog opens anew).
    Q_INVOKABLE void refresh();
    // Where the package goes: the name in the folder, or a typed path that
    // begins at the root as it is.
    Q_INVOKABLE QString target() const;

Q_SIGNALS:
    void changed();

private:
    struct Entry {
        std::string name;
        bool folder = false;
    };
    void show(std::filesystem::path folder);

    std::filesystem::path folder_;
    QString fileName_;
    std::vector<Entry> entries_;
};

}  // namespace velmora::settings
