// The main window's side of the application controller (temporary until the controller lands).

#include "gui/main_window.h"

#include "core/settings/admin_lock.h"
#include "core/system/logging.h"
#include "gui/tabs/dashboard/dashboard_tab.h"
#include "gui/tabs/download/download_tab.h"
#include "gui/tabs/queue/queue_tab.h"
#include "gui/tabs/settings/settings_container.h"
#include "gui/tabs/vpn/vpn_tab.h"

#include <QApplication>

namespace corvan {

void MainWindow::set_controller(AppController* controller) {
    _controller = controller;
    if (_queue_tab) _queue_tab->set_controller(controller);
}

void MainWindow::toggle_global_pause() { logging::get("src.gui.main_window")->info("Global pause toggled."); }

bool MainWindow::_has_active_tasks() const { return false; }

void MainWindow::_perform_factory_reset(const std::filesystem::path& data_dir) {
    _force_quit = true;
    _stop_all_timers();
    if (_download_tab) _download_tab->shutdown();
    AdminLock::factory_reset(data_dir);  // closes the open database itself
}

void MainWindow::_quit_after_reset() {
    _force_quit = true;
    close();
    QApplication::quit();
}

}  // namespace corvan
