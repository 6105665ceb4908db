#include "gui/tabs/backup/backup_history_model.h"

#include <QAbstractItemView>
#include <QCursor>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

#include "i18n/shown_numbers.h"

namespace corvan {

namespace {

constexpr int ID_ROLE = Qt::UserRole;
constexpr int MUTED_ROLE = Qt::UserRole + 1;
constexpr int BUTTON = 30;
constexpr int MARGIN = 2;
constexpr int SPACING = 2;

QString no_size() { return QString::fromUtf8("\u2014"); }

QString size_text(std::int64_t bytes) {
    return QString::fromStdString(shown_numbers().amount(static_cast<double>(bytes) / 1024.0, 0, ByteUnit::KB));
}

}  // namespace

BackupHistoryModel::BackupHistoryModel(QStringList headers, QObject* parent)
    : QAbstractTableModel(parent), _headers(std::move(headers)) {}

void BackupHistoryModel::set_rows(std::vector<Row> rows) {
    beginResetModel();
    _rows = std::move(rows);
    _sizes.assign(_rows.size(), no_size());
    endResetModel();
}

void BackupHistoryModel::set_sizes(const std::map<std::string, std::int64_t>& sizes) {
    int first = -1, last = -1;
    for (std::size_t r = 0; r < _rows.size(); ++r) {
        const auto it = _rows[r].nzb.empty() ? sizes.end() : sizes.find(_rows[r].nzb);
        const QString text = it == sizes.end() || it->second == NO_FILE ? no_size() : size_text(it->second);
        if (text == _sizes[r]) continue;
        _sizes[r] = text;
        if (first < 0) first = static_cast<int>(r);
        last = static_cast<int>(r);
    }
    if (first >= 0) emit dataChanged(index(first, SIZE), index(last, SIZE), {Qt::DisplayRole});
}

void BackupHistoryModel::set_muted(const QString& unit_id, bool muted) {
    for (std::size_t r = 0; r < _rows.size(); ++r) {
        if (_rows[r].id != unit_id || _rows[r].muted == muted) continue;
        _rows[r].muted = muted;
        const QModelIndex cell = index(static_cast<int>(r), ACTIONS);
        emit dataChanged(cell, cell);
    }
}

int BackupHistoryModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

int BackupHistoryModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : COLUMNS; }

QVariant BackupHistoryModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(_rows.size())) return {};
    const Row& row = _rows[static_cast<std::size_t>(index.row())];
    if (role == ID_ROLE) return row.id;
    if (role == MUTED_ROLE) return row.muted;
    if (role == Qt::ToolTipRole && index.column() == NAME && !row.source.isEmpty()) return row.source;
    if (role != Qt::DisplayRole) return {};
    switch (index.column()) {
        case NAME:
            return row.name;
        case SIZE:
            return _sizes[static_cast<std::size_t>(index.row())];
        case DATE:
            return row.date;
        case STATUS:
            return row.status;
        case PROGRESS:
            return QString::fromStdString(shown_numbers().percent(100, 0));
        default:
            return {};
    }
}

QVariant BackupHistoryModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < _headers.size())
        return _headers[section];
    return QAbstractTableModel::headerData(section, orientation, role);
}

// ---------------------------------------------------------------------------- buttons

BackupHistoryButtons::BackupHistoryButtons(QString mute_tip, QString unmute_tip, QString remove_tip, QObject* parent)
    : QStyledItemDelegate(parent),
      _mute_tip(std::move(mute_tip)),
      _unmute_tip(std::move(unmute_tip)),
      _remove_tip(std::move(remove_tip)) {}

QRect BackupHistoryButtons::button_rect(const QRect& cell, Button button) {
    const int x = cell.left() + MARGIN + (button == REMOVE ? BUTTON + SPACING : 0);
    const int y = cell.top() + std::max(0, (cell.height() - BUTTON) / 2);
    return {x, y, BUTTON, std::min(BUTTON, cell.height())};
}

void BackupHistoryButtons::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyledItemDelegate::paint(painter, option, QModelIndex());  // the cell's background and selection
    const bool muted = index.data(MUTED_ROLE).toBool();
    const QPoint mouse = option.widget ? option.widget->mapFromGlobal(QCursor::pos()) : QPoint(-1, -1);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    QFont font = option.font;
    font.setPixelSize(14);
    painter->setFont(font);
    for (const Button b : {MUTE, REMOVE}) {
        const QRect r = button_rect(option.rect, b);
        if ((option.state & QStyle::State_MouseOver) && r.contains(mouse)) {
            painter->setPen(Qt::NoPen);
            painter->setBrush(b == MUTE ? QColor(255, 255, 255, 25) : QColor(255, 80, 80, 38));
            painter->drawRoundedRect(r, 4, 4);
        }
        painter->setPen(b == REMOVE ? QColor(0xff, 0x55, 0x55) : option.palette.color(QPalette::Text));
        const QString glyph = QString::fromUtf8(b == REMOVE ? "\U0001F5D1" : muted ? "\U0001F507" : "\U0001F514");
        painter->drawText(r, Qt::AlignCenter, glyph);
    }
    painter->restore();
}

QSize BackupHistoryButtons::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    return {2 * MARGIN + 2 * BUTTON + SPACING, BUTTON};
}

bool BackupHistoryButtons::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                                       const QModelIndex& index) {
    if (event->type() != QEvent::MouseButtonRelease && event->type() != QEvent::MouseButtonPress &&
        event->type() != QEvent::MouseButtonDblClick)
        return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton) return false;
    const QPoint at = mouse->position().toPoint();
    for (const Button b : {MUTE, REMOVE}) {
        if (!button_rect(option.rect, b).contains(at)) continue;
        if (event->type() == QEvent::MouseButtonRelease) {
            const QString id = index.data(ID_ROLE).toString();
            if (b == MUTE) {
                emit mute_clicked(id);
            } else {
                emit remove_clicked(id);
            }
        }
        return true;  // a press on a button is the button's
    }
    return false;
}

bool BackupHistoryButtons::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                     const QModelIndex& index) {
    if (event->type() != QEvent::ToolTip) return QStyledItemDelegate::helpEvent(event, view, option, index);
    for (const Button b : {MUTE, REMOVE}) {
        if (!button_rect(option.rect, b).contains(event->pos())) continue;
        const QString tip = b == REMOVE ? _remove_tip : index.data(MUTED_ROLE).toBool() ? _unmute_tip : _mute_tip;
        QToolTip::showText(event->globalPos(), tip, view);
        return true;
    }
    QToolTip::hideText();
    event->ignore();
    return true;
}

}  // namespace corvan
