/*
 * Keeps a flat list of items and arranges them in a single pass that serves both measuring and
 * placing. Asking for the height runs the pass without moving anything, and setting the geometry
 * runs it again with placement, so the two agree on the line breaks.
 */
#include "gui/widgets/flow_layout.h"

#include <QWidget>
#include <algorithm>

namespace corvan {

FlowLayout::FlowLayout(QWidget* parent, int margin, int hspacing, int vspacing)
    : QLayout(parent), _hspacing(hspacing), _vspacing(vspacing) {
    setContentsMargins(margin, margin, margin, margin);
}

FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { _items.append(item); }

int FlowLayout::count() const { return static_cast<int>(_items.size()); }

QLayoutItem* FlowLayout::itemAt(int index) const {
    return index >= 0 && index < _items.size() ? _items.at(index) : nullptr;
}

// Removes the item and hands its ownership to the caller; the destructor empties the list this
// way, front to back. An index out of range gives null, which ends that loop.
QLayoutItem* FlowLayout::takeAt(int index) {
    return index >= 0 && index < _items.size() ? _items.takeAt(index) : nullptr;
}

Qt::Orientations FlowLayout::expandingDirections() const { return {}; }

bool FlowLayout::hasHeightForWidth() const { return true; }

int FlowLayout::heightForWidth(int width) const { return _do_layout(QRect(0, 0, width, 0), true); }

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    _do_layout(rect, false);
}

QSize FlowLayout::sizeHint() const { return minimumSize(); }

QSize FlowLayout::minimumSize() const {
    QSize size;
    // The widest and the tallest item set the minimum, since a line can shrink to one item; the
    // height for more lines comes from heightForWidth.
    for (const QLayoutItem* item : _items) size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

int FlowLayout::_do_layout(const QRect& rect, bool test_only) const {
    const QMargins m = contentsMargins();
    const QRect area = rect.adjusted(m.left(), m.top(), -m.right(), -m.bottom());
    int x = area.x();
    int y = area.y();
    int line_height = 0;
    for (QLayoutItem* item : _items) {
        if (const QWidget* w = item->widget(); w && !w->isVisible()) continue;
        const QSize item_size = item->sizeHint();
        int next_x = x + item_size.width() + _hspacing;
        // With width 100, gap 6 and items 40 wide, the first two start at 0 and 46; the third
        // would end at 132 and wraps. The line_height test keeps an item wider than the area from
        // leaving an empty line above it.
        if (next_x - _hspacing > area.right() && line_height > 0) {
            x = area.x();
            y = y + line_height + _vspacing;
            next_x = x + item_size.width() + _hspacing;
            line_height = 0;
        }
        if (!test_only) item->setGeometry(QRect(QPoint(x, y), item_size));
        x = next_x;
        line_height = std::max(line_height, item_size.height());
    }
    return y + line_height - rect.y() + m.bottom();
}

}  // namespace corvan
