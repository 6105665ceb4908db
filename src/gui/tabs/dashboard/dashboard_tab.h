#pragma once

// DashboardTab: placeholder frame of the dashboard. It keeps the controller and the
// download page the window hands it; refresh_watch_folders() reloads its watch-folder card
// (announced by watch_folders_refreshed).

#include "gui/tabs/placeholder_page.h"

namespace corvan {

class AppController;
class DownloadTab;

class DashboardTab : public PlaceholderPage {
    Q_OBJECT

public:
    explicit DashboardTab(const TabContext& ctx, QWidget* parent = nullptr)
        : PlaceholderPage(ctx, "\U0001F4CA", "nav.dashboard", parent) {}

    void set_controller(AppController* controller) { _controller = controller; }
    void set_download_tab(DownloadTab* tab) { _download_tab = tab; }
    AppController* controller() const { return _controller; }
    DownloadTab* download_tab() const { return _download_tab; }

    void refresh_watch_folders() { emit watch_folders_refreshed(); }

signals:
    void watch_folders_refreshed();

private:
    AppController* _controller = nullptr;
    DownloadTab* _download_tab = nullptr;
};

}  // namespace corvan
