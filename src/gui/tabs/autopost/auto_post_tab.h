#pragma once

// AutoPostTab: the auto-post page: a header over two sub-pages, the forum poster
// (profiles, login test, manual queue) and the posting templates. The main window
// connects the controller's forum_post_queued to poster_tab()->add_to_queue.
// Interface thread only.

#include <QWidget>

#include "gui/tab_context.h"
#include "gui/tabs/autopost/forum_poster_tab.h"
#include "gui/tabs/autopost/template_tab.h"

class QTabWidget;

namespace corvan {

class AutoPostTab : public QWidget {
    Q_OBJECT

public:
    explicit AutoPostTab(const TabContext& ctx, QWidget* parent = nullptr);

    // The forum poster sub-page; null when the page has none.
    ForumPosterTab* poster_tab() const { return _poster_tab; }
    TemplateTab* template_tab() const { return _template_tab; }
    QTabWidget* tabs() const { return _tabs; }

private:
    TabContext _ctx;
    QTabWidget* _tabs = nullptr;
    ForumPosterTab* _poster_tab = nullptr;
    TemplateTab* _template_tab = nullptr;
};

}  // namespace corvan
