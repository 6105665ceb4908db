#pragma once

// Opens a folder in the desktop's file manager, or, where nothing can open it (no file
// manager, no opener program), tells the user where the folder is: a non-modal message
// box whose text names the path and can be selected and copied.
//
// Threads: interface thread only.

#include <QString>
#include <QUrl>

#include <functional>

class QWidget;

namespace corvan {

// Hands a URL to the desktop; false when nothing could open it.
using FolderUrlOpener = std::function<bool(const QUrl& url)>;

// Replaces the desktop opener (QDesktopServices::openUrl) for every caller of
// open_folder_or_tell; an empty function restores it. Tests use this to record or to fail.
void set_folder_url_opener(FolderUrlOpener opener);

// Shows `message` (which names the folder, or another place such as a mail address) in a
// non-modal information box on `parent`, titled `title`; the box deletes itself when closed.
void tell_folder_location(QWidget* parent, const QString& title, const QString& message);

// Opens `folder`; when the desktop cannot, shows `message` as tell_folder_location does.
// Returns whether the desktop took the folder.
bool open_folder_or_tell(QWidget* parent, const QString& folder, const QString& title, const QString& message);

}  // namespace corvan
