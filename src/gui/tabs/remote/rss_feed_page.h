#pragma once

// RssFeedPage: the RSS sub-page of the remote input page. Besides the shared feed list
// and editor it previews the new items of every enabled feed that does not download on
// its own (a timer of the first such feed's interval, and 10 s after loading), lets the
// user pick preview rows and fetch their NZBs into the download queue, and dismiss rows
// for good. A row whose release the seen list already holds (a background poll or another
// feed queued it) is marked "queued" and is not fetched again when picked. "Poll now" polls the feed in the editor: with automatic download its new
// items are fetched and queued at once, otherwise they go to the preview.
//
// Files in the data folder: `rss_preview.json` (the preview rows, 2-space indent, ASCII
// escapes) and `rss_dismissed.json` (one line), both written atomically; the seen history
// `rss_history.json` and the NZB cache `nzb_cache` are the feeds' own (app/feeds).
//
// The preview is a model over its rows (RssPreviewModel): the tick is the first column's
// check state, rows come in one insertion and leave in one batch.
//
// Threads: GUI thread; polls, fetches and the reading of the preview files at the start on
// owned workers that report by queued calls.

#include <QStringList>

#include <set>

#include "gui/tabs/remote/feed_editor_page.h"

class QTableView;
class QTimer;

namespace corvan {

class RssPreviewModel;

class RssFeedPage : public FeedEditorPage {
    Q_OBJECT

public:
    explicit RssFeedPage(const TabContext& ctx, QWidget* parent = nullptr);

    void load() override;

    // Actions (buttons and the preview timer).
    void poll_now();
    void auto_poll_preview();
    void select_all_preview();
    void remove_selected_preview();
    void download_selected();

    // Merges polled items of the feed with this poll key into the preview (rows for unseen,
    // undismissed GUIDs). While a feed is selected, only its rows are in sight.
    void show_preview(int total, int new_count, const std::vector<feeds::NewznabItem>& items,
                      const std::string& feed_key = {});

    QTableView* preview_table() const { return _preview; }
    RssPreviewModel* preview_model() const { return _preview_model; }
    const std::vector<Json>& preview_items() const { return _preview_items; }
    const std::set<std::string>& dismissed() const { return _dismissed; }
    QTimer* auto_timer() const { return _auto_timer; }
    QTimer* start_timer() const { return _start_timer; }
    void set_preview_checked(int row, bool checked);
    // True once the preview and the dismissed list of the last run have been read.
    bool preview_restored() const { return _restored; }
    // The rows whose release the download queue took leave the preview (one batch).
    void _drop_preview_items(const std::set<std::string>& guids);

protected:
    QString default_name(int number) const override { return QStringLiteral("RSS Feed %1").arg(number); }
    void feed_selected(const feeds::FeedRecord& record) override;

private:
    void _append_preview(const std::vector<Json>& items, bool report, const std::string& feed_key);
    // Marks the rows whose GUID the seen list holds as queued; returns those GUIDs.
    std::set<std::string> _mark_queued();
    void _save_preview() const;
    void _save_dismissed() const;
    // Reads the preview files on a worker; the rows arrive in one insertion.
    void _restore();
    void _on_restored(std::set<std::string> dismissed, std::vector<Json> items);
    // Keeps the rows for which `keep[r]` holds, in one batch; the view's selection and its
    // current row stay on the rows they were on.
    void _keep_preview_rows(const std::vector<bool>& keep);
    std::vector<int> _checked_rows() const;
    void _apply_preview_filter();

    QTableView* _preview = nullptr;
    RssPreviewModel* _preview_model = nullptr;
    QTimer* _auto_timer = nullptr;
    QTimer* _start_timer = nullptr;
    std::vector<Json> _preview_items;
    std::set<std::string> _dismissed;
    std::set<std::string> _in_flight;  // GUIDs whose "download selected" fetch runs
    std::string _preview_feed;         // poll key of the selected feed; empty: all rows
    bool _restored = false;            // the files of the last run have been read
    // Polls shown before that, with their feed's poll key: merged once it has been read.
    std::vector<std::pair<std::vector<Json>, std::string>> _pending_previews;
};

}  // namespace corvan
