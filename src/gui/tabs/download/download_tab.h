#pragma once

// DownloadTab: placeholder frame of the download page. It receives NZB files and parsed
// nzblnk: links from outside (queued, not started), shares the upload engine's connection
// budget and 7-Zip lock, and reports its queue figures through dl_stats_updated
// ("pending", "completed", "speed_bps"). shutdown() stops its queue runner and everything
// it writes into the data folder.

#include <QStringList>
#include <QVariantMap>

#include <vector>

#include "gui/tabs/placeholder_page.h"

namespace corvan {

class ConnectionBudget;
class SevenZipMutex;

class DownloadTab : public PlaceholderPage {
    Q_OBJECT

public:
    explicit DownloadTab(const TabContext& ctx, QWidget* parent = nullptr)
        : PlaceholderPage(ctx, "\u2B07", "nav.download", parent) {}

    void add_nzb_file(const QString& path) { _queued_files.append(path); }
    void add_nzblnk(const QVariantMap& nzblnk_data) { _queued_links.push_back(nzblnk_data); }
    const QStringList& queued_files() const { return _queued_files; }
    const std::vector<QVariantMap>& queued_links() const { return _queued_links; }

    void set_shared_safeguards(ConnectionBudget* budget, SevenZipMutex* sevenz_mutex) {
        _connection_budget = budget;
        _sevenz_mutex = sevenz_mutex;
    }
    ConnectionBudget* connection_budget() const { return _connection_budget; }
    SevenZipMutex* sevenz_mutex() const { return _sevenz_mutex; }

    void shutdown() { _stopped = true; }
    bool stopped() const { return _stopped; }

signals:
    void dl_stats_updated(const QVariantMap& stats);

private:
    QStringList _queued_files;
    std::vector<QVariantMap> _queued_links;
    ConnectionBudget* _connection_budget = nullptr;
    SevenZipMutex* _sevenz_mutex = nullptr;
    bool _stopped = false;
};

}  // namespace corvan
