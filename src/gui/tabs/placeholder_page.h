#pragma once

// PlaceholderPage: the frame of a page whose content is not built yet: the page's glyph
// and translated title over an empty card. Each page class derives from it until its own
// content replaces it. Interface thread only.

#include <QWidget>

#include "gui/tab_context.h"

class QVBoxLayout;

namespace corvan {

class PlaceholderPage : public QWidget {
    Q_OBJECT

public:
    PlaceholderPage(const TabContext& ctx, const char* glyph, const char* title_key, QWidget* parent = nullptr);

    const TabContext& context() const { return _ctx; }
    QString title() const { return _title; }

protected:
    // The card's layout, for pages that add widgets of their own.
    QVBoxLayout* card_layout() const { return _card_layout; }

private:
    TabContext _ctx;
    QString _title;
    QVBoxLayout* _card_layout;
};

}  // namespace corvan
