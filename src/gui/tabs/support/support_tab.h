#pragma once

// SupportTab: placeholder frame of this page; its content comes with the page's own work.

#include "gui/tabs/placeholder_page.h"

namespace corvan {

class SupportTab : public PlaceholderPage {
    Q_OBJECT

public:
    explicit SupportTab(const TabContext& ctx, QWidget* parent = nullptr)
        : PlaceholderPage(ctx, "\U0001F6DF", "nav.support", parent) {}
};

}  // namespace corvan
