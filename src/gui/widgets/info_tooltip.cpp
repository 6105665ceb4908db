/*
 * A fixed-size round button that offers the same text in two ways: as its ordinary tooltip and on
 * a click.
 */
#include "gui/widgets/info_tooltip.h"

#include <QToolTip>

namespace corvan {

InfoTooltip::InfoTooltip(const QString& tooltip_text, QWidget* parent) : QPushButton(parent), _text(tooltip_text) {
    setText("?");
    setFixedSize(20, 20);
    setToolTip(tooltip_text);
    setCursor(Qt::WhatsThisCursor);
    setObjectName("infoTooltipBtn");
    // The content box is 18 px: with the 1 px ring the button is 20 x 20.
    setStyleSheet(
        "QPushButton#infoTooltipBtn {  background-color: #1a1a2e;  color: #00d4ff;  border: 1px solid #00d4ff;  "
        "border-radius: 10px;  font-size: 11px;  font-weight: bold;  padding: 0px;  min-width: 18px; max-width: 18px;  "
        "min-height: 18px; max-height: 18px;}"
        "QPushButton#infoTooltipBtn:hover {  background-color: #00d4ff;  color: #0d0d1a;}");
    connect(this, &QPushButton::clicked, this, &InfoTooltip::_show_text);
}

// The bottom left corner is mapped to screen coordinates because QToolTip::showText expects a
// global position.
QPoint InfoTooltip::click_anchor() const { return mapToGlobal(rect().bottomLeft()); }

// Shows the text without the hover delay; passing the button ties the tip to it.
void InfoTooltip::_show_text() { QToolTip::showText(click_anchor(), _text, this); }

}  // namespace corvan
