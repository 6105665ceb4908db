#pragma once

// CloudBackupTab: placeholder frame of this page; its content comes with the page's own work.

#include "gui/tabs/placeholder_page.h"

namespace corvan {

class CloudBackupTab : public PlaceholderPage {
    Q_OBJECT

public:
    explicit CloudBackupTab(const TabContext& ctx, QWidget* parent = nullptr)
        : PlaceholderPage(ctx, "\u2601", "nav.backup", parent) {}
};

}  // namespace corvan
