#include "gui/tabs/remote/ftp_listing_model.h"

#include <QDateTime>

namespace corvan {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

QString date_text(const remote::FtpListingEntry& e) {
    if (!e.date_str.empty()) return q(e.date_str);
    if (e.mtime != 0)
        return QDateTime::fromSecsSinceEpoch(e.mtime).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    return QStringLiteral("\u2014");
}

}  // namespace

FtpListingModel::FtpListingModel(QStringList headers, QObject* parent)
    : QAbstractTableModel(parent), _headers(std::move(headers)) {}

void FtpListingModel::set_listing(Listing listing) {
    beginResetModel();
    _listing = std::move(listing);
    endResetModel();
}

const remote::FtpListingEntry* FtpListingModel::entry(int row) const {
    if (!_listing || row < 0 || static_cast<std::size_t>(row) >= _listing->size()) return nullptr;
    return &(*_listing)[static_cast<std::size_t>(row)];
}

int FtpListingModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() || !_listing ? 0 : static_cast<int>(_listing->size());
}

int FtpListingModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : COLUMNS; }

QVariant FtpListingModel::data(const QModelIndex& index, int role) const {
    const remote::FtpListingEntry* e = index.isValid() ? entry(index.row()) : nullptr;
    if (!e || role != Qt::DisplayRole) return {};
    switch (index.column()) {
        case ICON:
            return e->is_dir ? QStringLiteral("\U0001F4C1") : QStringLiteral("\U0001F4C4");
        case NAME:
            return q(e->name);
        case SIZE:
            return e->is_dir ? QStringLiteral("\u2014") : q(remote::table_size_text(e->size));
        case DATE:
            return date_text(*e);
        default:
            return {};
    }
}

QVariant FtpListingModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < _headers.size())
        return _headers[section];
    return QAbstractTableModel::headerData(section, orientation, role);
}

}  // namespace corvan
