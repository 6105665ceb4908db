/*
 * Lays the added boxes out in a grid whose column count follows the widget's width. Each resize
 * asks columns_for for a count and hands it to _place, which seats the boxes again only when that
 * count changes. Both add and _place put box i at row i / columns, column i % columns, so the
 * order of adding survives every reflow.
 */
#include "gui/widgets/reflow_grid.h"

#include <QGridLayout>
#include <QResizeEvent>

#include <algorithm>

namespace corvan {

namespace {

int least_width(const QWidget* w) { return std::max(w->minimumSizeHint().width(), w->minimumWidth()); }

}  // namespace

ReflowGrid::ReflowGrid(int max_columns, int spacing, QWidget* parent)
    : QWidget(parent), _grid(new QGridLayout(this)), _max_columns(std::max(1, max_columns)), _columns(_max_columns) {
    // The grid's own least size (all columns side by side) must never hold the widget wider.
    _grid->setSizeConstraint(QLayout::SetNoConstraint);
    _grid->setContentsMargins(0, 0, 0, 0);
    _grid->setSpacing(spacing);
    for (int c = 0; c < _max_columns; ++c) _grid->setColumnStretch(c, 1);
}

void ReflowGrid::add(QWidget* box) {
    const int i = static_cast<int>(_boxes.size());
    _boxes.append(box);
    _grid->addWidget(box, i / _columns, i % _columns);
}

int ReflowGrid::columns_for(int width) const {
    const QMargins m = _grid->contentsMargins();
    const int spacing = _grid->horizontalSpacing();
    // A column is as wide as its widest box. Boxes of 100, 300 and 100 with spacing 12 need 524 in
    // three columns but 412 in two (100 + 12 + 300), so a width of 450 gives two.
    for (int n = _max_columns; n > 1; --n) {
        int needed = m.left() + m.right() + spacing * (n - 1);
        for (int c = 0; c < n; ++c) {
            int column = 0;
            for (int i = c; i < _boxes.size(); i += n) column = std::max(column, least_width(_boxes[i]));
            needed += column;
        }
        if (needed <= width) return n;
    }
    return 1;
}

void ReflowGrid::_place(int columns) {
    if (columns == _columns) return;
    _columns = columns;
    for (QWidget* box : _boxes) _grid->removeWidget(box);
    // The layout keeps columns that have become empty; with their stretch left at 1 they would
    // still take a share of the width.
    for (int c = 0; c < _max_columns; ++c) _grid->setColumnStretch(c, c < columns ? 1 : 0);
    for (int i = 0; i < _boxes.size(); ++i) _grid->addWidget(_boxes[i], i / columns, i % columns);
    updateGeometry();
}

QSize ReflowGrid::minimumSizeHint() const {
    const QMargins m = _grid->contentsMargins();
    int width = 0;
    for (const QWidget* box : _boxes) width = std::max(width, least_width(box));
    return {width + m.left() + m.right(), _grid->minimumSize().height()};
}

QSize ReflowGrid::sizeHint() const { return _grid->sizeHint(); }

void ReflowGrid::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    _place(columns_for(event->size().width()));
}

}  // namespace corvan
