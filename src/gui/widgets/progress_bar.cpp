/*
 * Draws a percentage bar with plain QPainter calls. setValue clamps and stores the value and
 * schedules a repaint; paintEvent then hands the widget's size and value to the static paint().
 * That function reads no member, so it draws the same bar on a painter that belongs to another
 * widget.
 */
#include "gui/widgets/progress_bar.h"

#include <algorithm>
#include <cmath>

#include <QLinearGradient>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include "gui/gui_text.h"
#include "gui/palette.h"
#include "i18n/shown_numbers.h"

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

// Scales by `_max` and cuts the fraction off: 42.5 on a bar 250 pixels wide gives 106.25, so 106.
int NeonProgressBar::fill_width(int width) const { return static_cast<int>(width * (_value / _max)); }

QString NeonProgressBar::text() const { return text_for(_value); }

QString NeonProgressBar::text_for(double value) {
    return QString::fromStdString(shown_numbers().percent(value, 1));
}

void NeonProgressBar::paint(QPainter& p, const QSize& size, double value) {
    const int w = size.width();
    const int h = size.height();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(palette::BORDER));
    p.drawRoundedRect(0, 0, w, h, 4, 4);

    if (value > 0) {
        // The gradient ends at the fill's own right edge, so the bright colour marks the current
        // position at each value.
        const int fill_w = static_cast<int>(w * (value / 100.0));
        QLinearGradient gradient(0, 0, fill_w, 0);
        gradient.setColorAt(0.0, QColor(palette::GRADIENT_DARK));
        gradient.setColorAt(1.0, QColor(palette::ACCENT));
        p.setBrush(gradient);
        p.drawRoundedRect(0, 0, fill_w, h, 4, 4);
    }

    // The figure sits in the middle, where the bright end of the fill passes under it: a
    // dark rim around the light glyphs keeps it readable over the fill and the track alike.
    const QFont font("Inter", 9, QFont::Bold);
    const QString text = text_for(value);
    const QFontMetricsF metrics(font);
    // addText places text by its baseline, hence the ascent added to the top of the centred line.
    const QPointF origin((w - metrics.horizontalAdvance(text)) / 2.0,
                         (h - metrics.height()) / 2.0 + metrics.ascent());
    QPainterPath glyphs;
    glyphs.addText(origin, font, text);
    p.setBrush(Qt::NoBrush);
    // The 2.5 pixel pen straddles the outline; the fill drawn afterwards covers its inner half,
    // which leaves a rim of about 1.25 pixels.
    p.setPen(QPen(QColor(palette::BG_DARK), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(glyphs);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(palette::TEXT));
    p.drawPath(glyphs);
}

void NeonProgressBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paint(p, size(), _value);
}

}  // namespace corvan
