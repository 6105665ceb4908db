#pragma once

// The RSS preview as a model over its rows: the tick of a row is the first column's check
// state (drawn by the view, no widget per row); rows arrive by one insertion of a range,
// leave by one reset (the page keeps the view's selection across it), and the "queued"
// marks change by one dataChanged over the rows that changed.
//
// Threads: GUI thread only.

#include <QAbstractTableModel>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace corvan {

class RssPreviewModel final : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { CHECK, TITLE, SIZE, STATE, COLUMNS };
    struct Row {
        std::string guid;
        std::string feed;  // poll key of the feed ("" in older preview files)
        QString title;
        QString size;
        bool checked = false;
        bool queued = false;
        QString failure;  // why its NZB could not be fetched last ("" when it was not tried or came)
    };

    RssPreviewModel(QStringList headers, QString queued_text, QString failed_text = {}, QObject* parent = nullptr);

    // Rows added at the end (one insertion).
    void append(std::vector<Row> rows);
    // Keeps the rows for which `keep[r]` holds (one reset); false when nothing left.
    bool keep_rows(const std::vector<bool>& keep);
    // Ticks or clears the given rows (one dataChanged over their span).
    void set_checked(const std::vector<int>& rows, bool checked);
    // Marks the rows whose GUID `queued` holds, clears the others.
    void set_queued(const std::set<std::string>& queued);
    // Marks the rows whose GUID `failures` holds as not fetched, with the reason as their
    // tip (one pass over the rows, one dataChanged over the span that changed); an empty
    // reason clears the mark. A queued row shows "queued" whatever it says.
    void set_failures(const std::map<std::string, QString>& failures);
    const Row& row_at(int row) const { return _rows.at(static_cast<std::size_t>(row)); }
    int size() const { return static_cast<int>(_rows.size()); }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    QStringList _headers;
    QString _queued_text;
    QString _failed_text;
    std::vector<Row> _rows;
};

}  // namespace corvan
