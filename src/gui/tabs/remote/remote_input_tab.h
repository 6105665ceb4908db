#pragma once

// RemoteInputTab: placeholder frame of this page; its content comes with the page's own work.

#include "gui/tabs/placeholder_page.h"

namespace corvan {

class RemoteInputTab : public PlaceholderPage {
    Q_OBJECT

public:
    explicit RemoteInputTab(const TabContext& ctx, QWidget* parent = nullptr)
        : PlaceholderPage(ctx, "\U0001F517", "nav.remote", parent) {}
};

}  // namespace corvan
