#pragma once

// QueueTab: placeholder frame of the upload queue page; it keeps the application
// controller the window hands it.

#include "gui/tabs/placeholder_page.h"

namespace corvan {

class AppController;

class QueueTab : public PlaceholderPage {
    Q_OBJECT

public:
    explicit QueueTab(const TabContext& ctx, QWidget* parent = nullptr)
        : PlaceholderPage(ctx, "\U0001F4E4", "nav.upload", parent) {}

    void set_controller(AppController* controller) { _controller = controller; }
    AppController* controller() const { return _controller; }

private:
    AppController* _controller = nullptr;
};

}  // namespace corvan
