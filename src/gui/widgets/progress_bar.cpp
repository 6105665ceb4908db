#include "gui/widgets/progress_bar.h"

#include <algorithm>
#include <cmath>

#include <QLinearGradient>
#include <QPainter>

#include "gui/gui_text.h"
#include "gui/palette.h"

namespace corvan {

NeonProgressBar::NeonProgressBar(QWidget* parent) : QWidget(parent) {
    setFixedHeight(20);
    setMinimumWidth(100);
}

void NeonProgressBar::setValue(double val) {
    _value = std::isnan(val) ? 0.0 : std::max(0.0, std::min(val, _max));
    if (_value == 0.0) _value = 0.0;  // a negative zero reads as 0.0%
    update();
}

int NeonProgressBar::fill_width(int width) const {
    return static_cast<int>(width * (_value / _max));
}

QString NeonProgressBar::text() const { return QString::fromStdString(fixed(_value, 1)) + "%"; }

void NeonProgressBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const int w = width();
    const int h = height();

    p.setPen(Qt::NoPen);
    p.setBrush(QColor(palette::BORDER));
    p.drawRoundedRect(0, 0, w, h, 4, 4);

    if (_value > 0) {
        const int fill_w = fill_width(w);
        QLinearGradient gradient(0, 0, fill_w, 0);
        gradient.setColorAt(0.0, QColor(palette::GRADIENT_DARK));
        gradient.setColorAt(1.0, QColor(palette::ACCENT));
        p.setBrush(gradient);
        p.drawRoundedRect(0, 0, fill_w, h, 4, 4);
    }

    p.setPen(QColor(palette::TEXT));
    p.setFont(QFont("Inter", 9, QFont::Bold));
    p.drawText(QRectF(0, 0, w, h), Qt::AlignCenter, text());
}

}  // namespace corvan
