#pragma once

// RemoteInputTab: the remote input page: a two-line header, a row of three sub-page
// buttons (RSS, Newznab, FTP / SFTP; object names remote_subpage_rss, _newznab, _ftp) over
// a stack with the three sub-pages. The RSS and Newznab sub-pages are built here; the FTP
// sub-page comes from make_ftp_subpage (remote_input_tab.cpp), its one seam.
//
// The window hands the page the download queue (set_nzb_queue) through which fetched
// feed NZBs are queued with their output folder; shutdown() stops the sub-pages' workers.
//
// Threads: GUI thread only.

#include <QWidget>

#include <filesystem>
#include <optional>

#include "app/feeds/feed_handoff.h"
#include "gui/tab_context.h"

class QPushButton;
class QStackedWidget;

namespace corvan {

class DownloadTab;
class NewznabFeedPage;
class RssFeedPage;

// The feeds' way into the download page's queue: its reporting intake with each entry's
// own password and output folder (the page's input fields are never used).
feeds::QueueNzb download_page_queue(DownloadTab* page);

class RemoteInputTab : public QWidget {
    Q_OBJECT

public:
    explicit RemoteInputTab(const TabContext& ctx, QWidget* parent = nullptr);
    ~RemoteInputTab() override;

    void set_nzb_queue(const feeds::QueueNzb& queue);
    void set_ca_file(const std::optional<std::filesystem::path>& ca);
    void shutdown();

    RssFeedPage* rss_page() const { return _rss; }
    NewznabFeedPage* newznab_page() const { return _nzn; }
    QWidget* ftp_page() const { return _ftp; }
    QStackedWidget* stack() const { return _stack; }
    // Shows sub-page 0 (RSS), 1 (Newznab) or 2 (FTP).
    void show_subpage(int index);

private:
    TabContext _ctx;
    QStackedWidget* _stack = nullptr;
    QPushButton* _buttons[3] = {};
    RssFeedPage* _rss = nullptr;
    NewznabFeedPage* _nzn = nullptr;
    QWidget* _ftp = nullptr;
};

}  // namespace corvan
