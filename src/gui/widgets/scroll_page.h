#pragma once

// The scrolling frame of a full page: the page's own layout (no margins, no spacing)
// holds one borderless scroll area on a transparent background, without a horizontal
// bar; its content widget carries the page's column (margins 20, spacing 16). The
// scroll area fills the content widget with the window colour (QScrollArea::setWidget)
// unless the page turns that off. Interface thread only.

#include <QString>

class QScrollArea;
class QSplitter;
class QVBoxLayout;
class QWidget;

namespace corvan {

struct ScrollPage {
    QScrollArea* scroll = nullptr;
    QWidget* content = nullptr;     // inside the scroll area
    QVBoxLayout* layout = nullptr;  // the page's column, on `content`
};

// Builds the frame on `page`, which must have no layout yet. With a `content_name`, the
// content widget gets that object name and a style sheet that keeps it transparent.
ScrollPage make_scroll_page(QWidget* page, const QString& content_name = {});

// A page's queue over its log: a vertical splitter (no parent) whose top part takes the
// height the window has, the log keeping `log_height` until the user drags the handle.
// Neither part can be collapsed. Add it to the page's column with stretch 1.
QSplitter* make_queue_log_split(QWidget* queue, QWidget* log, int log_height);

}  // namespace corvan
