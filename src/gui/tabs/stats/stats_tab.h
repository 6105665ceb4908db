#pragma once

// StatsTab: placeholder frame of this page; its content comes with the page's own work.

#include "gui/tabs/placeholder_page.h"

namespace corvan {

class StatsTab : public PlaceholderPage {
    Q_OBJECT

public:
    explicit StatsTab(const TabContext& ctx, QWidget* parent = nullptr)
        : PlaceholderPage(ctx, "\U0001F4C8", "nav.stats", parent) {}
};

}  // namespace corvan
