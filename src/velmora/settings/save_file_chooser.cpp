/*
 * Walks the file system one folder at a time for a save dialog and joins the folder shown with the
 * typed name into a target path. Moves by start, URL, choice, up and refresh all go through
 * show(), which replaces the path and its listing together before it emits changed. The name is
 * held apart from the listing, so a move leaves it alone. An index given to choose() counts in the
 * listing as last read.
 */
#include "velmora/settings/save_file_chooser.h"

#include <algorithm>

#include <QDir>

namespace velmora::settings {

SaveFileChooser::SaveFileChooser(QObject* parent) : QObject(parent) {
    show(QDir::homePath().toStdString());
}

void SaveFileChooser::setCurrentFolder(const QUrl& folder) {
    const QString path = folder.isLocalFile() ? folder.toLocalFile() : folder.toString();
    std::error_code ec;
    if (path.isEmpty() || !std::filesystem::is_directory(path.toStdString(), ec)) return;
    show(path.toStdString());
}

void SaveFileChooser::setFileName(const QString& name) {
    if (name == fileName_) return;
    fileName_ = name;
    Q_EMIT changed();
}

QVariantList SaveFileChooser::entries() const {
    QVariantList out;
    for (const auto& e : entries_)
        out.push_back(QVariantMap{{QStringLiteral("name"), QString::fromStdString(e.name)},
                                  {QStringLiteral("folder"), e.folder}});
    return out;
}

void SaveFileChooser::choose(int index) {
    if (index < 0 || index >= static_cast<int>(entries_.size())) return;
    const auto& e = entries_[static_cast<std::size_t>(index)];
    if (e.folder) {
        // The joined path is a new value, complete before show() clears the list that e refers to.
        show(folder_ / e.name);
    } else {
        setFileName(QString::fromStdString(e.name));
    }
}

void SaveFileChooser::up() {
    if (canGoUp()) show(folder_.parent_path());
}

void SaveFileChooser::refresh() { show(folder_); }

QString SaveFileChooser::target() const {
    const std::filesystem::path typed = fileName_.trimmed().toStdString();
    // An empty name gives the folder itself, so canSave() has to be asked first.
    return QString::fromStdString((typed.is_absolute() ? typed : folder_ / typed).lexically_normal().string());
}

void SaveFileChooser::show(std::filesystem::path folder) {
    folder_ = folder.lexically_normal();
    // "/home/u/" and "/home/u" are one folder; the root stays "/".
    if (folder_.has_relative_path() && !folder_.has_filename()) folder_ = folder_.parent_path();
    entries_.clear();
    std::error_code ec;
    // A folder that cannot be read sets ec, which ends the loop with a short or empty list instead
    // of an exception.
    for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with('.')) continue;
        std::error_code kind;
        if (it->is_directory(kind)) {
            entries_.push_back({name, true});
        } else if (it->path().extension() == ".zip") {
            entries_.push_back({name, false});
        }
    }
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        if (a.folder != b.folder) return a.folder;
        return QString::fromStdString(a.name).compare(QString::fromStdString(b.name), Qt::CaseInsensitive) < 0;
    });
    Q_EMIT changed();
}

}  // namespace velmora::settings
