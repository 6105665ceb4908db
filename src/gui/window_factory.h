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

#include <QStringList>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <memory>

namespace corvan {

class AppController;

std::unique_ptr<QWidget> create_main_window(AppController& controller);

// Brings the download page forward, queues each NZB file there (without starting it)
// and shows, raises and activates the window. An empty list does nothing.
void open_nzb_files(QWidget& window, const QStringList& paths);

// Same for one parsed nzblnk: link: `link` holds "title", "header", "password" and
// "group" (texts). Logs "NZBLNK handled: <title>".
void handle_nzblnk(QWidget& window, const QVariantMap& link);

// Runs `handler` when the user asks the window for a restart (settings page, language).
void on_restart_request(QWidget& window, std::function<void()> handler);

}  // namespace corvan
