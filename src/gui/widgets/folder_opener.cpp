/*
 * Sends a folder URL to a replaceable opener or to the desktop, and falls back to a message box
 * when that reports failure.
 */
#include "gui/widgets/folder_opener.h"

#include <QDesktopServices>
#include <QMessageBox>

namespace corvan {

namespace {
FolderUrlOpener& url_opener() {
    static FolderUrlOpener opener;  // interface thread only
    return opener;
}
}  // namespace

void set_folder_url_opener(FolderUrlOpener opener) { url_opener() = std::move(opener); }

void tell_folder_location(QWidget* parent, const QString& title, const QString& message) {
    auto* box = new QMessageBox(QMessageBox::Information, title, message, QMessageBox::Ok, parent);
    box->setObjectName(QStringLiteral("folderLocationBox"));
    // The box is opened without waiting for an answer, so nobody is left to delete it; closing it
    // does.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->open();
}

bool open_folder_or_tell(QWidget* parent, const QString& folder, const QString& title, const QString& message) {
    const QUrl url = QUrl::fromLocalFile(folder);
    const FolderUrlOpener& opener = url_opener();
    // An empty std::function must not be called, so it selects the desktop's own service.
    const bool opened = opener ? opener(url) : QDesktopServices::openUrl(url);
    if (!opened) tell_folder_location(parent, title, message);
    return opened;
}

}  // namespace corvan
