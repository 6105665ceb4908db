/*
 * Creates a push button without a parent and sets it up; the caller owns it until a layout or
 * parent takes it.
 */
#include "gui/widgets/styled_button.h"

#include <QPushButton>

namespace corvan {

QPushButton* styled_button(const QString& text, const char* object_name, const QString& style, int min_height) {
    auto* btn = new QPushButton(text);
    btn->setObjectName(QLatin1String(object_name));
    btn->setMinimumHeight(min_height);
    btn->setCursor(Qt::PointingHandCursor);
    btn->setStyleSheet(style);
    return btn;
}

}  // namespace corvan
