/*
 * Builds the two frames a page is made of: a scroll area around a column layout, and a splitter
 * that holds a queue above a log. Each function hands back bare pointers, and the widgets are
 * freed by whichever parent they end up under.
 */
#include "gui/widgets/scroll_page.h"

#include <QScrollArea>
#include <QSplitter>
#include <QVBoxLayout>
#include <QWidget>

namespace corvan {

ScrollPage make_scroll_page(QWidget* page, const QString& content_name) {
    auto* root = new QVBoxLayout(page);
    root->setSpacing(0);
    root->setContentsMargins(0, 0, 0, 0);
    ScrollPage out;
    out.scroll = new QScrollArea;
    // The content follows the viewport's width; with the horizontal bar off, whatever cannot
    // shrink that far is cut.
    out.scroll->setWidgetResizable(true);
    out.scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    out.scroll->setStyleSheet(QStringLiteral("QScrollArea { border: none; background: transparent; }"));
    out.content = new QWidget;
    if (!content_name.isEmpty()) {
        out.content->setObjectName(content_name);
        // The name selector limits the rule to this widget; without it the children would inherit
        // the transparent background.
        out.content->setStyleSheet(QStringLiteral("QWidget#%1 { background: transparent; }").arg(content_name));
    }
    out.layout = new QVBoxLayout(out.content);
    out.layout->setSpacing(16);
    out.layout->setContentsMargins(20, 20, 20, 20);
    out.scroll->setWidget(out.content);
    root->addWidget(out.scroll);
    return out;
}

QSplitter* make_queue_log_split(QWidget* queue, QWidget* log, int log_height) {
    auto* split = new QSplitter(Qt::Vertical);
    split->setObjectName(QStringLiteral("queueLogSplit"));
    split->setChildrenCollapsible(false);
    split->setHandleWidth(16);  // the gap the page's column leaves between its cards
    split->setStyleSheet(QStringLiteral("QSplitter::handle { background: transparent; }"));
    split->addWidget(queue);
    split->addWidget(log);
    // Stretch 1 against 0 gives later height changes to the queue.
    split->setStretchFactor(0, 1);
    split->setStretchFactor(1, 0);
    split->setSizes({10 * log_height, log_height});
    return split;
}

}  // namespace corvan
