/*
 * Holds the preview rows in one vector and answers the view's queries from it, so each change to a
 * row has to be announced through the matching model signal. The bulk setters compare before
 * writing and report one span from the first to the last changed row, which may include unchanged
 * rows between them. A tick made in the view takes the same path as one set by code, since setData
 * hands over to set_checked.
 */
#include "gui/tabs/remote/rss_preview_model.h"

#include <algorithm>

namespace corvan {

RssPreviewModel::RssPreviewModel(QStringList headers, QString queued_text, QString failed_text, QObject* parent)
    : QAbstractTableModel(parent),
      _headers(std::move(headers)),
      _queued_text(std::move(queued_text)),
      _failed_text(std::move(failed_text)) {}

void RssPreviewModel::append(std::vector<Row> rows) {
    // An empty batch must stop here: the last row passed below would otherwise be one less than
    // the first, an invalid range.
    if (rows.empty()) return;
    const int first = size();
    // The last row is inclusive: with 3 rows present and 2 arriving, the range is 3 to 4.
    beginInsertRows({}, first, first + static_cast<int>(rows.size()) - 1);
    _rows.insert(_rows.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    endInsertRows();
}

bool RssPreviewModel::keep_rows(const std::vector<bool>& keep) {
    beginResetModel();
    std::vector<Row> kept;
    kept.reserve(_rows.size());
    for (std::size_t r = 0; r < _rows.size(); ++r) {
        // Rows beyond the end of a short `keep` stay, so only an explicit false removes one.
        // Moving rows out leaves the old vector hollow until the swap below, which the surrounding
        // reset covers.
        if (r >= keep.size() || keep[r]) kept.push_back(std::move(_rows[r]));
    }
    _rows = std::move(kept);
    endResetModel();
    return !_rows.empty();
}

void RssPreviewModel::set_checked(const std::vector<int>& rows, bool checked) {
    int first = -1, last = -1;
    for (const int r : rows) {
        // Skipping rows that already have the wanted state leaves the span empty when nothing
        // changes, and then no signal goes out.
        if (r < 0 || r >= size() || _rows[static_cast<std::size_t>(r)].checked == checked) continue;
        _rows[static_cast<std::size_t>(r)].checked = checked;
        // The list may be unsorted, so both ends are tracked: rows 5 and 2 give the span 2 to 5.
        first = first < 0 ? r : std::min(first, r);
        last = std::max(last, r);
    }
    if (first >= 0) emit dataChanged(index(first, CHECK), index(last, CHECK), {Qt::CheckStateRole});
}

void RssPreviewModel::set_queued(const std::set<std::string>& queued) {
    int first = -1, last = -1;
    for (std::size_t r = 0; r < _rows.size(); ++r) {
        // The set is the complete state, not an addition: a row missing from it loses its mark.
        const bool q = queued.count(_rows[r].guid) > 0;
        if (_rows[r].queued == q) continue;
        _rows[r].queued = q;
        if (first < 0) first = static_cast<int>(r);
        last = static_cast<int>(r);
    }
    if (first >= 0) emit dataChanged(index(first, STATE), index(last, STATE), {Qt::DisplayRole});
}

void RssPreviewModel::set_failures(const std::map<std::string, QString>& failures) {
    if (failures.empty()) return;
    int first = -1, last = -1;
    for (std::size_t r = 0; r < _rows.size(); ++r) {
        const auto it = failures.find(_rows[r].guid);
        // Unlike the queued marks, rows absent from the map keep their earlier failure.
        if (it == failures.end() || _rows[r].failure == it->second) continue;
        _rows[r].failure = it->second;
        if (first < 0) first = static_cast<int>(r);
        last = static_cast<int>(r);
    }
    if (first >= 0) emit dataChanged(index(first, STATE), index(last, STATE), {Qt::DisplayRole, Qt::ToolTipRole});
}

int RssPreviewModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : size(); }

int RssPreviewModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : COLUMNS; }

QVariant RssPreviewModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= size()) return {};
    const Row& row = _rows[static_cast<std::size_t>(index.row())];
    // The tick column answers only the check role, so it shows no text or tip.
    if (index.column() == CHECK) {
        if (role == Qt::CheckStateRole) return row.checked ? Qt::Checked : Qt::Unchecked;
        return {};
    }
    if (role == Qt::ToolTipRole && index.column() == TITLE) return row.title;
    if (role == Qt::ToolTipRole && index.column() == STATE && !row.queued && !row.failure.isEmpty()) return row.failure;
    if (role != Qt::DisplayRole) return {};
    switch (index.column()) {
        case TITLE:
            return row.title;
        case SIZE:
            return row.size;
        case STATE:
            // Queued wins over a stored failure, which is kept and shows again if the queued mark
            // is cleared.
            if (row.queued) return _queued_text;
            return row.failure.isEmpty() ? QString() : _failed_text;
        default:
            return {};
    }
}

bool RssPreviewModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || index.column() != CHECK || role != Qt::CheckStateRole || index.row() >= size()) return false;
    // Anything but Checked, a partial state included, clears the tick.
    set_checked({index.row()}, value.value<Qt::CheckState>() == Qt::Checked);
    return true;
}

Qt::ItemFlags RssPreviewModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (index.column() == CHECK) f |= Qt::ItemIsUserCheckable;
    return f;
}

QVariant RssPreviewModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < _headers.size())
        return _headers[section];
    return QAbstractTableModel::headerData(section, orientation, role);
}

}  // namespace corvan
