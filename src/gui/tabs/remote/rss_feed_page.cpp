/*
 * Shows RSS feed items in a preview table, from which the user downloads or dismisses them, and
 * polls the feeds by timer or on request. Poll results go from a worker through show_preview into
 * _append_preview, which drops known and dismissed items. _preview_items holds the stored records
 * and _preview_model the displayed rows; both keep the same order, so a row number is valid in
 * either, and every change has to be made to both. The two preview files are read on a worker at
 * the start, and polls that finish earlier wait in _pending_previews. Whether an item counts as
 * queued is read from the RSS seen list and not kept in the preview files.
 */
#include "gui/tabs/remote/rss_feed_page.h"

#include <algorithm>

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QItemSelection>
#include <QItemSelectionModel>
#include <QTableView>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <fstream>
#include <sstream>

#include "app/feeds/feed_history.h"
#include "core/system/file_safety.h"
#include "core/system/logging.h"
#include "core/system/queued_handover.h"
#include "gui/tabs/remote/rss_preview_model.h"
#include "gui/widgets/header_fit.h"

// The same logger name as in remote_input_tab.cpp, so messages of both appear under one name.
CORVAN_MODULE_LOGGER("src.gui.tabs.remote_input_tab")

namespace corvan {

namespace fs = std::filesystem;
using feeds::FeedKind;
using feeds::FeedRecord;
using feeds::NewznabItem;

namespace {

constexpr const char* PREVIEW_FILE = "rss_preview.json";
constexpr const char* DISMISSED_FILE = "rss_dismissed.json";

// The form in which an item is kept in memory and in the preview file. "feed" ties it to the feed
// it came from, for the filter; "size_str" serves as a fallback where "size" is not an integer.
Json preview_record(const NewznabItem& item, const std::string& feed_key) {
    return Json{{"title", item.title},
                {"size", item.size},
                {"size_str", item.size_str()},
                {"guid", item.guid},
                {"nzb_url", item.nzb_url},
                {"feed", feed_key}};
}

// The preview file may hold anything, so a missing key, a value of another type or a record that
// is no object gives an empty string. contains() has to come first: operator[] on a const object
// must not be used with a missing key.
std::string str_of(const Json& j, const char* key) {
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

// A missing file gives nullopt without a message, as on a first start; one that cannot be parsed
// gives nullopt and a warning. Callers go on with an empty list in both cases.
std::optional<Json> read_json(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    try {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return Json::parse(s.str());
    } catch (const std::exception& e) {
        log()->warn("{} unreadable: {}", file.filename().string(), e.what());
        return std::nullopt;
    }
}

QPushButton* small_button(const QString& text, const char* name, const QString& style, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(style);
    return b;
}

}  // namespace

RssFeedPage::RssFeedPage(const TabContext& ctx, QWidget* parent) : FeedEditorPage(ctx, FeedKind::Rss, parent) {
    setObjectName("remote_rss_page");
    // Two columns, so that list, editor and preview are all in view on a 1366 x 768 screen:
    // the feed list and its editor on the left (scrolling only when the window is smaller
    // still), the preview with its buttons on the right; the status line below both.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* columns = new QHBoxLayout;
    columns->setContentsMargins(16, 8, 16, 4);
    columns->setSpacing(14);
    outer->addLayout(columns, 1);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    auto* content = new QWidget(scroll);
    content->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* col = new QVBoxLayout(content);
    col->setSpacing(6);
    col->setContentsMargins(0, 0, 4, 0);
    scroll->setWidget(content);
    columns->addWidget(scroll, 11);

    auto* title = new QLabel(QStringLiteral("📡  ") + t("feeds.rss_feeds"), content);
    title->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: bold; color: #ff9800; background: transparent; border: none;"));
    col->addWidget(title);

    auto* group = new QGroupBox(t("feeds.feed_settings"), content);
    auto* form = new QFormLayout(group);
    form->setSpacing(5);
    form->setContentsMargins(10, 6, 10, 6);
    // Fills the list column and the form with the shared controls. The group with the form is
    // added to the column afterwards and so stands below the list.
    build_common(col, form, QStringLiteral("#ff9800"));
    _table->setMinimumHeight(90);
    _table->setMaximumHeight(QWIDGETSIZE_MAX);
    col->setStretchFactor(_table, 1);
    col->addWidget(group);

    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    auto* save = small_button(t("feeds.save_feed"), "rssSaveBtn",
                              QStringLiteral("QPushButton { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #ff9800, stop:1 #f57c00);"
                                             " color: white; border: none; font-size: 12px; font-weight: bold; border-radius: 6px; padding: 6px 16px; }"
                                             " QPushButton:hover { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #ffb74d, stop:1 #ff9800); }"),
                              content);
    save->setMinimumHeight(34);
    connect(save, &QPushButton::clicked, this, [this] { save_feed(); });
    auto* poll = small_button(t("feeds.poll_now"), "rssPollBtn",
                              QStringLiteral("QPushButton { background: #1a1a2e; color: #aaaacc; border: 1px solid #2a2a44; font-size: 12px;"
                                             " font-weight: bold; border-radius: 6px; padding: 6px 16px; }"
                                             " QPushButton:hover { background: #2a2a44; color: #ff9800; border-color: #ff9800; }"),
                              content);
    poll->setMinimumHeight(34);
    connect(poll, &QPushButton::clicked, this, [this] { poll_now(); });
    actions->addWidget(save);
    actions->addWidget(poll);
    actions->addStretch();
    col->addLayout(actions);

    auto* preview_group = new QGroupBox(t("feeds.preview"), this);
    auto* pv = new QVBoxLayout(preview_group);
    pv->setSpacing(6);
    // The headings stand in the model's column order, which the resize modes below refer to by
    // number: 0 tick, 1 title, 2 size, 3 state.
    _preview_model = new RssPreviewModel(
        {QStringLiteral("✓"), t("feeds.table_title"), t("feeds.table_size"), t("feeds.table_state")},
        t("feeds.preview_queued"), t("feeds.preview_not_fetched"), this);
    _preview = new QTableView(preview_group);
    _preview->setObjectName("rss_preview_table");
    _preview->setModel(_preview_model);
    _preview->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _preview->setMinimumHeight(150);
    _preview->setAlternatingRowColors(true);
    // Tab moves on to the next control instead of walking through the cells, so the buttons below
    // can be reached from the keyboard.
    _preview->setTabKeyNavigation(false);
    _preview->setSelectionBehavior(QAbstractItemView::SelectRows);
    _preview->verticalHeader()->setVisible(false);
    _preview->verticalHeader()->setDefaultSectionSize(30);
    _preview->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Fixed);
    _preview->setColumnWidth(0, 36);
    _preview->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    _preview->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Fixed);
    // At least 90 pixels, and more where the translated heading needs it: a heading of 120 gives
    // 120, one of 60 gives 90.
    _preview->setColumnWidth(2, std::max(90, header_text_width(_preview->horizontalHeader(), 2)));
    // The state column: "queued" for an item the seen list already holds.
    _preview->horizontalHeader()->setSectionResizeMode(3, QHeaderView::ResizeToContents);
    pv->addWidget(_preview, 1);
    auto* prow = new QHBoxLayout;
    prow->setSpacing(8);
    auto* sel = small_button(t("feeds.select_all"), "rssSelAllBtn",
                             QStringLiteral("QPushButton { background: #1a1a2e; color: #aaaacc; border: 1px solid #2a2a44; font-size: 11px;"
                                            " border-radius: 5px; padding: 4px 10px; }"
                                            " QPushButton:hover { background: #2a2a44; color: #00d4ff; border-color: #00d4ff; }"),
                             preview_group);
    connect(sel, &QPushButton::clicked, this, [this] { select_all_preview(); });
    auto* dl = small_button(t("feeds.dl_selected"), "rssDlSelBtn",
                            QStringLiteral("QPushButton { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #0f3460, stop:1 #00d4ff);"
                                           " color: white; border: none; font-size: 11px; font-weight: bold; border-radius: 5px; padding: 4px 14px; }"
                                           " QPushButton:hover { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #00d4ff, stop:1 #0f3460); }"),
                            preview_group);
    connect(dl, &QPushButton::clicked, this, [this] { download_selected(); });
    auto* rm = small_button(t("feeds.rm_selected"), "rssRmSelBtn",
                            QStringLiteral("QPushButton { background: #1a1a2e; color: #ff5252; border: 1px solid #3a0a0a; font-size: 11px;"
                                           " border-radius: 5px; padding: 4px 10px; }"
                                           " QPushButton:hover { background: #2a0a0a; color: #ff1744; border-color: #ff1744; }"),
                            preview_group);
    connect(rm, &QPushButton::clicked, this, [this] { remove_selected_preview(); });
    prow->addWidget(sel);
    prow->addWidget(dl);
    prow->addWidget(rm);
    prow->addStretch();
    pv->addLayout(prow);
    columns->addWidget(preview_group, 10);
    // The status line stays in sight below both columns.
    auto* status_row = new QWidget(this);
    auto* sr = new QVBoxLayout(status_row);
    sr->setContentsMargins(16, 4, 16, 8);
    sr->addWidget(_log);
    outer->addWidget(status_row);

    // Comes last, because the rows it brings back go into the model and the view made above.
    _restore();
}

// ---------------------------------------------------------------------------- preview files

void RssFeedPage::_restore() {
    const fs::path dir = data_dir();
    start_worker("rss-restore", [this, dir](std::stop_token stop) {
        // Held by shared_ptr so that the posted call can carry them and move the contents out at
        // the end without copying the records.
        auto dismissed = std::make_shared<std::set<std::string>>();
        auto items = std::make_shared<std::vector<Json>>();
        if (auto d = read_json(dir / DISMISSED_FILE); d && d->is_array()) {
            for (const Json& g : *d) {
                if (g.is_string()) dismissed->insert(g.get<std::string>());
            }
        }
        if (auto p = read_json(dir / PREVIEW_FILE); p && p->is_array()) {
            for (Json& j : *p) {
                // Records without a guid are dropped: duplicates, dismissals and the queued mark
                // all go by it. _append_preview would skip them too.
                if (j.is_object() && !str_of(j, "guid").empty()) items->push_back(std::move(j));
            }
        }
        if (stop.stop_requested()) return;
        handover::post_to(this, [this, dismissed, items] { _on_restored(std::move(*dismissed), std::move(*items)); });
    });
}

// Runs on the GUI thread when both files have been read. The dismissed list is merged before any
// row is added, because _append_preview checks against it; in the other order, items removed
// earlier would come back.
void RssFeedPage::_on_restored(std::set<std::string> dismissed, std::vector<Json> items) {
    // merge() adds to what is there, so a guid already in _dismissed stays.
    _dismissed.merge(dismissed);
    _restored = true;
    // report is false: the rows have just been read from the file, so there is no need to write
    // them back or to announce them as new.
    if (!items.empty()) _append_preview(items, false, {});
    // The polls shown while the files were read, merged now (the dismissed list is known).
    auto pending = std::move(_pending_previews);
    _pending_previews.clear();
    for (const auto& [records, feed_key] : pending) _append_preview(records, true, feed_key);
}

// Failures are logged and go no further: the preview in memory stays usable, and the next change
// tries to write again.
void RssFeedPage::_save_preview() const {
    try {
        Json list = Json::array();
        for (const auto& j : _preview_items) list.push_back(j);
        fs::create_directories(data_dir());
        // Non-ASCII characters are escaped, and invalid UTF-8, which a feed title may contain, is
        // replaced; by default dump() would throw on it and the whole list would go unsaved. The
        // list is complete before the write starts.
        file_safety::write_atomic(data_dir() / PREVIEW_FILE, list.dump(2, ' ', true, Json::error_handler_t::replace));
    } catch (const std::exception& e) {
        log()->warn("RSS preview not saved: {}", e.what());
    }
}

// Writes the set as a JSON array on one line, with ", " between the entries. Two guids a and b
// give ["a", "b"], an empty set gives [], and _restore reads either back as an array.
void RssFeedPage::_save_dismissed() const {
    try {
        std::string text = "[";
        bool first = true;
        for (const auto& g : _dismissed) {
            if (!first) text += ", ";
            first = false;
            // Each guid goes through the JSON writer, so quotes and backslashes in it are escaped
            // and cannot break the array.
            text += Json(g).dump(-1, ' ', true, Json::error_handler_t::replace);
        }
        text += "]";
        fs::create_directories(data_dir());
        file_safety::write_atomic(data_dir() / DISMISSED_FILE, text);
    } catch (const std::exception& e) {
        log()->warn("Dismissed RSS items not saved: {}", e.what());
    }
}

// ---------------------------------------------------------------------------- load and timer

void RssFeedPage::load() {
    FeedEditorPage::load();
    if (!_ctx.config) return;
    int minutes = 5;
    for (const auto& r : feeds::feeds_from_json(_feeds, FeedKind::Rss)) {
        if (r.enabled && !r.auto_dl) {
            // One timer serves all previewed feeds, and the first enabled feed without automatic
            // download sets its pace, kept between 5 minutes and a day. An interval of 2 becomes
            // 5, which is 300000 ms; the upper end, 86400000 ms, still fits an int. With no such
            // feed it stays at 5.
            minutes = std::clamp(r.interval, 5, 1440);
            break;
        }
    }
    _auto_timer = new QTimer(this);
    _auto_timer->setObjectName("_rss_auto_timer");
    connect(_auto_timer, &QTimer::timeout, this, [this] { auto_poll_preview(); });
    _auto_timer->start(minutes * 60 * 1000);
    // The first preview 10 s after loading; a named member, so the window's close stops it too.
    _start_timer = new QTimer(this);
    _start_timer->setObjectName("_rss_start_timer");
    _start_timer->setSingleShot(true);
    connect(_start_timer, &QTimer::timeout, this, [this] { auto_poll_preview(); });
    _start_timer->start(10'000);
}

// ---------------------------------------------------------------------------- polls

void RssFeedPage::auto_poll_preview() {
    for (const FeedRecord& r : feeds::feeds_from_json(_feeds, FeedKind::Rss)) {
        if (!r.enabled || r.auto_dl || r.url.empty()) continue;
        feeds::PollOptions options;
        options.data_dir = data_dir();
        // A preview only looks: no NZB is fetched, and rejected items are not recorded.
        options.fetch_nzbs = false;
        options.record_rejected = false;
        start_worker("rss-auto-preview-" + (r.has_name ? r.name : std::string("unknown")),
                     [this, r, options](std::stop_token stop) mutable {
                         options.net = net(stop);
                         const feeds::PollOutcome out = feeds::poll_feed(r, options);
                         if (stop.stop_requested()) return;
                         // The key is copied out of the worker's record, so the rows are tagged
                         // with the feed that was polled, whichever feed is selected by then.
                         handover::post_to(this, [this, out, key = r.poll_key()] {
                             if (!show_poll_problem(out, "feeds.rss_auto_error")) {
                                 show_preview(out.total, out.new_count, out.accepted, key);
                             }
                         });
                     });
    }
}

// Polls the feed as it stands in the form, saved or not. Its automatic download flag decides the
// rest: with it the new NZBs are fetched and handed to the queue, without it the items go to the
// preview.
void RssFeedPage::poll_now() {
    FeedRecord r = record_from_form();
    // The empty address is caught first, to give the clearer message of the two.
    if (r.url.empty()) {
        set_log(t("feeds.rss_url_required"), QStringLiteral("#ff5252"));
        return;
    }
    if (!feeds::is_feed_address(r.url)) {
        set_log(t("feeds.err_url"), QStringLiteral("#ff5252"));
        return;
    }
    set_log(t("feeds.rss_polling"), QStringLiteral("#ffab00"));
    feeds::PollOptions options;
    options.data_dir = data_dir();
    // Both follow the flag: rejected items are recorded only by a poll that really downloads, so a
    // look at the preview leaves no such trace.
    options.fetch_nzbs = r.auto_dl;
    options.record_rejected = r.auto_dl;
    options.fallback_dl_dir = form_output_dir();
    r.dl_dir.clear();  // the output folder is the form's, else download_dir
    start_worker("rss-manual-poll", [this, r, options](std::stop_token stop) mutable {
        options.net = net(stop);
        const feeds::PollOutcome out = feeds::poll_feed(r, options);
        if (stop.stop_requested()) return;
        handover::post_to(this, [this, out, auto_dl = r.auto_dl, key = r.poll_key()] {
            if (show_poll_problem(out, "feeds.rss_error")) return;
            if (!auto_dl) {
                show_preview(out.total, out.new_count, out.accepted, key);
            } else if (!out.fetched.empty() || out.total > 0 || out.new_count > 0) {
                // The failures are copied into the callback because it runs when the queue has
                // answered, after this call and its `out` are gone.
                show_queued(out.fetched, out.total, out.failures.size(),
                            [this, failures = out.failures](const feeds::HandoffResult&) { show_failures(failures); });
            }
        });
    });
}

// ---------------------------------------------------------------------------- preview table

void RssFeedPage::show_preview(int total, int /*new_count*/, const std::vector<NewznabItem>& items,
                               const std::string& feed_key) {
    // Nothing to add: the status line gives the number of items the feed listed, and the preview
    // and its file stay as they are.
    if (items.empty()) {
        set_log(t("feeds.no_results", {{"total", total}}));
        return;
    }
    std::vector<Json> records;
    records.reserve(items.size());
    for (const auto& i : items) records.push_back(preview_record(i, feed_key));
    // Until the files are read, neither the dismissed guids nor the older rows are known. Adding
    // now could bring back dismissed items, and the save that follows would replace the old file
    // with the new rows alone. _on_restored adds these later.
    if (!_restored) {
        _pending_previews.emplace_back(std::move(records), feed_key);
        return;
    }
    _append_preview(records, true, feed_key);
}

// Adds the items that are not yet shown and not dismissed, then brings hidden rows and queued
// marks up to date. With report it also writes the status line and the file. feed_key is used for
// the counts only; the rows take their feed from the records.
void RssFeedPage::_append_preview(const std::vector<Json>& items, bool report, const std::string& feed_key) {
    std::set<std::string> known;
    for (const auto& j : _preview_items) known.insert(str_of(j, "guid"));
    int added = 0;
    std::vector<RssPreviewModel::Row> rows;
    for (const Json& j : items) {
        const std::string guid = str_of(j, "guid");
        // known grows with each item added, so a guid listed twice in one poll gives one row. For
        // guids a, b, a, c with b dismissed, a and c are added and `added` is 2.
        if (guid.empty() || known.count(guid) || _dismissed.count(guid)) continue;
        known.insert(guid);
        // Record and row are added under the same condition and in the same order. A `continue`
        // between the two would shift all later rows against their records.
        _preview_items.push_back(j);
        RssPreviewModel::Row row;
        row.guid = guid;
        row.feed = str_of(j, "feed");
        // The masked title is for display; _preview_items keeps the title as it came, which
        // download_selected passes on.
        row.title = QString::fromStdString(feeds::masked_title(str_of(j, "title")));
        // The size as the interface writes it now; a row stored in another language keeps
        // its text only where it holds no size in bytes.
        const bool has_size = j.contains("size") && j["size"].is_number_integer();
        row.size = QString::fromStdString(has_size ? feeds::size_text(j["size"].get<std::int64_t>()) : str_of(j, "size_str"));
        rows.push_back(std::move(row));
        ++added;
    }
    _preview_model->append(std::move(rows));
    // New rows arrive visible, so the filter has to run after each append, or items of other feeds
    // would show.
    _apply_preview_filter();
    // The keyboard's place in the preview: Space ticks the current row.
    if (!_preview->currentIndex().isValid() && _preview_model->size() > 0)
        _preview->selectionModel()->setCurrentIndex(_preview_model->index(0, RssPreviewModel::CHECK),
                                                    QItemSelectionModel::NoUpdate);
    _mark_queued();
    if (!report) return;
    // This feed's new rows, this feed's rows, and the rows of every feed, each named.
    int feed_rows = 0;
    for (const auto& j : _preview_items) {
        // Counted from the records, hidden rows included. Example: 3 new rows for a feed that had
        // 4, next to 10 of other feeds, are reported as added 3, feed total 7, total 17.
        if (str_of(j, "feed") == feed_key) ++feed_rows;
    }
    set_log(t("feeds.rss_added", {{"added", added}, {"feed_total", feed_rows}, {"total", _preview_model->size()}}),
            QStringLiteral("#00e676"));
    _save_preview();
}

// Opens the seen list anew on each call, because background polls write to it as well. The
// returned set lets download_selected decide by the same state the rows now show.
std::set<std::string> RssFeedPage::_mark_queued() {
    // A row stays in the preview after a background poll or another feed queued its
    // release; the seen list says which, and the row says "queued".
    std::set<std::string> queued;
    const auto history = feeds::FeedHistory::open(feeds::history_path(data_dir(), FeedKind::Rss));
    for (const Json& j : _preview_items) {
        const std::string guid = str_of(j, "guid");
        if (history->contains(guid)) queued.insert(guid);
    }
    _preview_model->set_queued(queued);
    return queued;
}

void RssFeedPage::set_preview_checked(int row, bool checked) { _preview_model->set_checked({row}, checked); }

// Ticked rows that are hidden by the feed filter are left out, so download and removal act on what
// the user can see. The numbers are in ascending order and valid until rows are added or removed.
std::vector<int> RssFeedPage::_checked_rows() const {
    std::vector<int> rows;
    for (int r = 0; r < _preview_model->size(); ++r) {
        if (_preview->isRowHidden(r)) continue;  // another feed's item
        if (_preview_model->row_at(r).checked) rows.push_back(r);
    }
    return rows;
}

// Works as a toggle on the visible rows: with 2 of 3 ticked all 3 become ticked, and the next
// click unticks them. Ticks on hidden rows are left alone.
void RssFeedPage::select_all_preview() {
    std::vector<int> shown;
    bool all_checked = true;
    for (int r = 0; r < _preview_model->size(); ++r) {
        if (_preview->isRowHidden(r)) continue;
        shown.push_back(r);
        if (!_preview_model->row_at(r).checked) all_checked = false;
    }
    _preview_model->set_checked(shown, !all_checked);
}

// The one place where rows leave the preview: it cuts records and model by the same list, which
// keeps them in step. keep has one flag per row, true to stay. Selection and keyboard position are
// noted by guid first, because row numbers change.
void RssFeedPage::_keep_preview_rows(const std::vector<bool>& keep) {
    QItemSelectionModel* selection = _preview->selectionModel();
    std::set<std::string> selected;
    // The guids are copied before the model changes; afterwards the old indexes would point at
    // other rows or none.
    for (const QModelIndex& i : selection->selectedRows()) selected.insert(_preview_model->row_at(i.row()).guid);
    const QModelIndex current = selection->currentIndex();
    const std::string current_guid = current.isValid() ? _preview_model->row_at(current.row()).guid : std::string();
    std::vector<Json> kept;
    kept.reserve(_preview_items.size());
    for (std::size_t r = 0; r < _preview_items.size(); ++r) {
        // Records beyond the end of keep stay, so a list that is too short removes nothing by
        // accident.
        if (r >= keep.size() || keep[r]) kept.push_back(std::move(_preview_items[r]));
    }
    _preview_items = std::move(kept);
    _preview_model->keep_rows(keep);
    _apply_preview_filter();
    // The selection again, as runs of rows.
    QItemSelection again;
    const int last_column = RssPreviewModel::COLUMNS - 1;
    int run = -1;
    // Goes one step past the last row, so that a run reaching the end is closed as well. With rows
    // 0 to 3, row 1 removed and 0, 2 and 3 selected, the rows left are 0 to 2, and they form one
    // range instead of three.
    for (int r = 0; r <= _preview_model->size(); ++r) {
        const bool in = r < _preview_model->size() && selected.count(_preview_model->row_at(r).guid);
        if (in && run < 0) run = r;
        if (!in && run >= 0) {
            again.select(_preview_model->index(run, 0), _preview_model->index(r - 1, last_column));
            run = -1;
        }
    }
    if (!current_guid.empty()) {
        for (int r = 0; r < _preview_model->size(); ++r) {
            if (_preview_model->row_at(r).guid != current_guid) continue;
            // NoUpdate moves the keyboard position without touching the selection. If the current
            // row itself was removed, no guid matches and nothing is set here.
            selection->setCurrentIndex(_preview_model->index(r, current.column()), QItemSelectionModel::NoUpdate);
            break;
        }
    }
    // Selects all runs in one call, so the view is told once and not row by row.
    if (!again.isEmpty()) selection->select(again, QItemSelectionModel::Select);
}

// Removed items are put on the dismissed list, so later polls do not bring them back;
// _drop_preview_items, in contrast, leaves that list alone.
void RssFeedPage::remove_selected_preview() {
    const std::vector<int> rows = _checked_rows();
    if (rows.empty()) {
        set_log(t("feeds.rss_none_selected"), QStringLiteral("#ffab00"));
        return;
    }
    std::vector<bool> keep(_preview_items.size(), true);
    for (const int r : rows) {
        if (r >= static_cast<int>(_preview_items.size())) continue;
        const std::string guid = str_of(_preview_items[static_cast<std::size_t>(r)], "guid");
        if (!guid.empty()) _dismissed.insert(guid);
        keep[static_cast<std::size_t>(r)] = false;
    }
    // Comes after the loop: the numbers in rows refer to the list before the cut and would be
    // wrong after the first removal.
    _keep_preview_rows(keep);
    _save_dismissed();
    set_log(t("feeds.rss_removed", {{"count", rows.size()}, {"remaining", _preview_model->size()}}));
    _save_preview();
}

// Fetches the ticked items on a worker and hands the NZBs to the download queue. Items pass
// through _in_flight from here until `settled` runs; the set is touched on the GUI thread only and
// so needs no lock.
void RssFeedPage::download_selected() {
    // Refreshes the marks before anything is chosen: a background poll may have queued a ticked
    // item since the table was last updated.
    const std::set<std::string> queued = _mark_queued();
    std::vector<NewznabItem> items;
    QStringList already;  // ticked items the download queue already has
    for (const int r : _checked_rows()) {
        if (r >= static_cast<int>(_preview_items.size())) continue;
        const Json& j = _preview_items[static_cast<std::size_t>(r)];
        NewznabItem item;
        item.title = str_of(j, "title");
        item.nzb_url = str_of(j, "nzb_url");
        item.guid = str_of(j, "guid");
        item.size = j.contains("size") && j["size"].is_number_integer() ? j["size"].get<std::int64_t>() : 0;
        // An item whose fetch is still running is not handed over a second time.
        if (item.guid.empty() || _in_flight.count(item.guid)) continue;
        // Left out of the fetch and listed in the status instead, so the user learns why a ticked
        // row is not downloaded again.
        if (queued.count(item.guid)) {
            already << QString::fromStdString(feeds::masked_title(item.title));
            continue;
        }
        items.push_back(std::move(item));
    }
    const QString already_text =
        already.isEmpty() ? QString()
                          : t("feeds.already_queued", {{"count", already.size()}, {"list", already.join('\n').toStdString()}});
    if (items.empty()) {
        set_log(already.isEmpty() ? t("feeds.rss_none_selected") : already_text, QStringLiteral("#ffab00"));
        return;
    }
    // Marked before the worker starts, so a second click while the fetch runs skips these items.
    for (const auto& i : items) _in_flight.insert(i.guid);
    QString progress = t("feeds.rss_dl_progress", {{"count", items.size()}});
    if (!already.isEmpty()) progress += "\n" + already_text;
    set_log(progress, QStringLiteral("#ffab00"));
    // Read from the form now, as the worker must not touch widgets and the user may change the
    // folder meanwhile.
    const std::string out_dir = form_output_dir();
    start_worker("rss-dl-selected", [this, items, out_dir](std::stop_token stop) {
        std::vector<feeds::FetchFailure> failures;
        auto fetched = feeds::fetch_items(items, FeedKind::Rss, out_dir, data_dir(), net(stop), &failures);
        if (stop.stop_requested()) return;
        handover::post_to(this, [this, fetched, failures, items] {
            // Once the download queue answered (the items stay in flight until then):
            // handed over now or before, or given up, they are recorded as seen and leave
            // the preview.
            auto settled = [this, failures, items](const feeds::HandoffResult&) {
                // Covers all items asked for, failed ones too, so that a failed item can be tried
                // again.
                for (const auto& i : items) _in_flight.erase(i.guid);
                show_failures(failures);
                // A row whose NZB did not come stays, and says so, with the reason as its tip.
                std::map<std::string, QString> reasons;
                // Keyed by guid, not by row number, since rows may have come or gone during the
                // fetch.
                for (const auto& f : failures) reasons[f.guid] = QString::fromStdString(f.reason);
                _preview_model->set_failures(reasons);
                // Opened after the answer, so it holds what the hand-off recorded. The list
                // decides which rows go: an item that is not in it stays in the preview and can be
                // downloaded later.
                const auto history = feeds::FeedHistory::open(feeds::history_path(data_dir(), FeedKind::Rss));
                std::set<std::string> gone;
                for (const auto& i : items) {
                    if (history->contains(i.guid)) gone.insert(i.guid);
                }
                _drop_preview_items(gone);
            };
            if (fetched.empty()) {
                set_log(t("feeds.fetch_failed", {{"count", items.size()}}), QStringLiteral("#ff5252"));
                // With nothing fetched there is no hand-off to wait for, so the clean-up is called
                // directly with an empty result. Without it the items would stay in flight and be
                // skipped from then on.
                settled({});
            } else {
                show_queued(fetched, 0, 0, std::move(settled));
            }
        });
    });
}

// Takes rows out because they are dealt with, not because the user dismissed them. guids that have
// no row are ignored, and the file is written only if a row really went.
void RssFeedPage::_drop_preview_items(const std::set<std::string>& guids) {
    if (guids.empty()) return;
    bool changed = false;
    std::vector<bool> keep(_preview_items.size(), true);
    for (std::size_t r = 0; r < _preview_items.size(); ++r) {
        if (!guids.count(str_of(_preview_items[r], "guid"))) continue;
        keep[r] = false;
        changed = true;
    }
    if (!changed) return;
    _keep_preview_rows(keep);
    _save_preview();
}

// poll_key is also what the polls store in a row's feed, so the comparison in the filter holds.
// Rows of other feeds are hidden, not removed, and return when their feed is selected.
void RssFeedPage::feed_selected(const FeedRecord& record) {
    _preview_feed = record.poll_key();
    _apply_preview_filter();
    _mark_queued();
}

void RssFeedPage::_apply_preview_filter() {
    for (int r = 0; r < _preview_model->size(); ++r) {
        // A row is hidden only if a feed is selected, the row names a feed and the two differ.
        // With feed A selected, rows of A and rows without a feed show and rows of B do not; with
        // no key set all rows show.
        const std::string& feed = _preview_model->row_at(r).feed;
        // Rows of older preview files name no feed: they stay in sight.
        _preview->setRowHidden(r, !_preview_feed.empty() && !feed.empty() && feed != _preview_feed);
    }
}

}  // namespace corvan
