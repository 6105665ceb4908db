#pragma once

// VPNTab: placeholder frame of the VPN page; it keeps the application controller the
// window hands it.

#include "gui/tabs/placeholder_page.h"

namespace corvan {

class AppController;

class VPNTab : public PlaceholderPage {
    Q_OBJECT

public:
    explicit VPNTab(const TabContext& ctx, QWidget* parent = nullptr)
        : PlaceholderPage(ctx, "\U0001F6E1", "nav.vpn", parent) {}

    void set_controller(AppController* controller) { _controller = controller; }
    AppController* controller() const { return _controller; }

private:
    AppController* _controller = nullptr;
};

}  // namespace corvan
