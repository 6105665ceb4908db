#pragma once

// The scrolling frame of a full page: the page's own layout (no margins, no spacing)
// holds one borderless scroll area on a transparent background, without a horizontal
// bar; its content widget carries the page's column (margins 20, spacing 16). The
// scroll area fills the content widget with the window colour (QScrollArea::setWidget)
// unless the page turns that off. Interface thread only.

#include <QString>

class QScrollArea;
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

}  // namespace corvan
