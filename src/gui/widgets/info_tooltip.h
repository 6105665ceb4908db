#pragma once

// InfoTooltip: the small round "?" button placed beside a field. Hovering shows its
// tooltip; a click shows the text given at construction at once, below the button.
// Interface thread only.

#include <QPushButton>

namespace corvan {

class InfoTooltip : public QPushButton {
    Q_OBJECT

public:
    explicit InfoTooltip(const QString& tooltip_text, QWidget* parent = nullptr);

    // The point (screen coordinates) at which a click shows the text.
    QPoint click_anchor() const;

private:
    void _show_text();

    QString _text;
};

}  // namespace corvan
