/*
 * Builds the whole auto-post page in its constructor: a title block above a tab widget that holds
 * the forum poster and the template page. Both sub-pages get the same context record and work on
 * their own from then on; this class only keeps pointers to them for its accessors. The raw
 * pointers need no clean-up here, because Qt's parent tree owns the widgets.
 */
#include "gui/tabs/autopost/auto_post_tab.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QTabWidget>
#include <QVBoxLayout>

namespace corvan {

AutoPostTab::AutoPostTab(const TabContext& ctx, QWidget* parent) : QWidget(parent), _ctx(ctx) {
    setObjectName(QStringLiteral("autoPostTab"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 0);
    layout->setSpacing(0);
    // Made without a parent: adding it to the layout below makes the page its owner.
    auto* header = new QWidget;
    auto* hdr = new QHBoxLayout(header);
    hdr->setContentsMargins(0, 0, 0, 12);
    auto* titles = new QVBoxLayout;
    auto* title = new QLabel(_ctx.t("autopost.title"));
    title->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: bold; color: #00d4ff;"));
    auto* subtitle = new QLabel(_ctx.t("autopost.subtitle"));
    subtitle->setStyleSheet(QStringLiteral("font-size: 13px; color: #8888aa;"));
    titles->addWidget(title);
    titles->addWidget(subtitle);
    hdr->addLayout(titles);
    hdr->addStretch();
    layout->addWidget(header);
    _tabs = new QTabWidget;
    _tabs->setObjectName(QStringLiteral("autoPostTabs"));
    _tabs->setTabPosition(QTabWidget::North);
    // The style is set on the tab widget itself, so it also reaches the tab bar inside it; the
    // page's other widgets are not touched.
    _tabs->setStyleSheet(QStringLiteral(
        "QTabWidget::pane { border: none; background: transparent; }"
        "QTabBar { background: #0d0d1a; border: none; }"
        "QTabBar::tab { background: #13132a; color: #8888aa; font-size: 12px; font-weight: bold; padding: 10px 24px; "
        "margin-right: 2px; border: 1px solid #1e2a44; border-bottom: none; border-top-left-radius: 6px; "
        "border-top-right-radius: 6px; }"
        "QTabBar::tab:selected { background: #1a1a2e; color: #00d4ff; border-color: #00d4ff; border-bottom: 2px solid "
        "#00d4ff; }"
        "QTabBar::tab:hover:!selected { color: #bbbbdd; background: #1a1a30; }"));
    _poster_tab = new ForumPosterTab(_ctx);
    _template_tab = new TemplateTab(_ctx);
    // The order of these calls fixes the tab indexes: the poster is 0 and is the page shown first,
    // the templates are 1. addTab also takes ownership of the sub-page.
    _tabs->addTab(_poster_tab, _ctx.t("autopost.tab_poster"));
    _tabs->addTab(_template_tab, _ctx.t("autopost.tab_templates"));
    layout->addWidget(_tabs);
}

}  // namespace corvan
