#pragma once

// RemoteInputTab: the remote input page: a two-line header, a row of three sub-page
// buttons (RSS, Newznab, FTP / SFTP; object names remote_subpage_rss, _newznab, _ftp) over
// a stack with the three sub-pages. The RSS and Newznab sub-pages are built here; the FTP
// sub-page comes from make_ftp_subpage (remote_input_tab.cpp), its one seam.
//
// The window hands the page the download page (set_download_page), whose batch queue takes
// the fetched feed NZBs with their output folder, of the background polls and of the
// sub-pages' manual actions alike; shutdown() stops the sub-pages' workers.
//
// Threads: GUI thread only.

#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <memory>
#include <optional>

#include "app/feeds/feed_handoff.h"
#include "gui/tab_context.h"

class QPushButton;
class QStackedWidget;

namespace corvan {

class DownloadTab;
class NewznabFeedPage;
class RssFeedPage;

// The feeds' way into the download page's queue, a whole batch at a time, with each
// entry's own password and output folder (the page's input fields are never used): the
// page checks, parses and copies the NZBs on its worker and answers on the interface
// thread (DownloadTab::queue_nzb_files).
feeds::QueueBatch download_page_batch_queue(DownloadTab* page);

class RemoteInputTab : public QWidget {
    Q_OBJECT

public:
    explicit RemoteInputTab(const TabContext& ctx, QWidget* parent = nullptr);
    ~RemoteInputTab() override;

    // The queue of the sub-pages' manual actions (set_download_page sets the page's).
    void set_nzb_queue(const feeds::QueueBatch& queue);
    // The download page: its queue takes the feeds' NZBs and is started when a feed asks.
    void set_download_page(DownloadTab* page);
    // A batch of a background poll: handed to the download page's queue as one batch (its
    // NZBs are parsed and copied on the page's worker, the queue file written once; the
    // seen lists are written on the page's own writer thread), the download queue started
    // when a feed asks for it, and entries the queue refused shown on their feed page.
    // `done` (optional) gets the result once the page answered, on the interface thread.
    void take_background_batch(const std::vector<feeds::PollEntry>& entries, const std::filesystem::path& data_dir,
                               std::function<void(const feeds::HandoffResult&)> done = {});
    // Items a background poll gave up (maps of AppController::feed_items_given_up), shown
    // on the feed page of their kind.
    void show_given_up(const QVariantList& items);
    feeds::HistoryWriter& history_writer() { return *_history_writer; }
    // Background batches handed to the download page that it has not answered yet.
    int pending_batches() const { return _pending_batches; }
    void set_ca_file(const std::optional<std::filesystem::path>& ca);
    void shutdown();

    RssFeedPage* rss_page() const { return _rss; }
    NewznabFeedPage* newznab_page() const { return _nzn; }
    QWidget* ftp_page() const { return _ftp; }
    QStackedWidget* stack() const { return _stack; }
    // Shows sub-page 0 (RSS), 1 (Newznab) or 2 (FTP).
    void show_subpage(int index);

private:
    void _after_background_batch(const feeds::HandoffResult& result);
    TabContext _ctx;
    QStackedWidget* _stack = nullptr;
    QPushButton* _buttons[3] = {};
    RssFeedPage* _rss = nullptr;
    NewznabFeedPage* _nzn = nullptr;
    QWidget* _ftp = nullptr;
    QPointer<DownloadTab> _download_page;
    // Shared with the hand-offs in flight: one the download page answers after this page
    // went writes its seen lists itself.
    std::shared_ptr<feeds::HistoryWriter> _history_writer = std::make_shared<feeds::HistoryWriter>();
    int _pending_batches = 0;
};

}  // namespace corvan
