#include "gui/window_factory.h"

#include <QApplication>
#include <QTimer>

#include "app/app_controller.h"
#include "core/settings/config_manager.h"
#include "core/settings/settings_keys.h"
#include "gui/app_look.h"
#include "gui/main_window.h"
#include "gui/tray_icon.h"

namespace corvan {

std::unique_ptr<QWidget> create_main_window(AppController& controller) {
    // The fonts the program ships and the input filters, before the first widget exists.
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        install_application_look(*app, controller.app_root());
    }
    auto window = std::make_unique<MainWindow>(controller.app_root(), controller.data_dir(), controller.security(),
                                               controller.config(), &controller.database(), controller.translator());
    window->set_controller(&controller);
    // A start "minimised to the tray" on a desktop without a tray would leave no way to
    // the window: once the loop runs, such a window is shown after all.
    if (settings::get(controller.config(), settings::START_MINIMIZED)) {
        QTimer::singleShot(0, window.get(), [w = window.get()] {
            if (!w->isVisible()) w->show_at_start(true);
        });
    }
    return window;
}

void open_nzb_files(QWidget& window, const QStringList& paths) {
    if (auto* main = qobject_cast<MainWindow*>(&window)) main->open_nzb_files(paths);
}

void handle_nzblnk(QWidget& window, const QVariantMap& link) {
    if (auto* main = qobject_cast<MainWindow*>(&window)) main->handle_nzblnk(link);
}

RestartOnQuit::RestartOnQuit(QWidget& window) : _window(&window) {
    auto* main = qobject_cast<MainWindow*>(&window);
    if (!main) return;
    connect(main, &MainWindow::restart_requested, this, [this] { request(startup::Relaunch::language_change); });
    connect(main, &MainWindow::quit_declined, this, [this] { _reason = startup::Relaunch::none; });
}

void RestartOnQuit::request(startup::Relaunch why) {
    _reason = why;
    // Ends the loop at once, or opens the question about running work and returns; its
    // answer No reaches quit_declined. An application quit alone would close only visible
    // windows: from the tray it would stop every upload without asking.
    if (auto* main = qobject_cast<MainWindow*>(_window.data())) {
        main->request_quit();
    } else {
        QCoreApplication::quit();
    }
}

}  // namespace corvan
