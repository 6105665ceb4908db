#pragma once

// The backup page's history table as a model over its rows, with the two action buttons of
// a row (mute the retention warnings, remove the entry) drawn by a delegate: no widget per
// row, one reset per change of the history, the NZB sizes filled in later by a range of
// dataChanged (the page measures them on a worker).
//
// Threads: GUI thread only.

#include <QAbstractTableModel>
#include <QStyledItemDelegate>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace corvan {

class BackupHistoryModel final : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { NAME, SIZE, DATE, STATUS, PROGRESS, ACTIONS, COLUMNS };
    // One shown row, its texts made once when the history changes.
    struct Row {
        QString id;
        QString name;
        QString source;  // the name's tooltip ("" = none)
        std::string nzb;
        QString date;
        QString status;
        bool muted = false;
    };
    static constexpr std::int64_t NO_FILE = -1;

    explicit BackupHistoryModel(QStringList headers, QObject* parent = nullptr);

    // Every row at once (one reset), in the order shown.
    void set_rows(std::vector<Row> rows);
    // Sizes of NZB files by path (NO_FILE: none there); the rows naming them change.
    void set_sizes(const std::map<std::string, std::int64_t>& sizes);
    // The mute state of the row of `unit_id` (its buttons' cell changes).
    void set_muted(const QString& unit_id, bool muted);
    const Row& row_at(int row) const { return _rows.at(static_cast<std::size_t>(row)); }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    QStringList _headers;
    std::vector<Row> _rows;
    std::vector<QString> _sizes;  // the size text of each row ("—" while unknown or without a file)
};

// Draws the mute and remove buttons of the actions column and reports a click on one.
class BackupHistoryButtons final : public QStyledItemDelegate {
    Q_OBJECT

public:
    enum Button { MUTE, REMOVE };
    // Tooltips: mute, unmute, remove.
    BackupHistoryButtons(QString mute_tip, QString unmute_tip, QString remove_tip, QObject* parent = nullptr);

    // Where `button` lies in a cell of the actions column.
    static QRect button_rect(const QRect& cell, Button button);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

signals:
    // The unit id of the row whose button was clicked.
    void mute_clicked(const QString& unit_id);
    void remove_clicked(const QString& unit_id);

private:
    QString _mute_tip, _unmute_tip, _remove_tip;
};

}  // namespace corvan
