#pragma once

// The FTP/SFTP browser's listing as a model over the listing the worker made (shared, never
// copied into items): a listing or its refresh is one reset, whatever its length; the texts
// of a row are made when the view asks for them.
//
// Threads: GUI thread only (the listing itself is immutable once handed over).

#include <QAbstractTableModel>

#include <memory>
#include <vector>

#include "app/remote/ftp_listing.h"

namespace corvan {

class FtpListingModel final : public QAbstractTableModel {
    Q_OBJECT

public:
    using Listing = std::shared_ptr<const std::vector<remote::FtpListingEntry>>;
    enum Column { ICON, NAME, SIZE, DATE, COLUMNS };

    explicit FtpListingModel(QStringList headers, QObject* parent = nullptr);

    // Shows `listing` (one reset); null shows nothing.
    void set_listing(Listing listing);
    const Listing& listing() const { return _listing; }
    // The entry of `row`, or null outside the listing.
    const remote::FtpListingEntry* entry(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    QStringList _headers;
    Listing _listing;
};

}  // namespace corvan
