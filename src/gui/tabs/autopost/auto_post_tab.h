#pragma once

// AutoPostTab: placeholder frame of the auto-post page, holding its forum poster sub-page.

#include "gui/tabs/autopost/forum_poster_tab.h"
#include "gui/tabs/placeholder_page.h"

namespace corvan {

class AutoPostTab : public PlaceholderPage {
    Q_OBJECT

public:
    explicit AutoPostTab(const TabContext& ctx, QWidget* parent = nullptr)
        : PlaceholderPage(ctx, "\U0001F4DD", "nav.autopost", parent), _poster_tab(new ForumPosterTab(this)) {
        _poster_tab->hide();
    }

    // The forum poster sub-page; null when the page has none.
    ForumPosterTab* poster_tab() const { return _poster_tab; }

private:
    ForumPosterTab* _poster_tab;
};

}  // namespace corvan
