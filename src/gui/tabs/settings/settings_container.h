#pragma once

// SettingsContainer: placeholder frame of the settings page. save_all() stores every
// sub-page's settings (announced by saved); load_watch_folders() reloads the folder list
// of its watch-folder sub-page (announced by watch_folders_loaded).

#include "gui/tabs/placeholder_page.h"

namespace corvan {

class AppController;

class SettingsContainer : public PlaceholderPage {
    Q_OBJECT

public:
    explicit SettingsContainer(const TabContext& ctx, QWidget* parent = nullptr)
        : PlaceholderPage(ctx, "\u2699", "nav.settings", parent) {}

    void set_controller(AppController* controller) { _controller = controller; }
    AppController* controller() const { return _controller; }

    void save_all() { emit saved(); }
    void load_watch_folders() { emit watch_folders_loaded(); }

signals:
    void saved();
    void watch_folders_loaded();

private:
    AppController* _controller = nullptr;
};

}  // namespace corvan
