#pragma once

// The one place start-up gets its main window from. Start-up builds the controller
// first, then calls create_main_window(controller): the window takes the program
// folder, data folder, settings, database, tool paths and translator from the
// controller, wires its pages to the controller's signals and commands, and is
// returned hidden. Start-up then shows it (or leaves it hidden in the tray) and hands
// it the NZB files and nzblnk: links of the command line and of later starts.
//
// Threads: all of it runs on the GUI thread. Failure rules: create_main_window passes
// its errors on (start-up ends the program); the two hand-off functions never throw.

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <memory>

#include "app/startup.h"

namespace corvan {

class AppController;

std::unique_ptr<QWidget> create_main_window(AppController& controller);

// Brings the download page forward, queues each NZB file there (without starting it)
// and shows, raises and activates the window. An empty list does nothing.
void open_nzb_files(QWidget& window, const QStringList& paths);

// Same for one parsed nzblnk: link: `link` holds "title", "header", "password" and
// "group" (texts). Logs "NZBLNK handled: <title>".
void handle_nzblnk(QWidget& window, const QVariantMap& link);

// A restart of the program: the application is asked to quit, and once its loop has ended
// start-up starts the program again (`reason()`). The quit may be refused: with uploads, a
// download or a backup running the window asks first, and an answer No keeps the program
// running. Then the restart is forgotten, so a later ordinary quit ends the program for good.
// The window's own restart requests (settings page, new language) are taken here too.
class RestartOnQuit : public QObject {
public:
    // The quit goes through the window's own close path (MainWindow::request_quit), also
    // while the window is hidden in the tray.
    explicit RestartOnQuit(QWidget& window);

    // Asks the application to quit and to start again for `why`.
    void request(startup::Relaunch why);
    // Why the program starts again after its loop ended; none when it does not.
    startup::Relaunch reason() const { return _reason; }

private:
    QPointer<QWidget> _window;
    startup::Relaunch _reason = startup::Relaunch::none;
};

}  // namespace corvan
