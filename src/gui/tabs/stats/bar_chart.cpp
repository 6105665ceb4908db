/*
 * Paints a bar chart from a stored list of labelled values and picks the value scale it is drawn
 * against. set_data stores the series and asks for a repaint; paintEvent then reads it back and
 * works out the positions afresh, so no geometry is kept between paints. The scale comes from
 * value_scale alone: scale_top and grid_labels both call it, which keeps the bar heights and the
 * grid texts in agreement for the same series.
 */
#include "gui/tabs/stats/bar_chart.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

#include "core/system/number_text.h"
#include "i18n/shown_numbers.h"

namespace corvan {

namespace {
const QColor TEXT("#e8e8f0");
const QColor TEXT_DIM("#8888aa");
const QColor GRID(42, 42, 68);

QFont inter(int points, bool bold = false) {
    QFont f("Inter", points);
    f.setBold(bold);
    return f;
}
}  // namespace

BarChartWidget::BarChartWidget(QString color_start, QString color_end, QWidget* parent)
    : QWidget(parent), _color_start(std::move(color_start)), _color_end(std::move(color_end)) {
    setMinimumHeight(220);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void BarChartWidget::set_data(Series data, QString unit) {
    _data = std::move(data);
    _unit = std::move(unit);
    update();
}

namespace {

struct Scale {
    double step = 1.0;
    int decimals = 0;
};

// A largest value of 10 wants 10 * 1.15 / 4 = 2.875 per step; the power of ten is 1 and the first
// factor to reach it is 3, so the grid lines stand at 0, 3, 6, 9 and 12.
Scale value_scale(const BarChartWidget::Series& data) {
    double m = 0.0;
    for (const auto& [label, v] : data) m = std::max(m, v);
    // A maximum of zero or infinity is replaced by 1, which keeps the logarithm below finite.
    if (!(m > 0.0) || !std::isfinite(m)) m = 1.0;
    const double wanted = std::max(m * 1.15, 0.1) / 4.0;
    const double power = std::pow(10.0, std::floor(std::log10(wanted)));
    Scale s;
    // Stays in force when no factor up to 8 is enough: a maximum of 30 wants 8.625 and gets 10.
    s.step = 10.0 * power;
    for (double f : {1.0, 1.5, 2.0, 2.5, 3.0, 4.0, 5.0, 6.0, 8.0}) {
        // The tolerance accepts a step that rounding error has left a hair below the wanted one.
        if (f * power >= wanted * (1 - 1e-12)) {
            s.step = f * power;
            break;
        }
    }
    // The digits after the point that write the step exactly (0.25 -> 2, 0.3 -> 1, 20 -> 0).
    while (s.decimals < 6) {
        const double scaled = s.step * std::pow(10.0, s.decimals);
        if (std::fabs(scaled - std::round(scaled)) < 1e-6 * std::max(1.0, scaled)) break;
        ++s.decimals;
    }
    return s;
}

}  // namespace

double BarChartWidget::scale_top(const Series& data) { return 4.0 * value_scale(data).step; }

QStringList BarChartWidget::grid_labels(const Series& data) {
    const Scale s = value_scale(data);
    QStringList labels;
    const NumberStyle numbers = shown_numbers();
    for (int i = 0; i <= 4; ++i) labels << QString::fromStdString(numbers.number(i * s.step, s.decimals));
    return labels;
}

// Must follow the same formula as paintEvent, which computes the width for itself. At width 770
// the bars share 700 px: 7 bars have slots of 100 px and stop at the 40 px cap, 20 bars have slots
// of 35 px and get 22.75 px.
double BarChartWidget::bar_width(int width, std::size_t count) {
    const double chart_w = width - MARGIN_L - MARGIN_R;
    const double slot = chart_w / static_cast<double>(std::max<std::size_t>(count, 1));
    return std::min(slot * 0.65, 40.0);
}

QString BarChartWidget::value_text(double value, double limit) {
    return QString::fromStdString(shown_numbers().number(value, value < limit ? 1 : 0));
}

void BarChartWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (_data.empty()) {
        p.setPen(TEXT_DIM);
        p.setFont(inter(12));
        p.drawText(rect(), Qt::AlignCenter, _no_data_text);
        return;
    }
    const int w = width();
    const int h = height();
    const double chart_w = w - MARGIN_L - MARGIN_R;
    const double chart_h = h - MARGIN_T - MARGIN_B;
    const double base = MARGIN_T + chart_h;

    p.setPen(TEXT_DIM);
    p.setFont(inter(9, true));
    p.drawText(QRectF(0, 2, MARGIN_L - 4, 18), Qt::AlignRight | Qt::AlignVCenter, "[" + _unit + "]");

    const double max_val = scale_top(_data);
    const std::size_t n = _data.size();
    const double slot = chart_w / static_cast<double>(std::max<std::size_t>(n, 1));
    const double bar_w = std::min(slot * 0.65, 40.0);
    const double gap = (slot - bar_w) / 2;

    const QPen grid_pen(GRID, 1, Qt::DotLine);
    p.setFont(inter(9));
    const QStringList grid = grid_labels(_data);
    for (int i = 0; i <= 4; ++i) {
        const double y = base - (i / 4.0) * chart_h;
        p.setPen(grid_pen);
        p.drawLine(MARGIN_L, static_cast<int>(y), w - MARGIN_R, static_cast<int>(y));
        p.setPen(TEXT_DIM);
        p.drawText(QRectF(0, y - 10, MARGIN_L - 8, 20), Qt::AlignRight | Qt::AlignVCenter, grid.at(i));
    }

    const QColor c0(_color_start);
    const QColor c1(_color_end);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& [label, val] = _data[i];
        const double x = MARGIN_L + static_cast<double>(i) * slot + gap;
        const double bar_h = (val / max_val) * chart_h;
        const double y = base - bar_h;
        // The gradient spans the bar's own height, so short and tall bars alike run from the start
        // colour to the end colour.
        QLinearGradient grad(QPointF(x, y + bar_h), QPointF(x, y));
        grad.setColorAt(0, c0);
        grad.setColorAt(1, c1);
        const double r = std::min(4.0, bar_w / 2);
        const QRectF rect(x, y, bar_w, bar_h);
        QPainterPath path;
        // Rounded corners need height: with r at 4, a bar of 8 px or less is drawn as a plain
        // rectangle.
        if (bar_h > 2 * r) {
            path.moveTo(rect.bottomLeft());
            path.lineTo(rect.left(), rect.top() + r);
            path.quadTo(rect.topLeft(), QPointF(rect.left() + r, rect.top()));
            path.lineTo(rect.right() - r, rect.top());
            path.quadTo(rect.topRight(), QPointF(rect.right(), rect.top() + r));
            path.lineTo(rect.bottomRight());
            path.closeSubpath();
        } else {
            path.addRect(rect);
        }
        p.fillPath(path, grad);
        if (val > 0) {
            p.setPen(TEXT);
            p.setFont(inter(8, true));
            p.drawText(QRectF(x - 10, y - 18, bar_w + 20, 16), Qt::AlignCenter, value_text(val, 100));
        }
        p.setPen(TEXT_DIM);
        p.setFont(inter(8));
        p.drawText(QRectF(x - 5, base + 4, bar_w + 10, 30), Qt::AlignHCenter | Qt::AlignTop,
                   QString::fromStdString(label));
    }
}

}  // namespace corvan
