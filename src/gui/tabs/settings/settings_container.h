#pragma once

// SettingsContainer: placeholder frame of the settings page. save_all() stores every
// sub-page's settings (announced by saved); load_watch_folders() reloads the folder list
// of its watch-folder sub-page (announced by watch_folders_loaded). Until the frame with
// its sub-page tabs exists, the provider sub-page fills the frame's card.

#include <QVBoxLayout>

#include "gui/tabs/placeholder_page.h"
#include "gui/tabs/settings/provider_tab.h"

namespace corvan {

class AppController;

class SettingsContainer : public PlaceholderPage {
    Q_OBJECT

public:
    explicit SettingsContainer(const TabContext& ctx, QWidget* parent = nullptr)
        : PlaceholderPage(ctx, "\u2699", "nav.settings", parent), _provider_tab(new ProviderTab(ctx)) {
        card_layout()->insertWidget(0, _provider_tab, 1);
    }

    ProviderTab* provider_tab() const { return _provider_tab; }

    void set_controller(AppController* controller) { _controller = controller; }
    AppController* controller() const { return _controller; }

    void save_all() { emit saved(); }
    void load_watch_folders() { emit watch_folders_loaded(); }

signals:
    void saved();
    void watch_folders_loaded();

private:
    ProviderTab* _provider_tab;
    AppController* _controller = nullptr;
};

}  // namespace corvan
