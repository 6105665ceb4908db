#pragma once

// WebhookTab: placeholder frame of this page; its content comes with the page's own work.

#include "gui/tabs/placeholder_page.h"

namespace corvan {

class WebhookTab : public PlaceholderPage {
    Q_OBJECT

public:
    explicit WebhookTab(const TabContext& ctx, QWidget* parent = nullptr)
        : PlaceholderPage(ctx, "\U0001F514", "nav.webhooks", parent) {}
};

}  // namespace corvan
