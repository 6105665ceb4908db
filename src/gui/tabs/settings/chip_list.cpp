/*
 * Shows a list of strings as removable chips, rebuilding all of them on each call. A click on a
 * chip's button only emits its position; the list itself stays as it is until set_items is called
 * again.
 */
#include "gui/tabs/settings/chip_list.h"

#include <QAction>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "gui/widgets/flow_layout.h"

namespace corvan {

ChipList::ChipList(QWidget* parent) : QWidget(parent), _layout(new FlowLayout(this, 0, 6, 4)) {
    setStyleSheet("background: transparent;");
}

void ChipList::set_items(const QStringList& items) {
    while (QLayoutItem* item = _layout->takeAt(0)) {
        // Deletion is deferred because a rebuild may run from inside the clicked signal of one of
        // these buttons. The layout item does not own its widget, so each is freed separately.
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    _items = items;
    for (int i = 0; i < items.size(); ++i) {
        auto* chip = new QFrame;
        // QLabel derives from QFrame, so the style selects by this name to keep the border off the
        // label.
        chip->setObjectName("chip");
        chip->setStyleSheet(
            "QFrame#chip { background: #1e2a44; border: 1px solid #00d4ff; border-radius: 10px; }"
            "QLabel { color: #e0e0f0; font-size: 11px; border: none; }"
            "QPushButton { color: #ff6b6b; background: transparent; border: none; font-weight: bold; }");
        auto* row = new QHBoxLayout(chip);
        row->setContentsMargins(8, 2, 4, 2);
        row->setSpacing(4);
        auto* label = new QLabel(items[i]);
        // Plain text keeps markup in an item from being rendered.
        label->setTextFormat(Qt::PlainText);
        row->addWidget(label);
        auto* remove = new QPushButton(QString::fromUtf8("\u2715"));
        remove->setObjectName("chipRemove");
        remove->setFixedSize(18, 18);
        remove->setCursor(Qt::PointingHandCursor);
        connect(remove, &QPushButton::clicked, this, [this, i] { emit remove_clicked(i); });
        row->addWidget(remove);
        _layout->addWidget(chip);
    }
    updateGeometry();
}

}  // namespace corvan
