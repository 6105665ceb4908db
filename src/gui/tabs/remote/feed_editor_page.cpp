#include "gui/tabs/remote/feed_editor_page.h"

#include "utils/nzb_handler.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "app/feeds/feed_history.h"
#include "core/settings/config_manager.h"
#include "core/settings/settings_keys.h"
#include "core/system/app_paths.h"
#include "core/system/logging.h"
#include "core/system/queued_handover.h"
#include "core/system/text.h"
#include "gui/widgets/card_frame.h"
#include "gui/widgets/header_fit.h"
#include "gui/widgets/info_tooltip.h"
#include "gui/widgets/styled_button.h"
#include "i18n/shown_numbers.h"

CORVAN_MODULE_LOGGER("src.gui.tabs.remote_input_tab")

namespace corvan {

namespace fs = std::filesystem;
using feeds::FeedKind;
using feeds::FeedRecord;

namespace {

constexpr auto STATUS_STYLE =
    "color: %1; font-size: 11px; padding: 10px; background: #0d0d1a; border: 1px solid #1e2a44; border-radius: 6px;";
constexpr auto DELETE_STYLE =
    "QPushButton { font-weight: bold; font-size: 12px; color: #ff4444; background: #2a1a1a; border: 1px solid #ff4444;"
    " border-radius: 3px; padding: 2px; } QPushButton:hover { background: #ff4444; color: white; }";

std::string text_of(const QLineEdit* e) { return trim(e->text().toStdString()); }

QWidget* centred(QWidget* inner) {
    auto* box = new QWidget;
    auto* l = new QHBoxLayout(box);
    l->setContentsMargins(0, 0, 0, 0);
    l->setAlignment(Qt::AlignCenter);
    l->addWidget(inner);
    box->setStyleSheet(QStringLiteral("background: transparent;"));
    return box;
}

}  // namespace

FeedEditorPage::FeedEditorPage(const TabContext& ctx, FeedKind kind, QWidget* parent)
    : QWidget(parent), _ctx(ctx), _kind(kind), _data_dir(ctx.data_dir.empty() ? get_data_dir() : ctx.data_dir) {}

FeedEditorPage::~FeedEditorPage() { shutdown(); }

const char* FeedEditorPage::list_key() const {
    return _kind == FeedKind::Rss ? feeds::RSS_FEEDS_KEY : feeds::NZN_FEEDS_KEY;
}

void FeedEditorPage::build_common(QVBoxLayout* top, QFormLayout* form, const QString& accent) {
    const bool rss = _kind == FeedKind::Rss;
    _table = new QTableWidget(0, rss ? 4 : 5, this);
    _table->setObjectName(rss ? "rss_feed_table" : "nzn_feed_table");
    QStringList headers = {t("feeds.table_active"), t("feeds.table_name"), t("feeds.table_url")};
    if (!rss) headers << t("feeds.table_target");
    headers << QString();
    _table->setHorizontalHeaderLabels(headers);
    _table->setSelectionBehavior(QAbstractItemView::SelectRows);
    _table->setSelectionMode(QAbstractItemView::SingleSelection);
    _table->setMaximumHeight(180);
    // Tab leaves the table (the row widgets take the keyboard themselves).
    _table->setTabKeyNavigation(false);
    auto* h = _table->horizontalHeader();
    h->setSectionResizeMode(0, QHeaderView::Fixed);
    // As wide as its header in the chosen language (and the check box), never narrower.
    _table->setColumnWidth(0, std::max(50, header_text_width(h, 0) + 12));
    h->setSectionResizeMode(1, QHeaderView::Interactive);
    _table->setColumnWidth(1, 160);
    h->setSectionResizeMode(2, QHeaderView::Stretch);
    const int last = _table->columnCount() - 1;
    h->setSectionResizeMode(last, QHeaderView::Fixed);
    _table->setColumnWidth(last, 50);
    connect(_table, &QTableWidget::currentCellChanged, this, [this](int row, int, int, int) { on_select(row); });
    top->addWidget(_table);

    auto* add_row = new QHBoxLayout;
    auto* add = new QPushButton(t("feeds.add_feed"), this);
    add->setObjectName(rss ? "rssAddBtn" : "nznAddBtn");
    add->setCursor(Qt::PointingHandCursor);
    add->setMinimumHeight(30);
    add->setStyleSheet(QStringLiteral("QPushButton { background: #1a1a2e; color: %1; border: 1px solid %1; font-size: 11px;"
                                      " font-weight: bold; border-radius: 5px; padding: 4px 14px; }"
                                      " QPushButton:hover { background: %1; color: #0d0d14; }")
                           .arg(accent));
    connect(add, &QPushButton::clicked, this, [this] { add_feed(); });
    add_row->addWidget(add);
    _reset_history = styled_button(t("feeds.reset_history"), rss ? "rssHistoryResetBtn" : "nznHistoryResetBtn",
                                   outline_button_style(QStringLiteral("#ff5252"), QStringLiteral("#2a1a1a")), 30);
    _reset_history->setVisible(false);
    connect(_reset_history, &QPushButton::clicked, this, [this] { reset_history(); });
    add_row->addWidget(_reset_history);
    _retry_parked = styled_button(t("feeds.retry_parked"), rss ? "rssRetryParkedBtn" : "nznRetryParkedBtn",
                                  outline_button_style(QStringLiteral("#ffab00"), QStringLiteral("#2a241a")), 30);
    _retry_parked->setVisible(false);
    connect(_retry_parked, &QPushButton::clicked, this, [this] { retry_parked(); });
    add_row->addWidget(_retry_parked);
    add_row->addStretch();
    top->addLayout(add_row);
    _parked = new QLabel(this);
    _parked->setObjectName(rss ? "rssParkedItems" : "nznParkedItems");
    _parked->setWordWrap(true);
    _parked->setTextFormat(Qt::PlainText);
    _parked->setStyleSheet(QString::fromLatin1(STATUS_STYLE).arg(QStringLiteral("#ffab00")));
    _parked->setVisible(false);
    top->addWidget(_parked);

    auto with_tip = [this](QWidget* field, const char* tip_key, QWidget* extra = nullptr) {
        auto* row = new QWidget(this);
        auto* l = new QHBoxLayout(row);
        l->setContentsMargins(0, 0, 0, 0);
        l->addWidget(field, 1);
        if (extra) l->addWidget(extra);
        if (tip_key) l->addWidget(new InfoTooltip(t(tip_key), row));
        return row;
    };

    _name = new QLineEdit(this);
    _name->setObjectName(rss ? "rss_name" : "nzn_name");
    _name->setPlaceholderText(t(rss ? "feeds.ph_rss_name" : "feeds.ph_nzn_name"));
    form->addRow(t("feeds.name"), with_tip(_name, "feeds.tip_feed_name"));
    _url = new QLineEdit(this);
    _url->setObjectName(rss ? "rss_url" : "nzn_url");
    _url->setPlaceholderText(rss ? QStringLiteral("https://indexer.example/rss?t=2100&dl=1&r=APIKEY")
                                 : QStringLiteral("https://indexer.example"));
    form->addRow(t(rss ? "feeds.feed_url" : "feeds.api_url"), with_tip(_url, rss ? "feeds.tip_rss_url" : "feeds.tip_api_url"));

    _dl_dir = new QLineEdit(this);
    _dl_dir->setObjectName(rss ? "rss_dl_dir" : "nzn_dl_dir");
    // An empty field sends the NZBs to the download page's folder; the hint says so
    // rather than showing a path that looks like a default of its own.
    _dl_dir->setPlaceholderText(t("feeds.ph_dl_dir"));
    auto* browse = new QPushButton(this);
    browse->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
    browse->setFixedWidth(36);
    connect(browse, &QPushButton::clicked, this, [this] {
        auto* dialog = new QFileDialog(this, t("feeds.choose_dl_dir"));
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& dir) { _dl_dir->setText(dir); });
        dialog->open();
    });
    form->addRow(t("feeds.target_dir"), with_tip(_dl_dir, "feeds.tip_target_dir", browse));

    _interval = new QSpinBox(this);
    _interval->setRange(5, 1440);
    _interval->setSuffix(" " + t("unit.minutes"));
    _interval->setValue(30);
    _limit = new QSpinBox(this);
    _limit->setRange(rss ? 1 : 10, 500);
    _limit->setValue(rss ? 25 : 100);
    auto* interval_row = new QWidget(this);
    auto* il = new QHBoxLayout(interval_row);
    il->setContentsMargins(0, 0, 0, 0);
    il->addWidget(_interval);
    il->addWidget(new QLabel(QStringLiteral("  ") + t("feeds.lbl_max"), interval_row));
    il->addWidget(_limit);
    il->addStretch();
    il->addWidget(new InfoTooltip(t("feeds.tip_interval_max"), interval_row));
    form->addRow(t("feeds.interval_max"), interval_row);

    _name_filter = new QLineEdit(this);
    _name_filter->setObjectName(rss ? "rss_name_filter" : "nzn_name_filter");
    _name_filter->setPlaceholderText(QStringLiteral("(?=.*1080p)(?=.*2026)"));
    form->addRow(t("feeds.title_filter"), with_tip(_name_filter, "feeds.tip_regex"));

    auto size_box = [this](const char* special) {
        auto* s = new QSpinBox(this);
        s->setRange(0, 100000);
        s->setSuffix(QString::fromStdString(" " + shown_numbers().unit(ByteUnit::MB)));
        s->setSpecialValueText(t(special));
        return s;
    };
    _min_size = size_box("feeds.no_min");
    _max_size = size_box("feeds.no_max");
    auto* size_row = new QWidget(this);
    auto* sl = new QHBoxLayout(size_row);
    sl->setContentsMargins(0, 0, 0, 0);
    sl->addWidget(_min_size);
    sl->addWidget(new QLabel(QStringLiteral("–"), size_row));
    sl->addWidget(_max_size);
    sl->addStretch();
    form->addRow(t("feeds.size"), size_row);

    _auto_dl = new QCheckBox(t(rss ? "feeds.auto_add_queue" : "feeds.auto_download"), this);
    _auto_dl->setObjectName(rss ? "rss_auto_dl" : "nzn_auto_dl");
    form->addRow(_auto_dl);

    _log = new QLabel(this);
    _log->setObjectName(rss ? "rss_status" : "nzn_status");
    _log->setWordWrap(true);
    // Indexer errors, HTTP reasons and titles come from outside: never read as markup.
    _log->setTextFormat(Qt::PlainText);
    _log->setTextInteractionFlags(Qt::TextSelectableByMouse);
    set_log(t("feeds.select_feed"));
}

void FeedEditorPage::set_log(const QString& text, const QString& color) {
    _background_lines.clear();
    show_status(text, color);
}

namespace {

// Every text the page shows passes the feeds' masking: a key, user id or password the
// program knows never shows, whichever message carries it.
QString shown(const QString& text) {
    return QString::fromStdString(feeds::mask_feed_secrets(text.toStdString()));
}

}  // namespace

void FeedEditorPage::show_status(const QString& text, const QString& color) {
    if (!_log) return;
    _log->setText(shown(text));
    _log->setStyleSheet(QString::fromLatin1(STATUS_STYLE).arg(color));
    _log_colour = color;
}

void FeedEditorPage::load() {
    if (!_ctx.config) return;
    const Json stored = _ctx.config->get(list_key(), Json::array());
    _feeds = Json::array();
    if (stored.is_array()) {
        for (const Json& j : stored) {
            if (j.is_object()) _feeds.push_back(j);
        }
    }
    _loading = true;
    refresh_table();
    _loading = false;
    check_history();
    refresh_parked();
}

QStringList FeedEditorPage::row_texts(const Json& record) const {
    const FeedRecord r = FeedRecord::from_json(record, _kind);
    return {QString::fromStdString(r.name), QString::fromStdString(feeds::mask_feed_secrets(r.url, r.api_key))};
}

void FeedEditorPage::refresh_table() {
    _table->setRowCount(0);
    for (int i = 0; i < static_cast<int>(_feeds.size()); ++i) {
        const Json& record = _feeds[static_cast<std::size_t>(i)];
        _table->insertRow(i);
        auto* box = new QCheckBox;
        box->setChecked(FeedRecord::from_json(record, _kind).enabled);
        connect(box, &QCheckBox::toggled, this, [this, i](bool on) { toggle_feed(i, on); });
        _table->setCellWidget(i, 0, centred(box));
        const QStringList texts = row_texts(record);
        for (int c = 0; c < texts.size(); ++c) {
            auto* item = new QTableWidgetItem(texts[c]);
            item->setFlags(item->flags() & ~Qt::ItemIsEditable);
            _table->setItem(i, c + 1, item);
        }
        auto* del = new QPushButton(QStringLiteral("✕"));
        del->setObjectName("feed_delete");
        del->setStyleSheet(QString::fromLatin1(DELETE_STYLE));
        del->setCursor(Qt::PointingHandCursor);
        connect(del, &QPushButton::clicked, this, [this, i] { delete_feed(i); });
        _table->setCellWidget(i, _table->columnCount() - 1, del);
    }
}

void FeedEditorPage::on_select(int row) {
    if (row < 0 || row >= static_cast<int>(_feeds.size()) || _loading) return;
    if (row != _selected && row != _fresh_row) _fresh_row = -1;
    _selected = row;
    const FeedRecord r = FeedRecord::from_json(_feeds[static_cast<std::size_t>(row)], _kind);
    fill_form(r);
    set_log(t("feeds.feed_selected", {{"name", r.name}}));
    feed_selected(r);
}

void FeedEditorPage::fill_form(const FeedRecord& r) {
    _name->setText(QString::fromStdString(r.name));
    _url->setText(QString::fromStdString(r.url));
    _dl_dir->setText(QString::fromStdString(r.dl_dir));
    _interval->setValue(r.interval);
    _limit->setValue(r.limit);
    _name_filter->setText(QString::fromStdString(r.name_filter));
    _min_size->setValue(static_cast<int>(std::min<std::int64_t>(r.min_size, 100000)));
    _max_size->setValue(static_cast<int>(std::min<std::int64_t>(r.max_size, 100000)));
    _auto_dl->setChecked(r.auto_dl);
}

FeedRecord FeedEditorPage::record_from_form() const {
    FeedRecord r;
    r.kind = _kind;
    r.has_name = true;
    r.name = text_of(_name);
    r.url = text_of(_url);
    r.dl_dir = text_of(_dl_dir);
    r.interval = _interval->value();
    r.limit = _limit->value();
    r.name_filter = text_of(_name_filter);
    r.min_size = _min_size->value();
    r.max_size = _max_size->value();
    r.auto_dl = _auto_dl->isChecked();
    return r;
}

void FeedEditorPage::save_list() {
    if (!_ctx.config) return;
    try {
        _ctx.config->set(list_key(), _feeds);
    } catch (const std::exception& e) {
        log()->error("Feed list save failed: {}", e.what());
    }
}

void FeedEditorPage::add_feed() {
    FeedRecord r;
    r.kind = _kind;
    r.has_name = true;
    r.name = default_name(static_cast<int>(_feeds.size()) + 1).toStdString();
    r.limit = _kind == FeedKind::Rss ? 25 : 100;
    r.auto_start = true;
    _feeds.push_back(r.to_json());
    save_list();
    refresh_table();
    _fresh_row = static_cast<int>(_feeds.size()) - 1;
    _table->selectRow(_fresh_row);
    set_log(t("feeds.new_feed_added"), _kind == FeedKind::Rss ? QStringLiteral("#ff9800") : QStringLiteral("#00d4ff"));
}

void FeedEditorPage::save_feed() {
    FeedRecord r = record_from_form();
    if (const auto problem = feeds::validate(r)) {
        set_log(t(*problem), QStringLiteral("#ff5252"));
        return;
    }
    const int n = static_cast<int>(_feeds.size());
    bool update = false;
    if (_selected >= 0 && _selected < n) {
        const Json& old = _feeds[static_cast<std::size_t>(_selected)];
        // The row "+ Add feed" just made is filled by the first save; any other row is
        // updated when name and address stay, and a changed name or address adds a feed.
        update = _selected == _fresh_row ||
                 (old.contains("name") && old["name"].is_string() && old["name"].get<std::string>() == r.name &&
                  old.contains("url") && old["url"].is_string() && trim(old["url"].get<std::string>()) == r.url);
        if (update) r.enabled = FeedRecord::from_json(old, _kind).enabled;
    }
    _fresh_row = -1;
    int idx = _selected;
    if (update) {
        _feeds[static_cast<std::size_t>(_selected)] = r.to_json();
    } else {
        r.enabled = true;
        _feeds.push_back(r.to_json());
        idx = n;
    }
    save_list();
    refresh_table();
    _table->selectRow(idx);
    set_log(t("feeds.saved", {{"name", r.name}, {"action", t(update ? "feeds.action_saved" : "feeds.action_added").toStdString()}}),
            QStringLiteral("#00e676"));
}

void FeedEditorPage::toggle_feed(int idx, bool checked) {
    if (idx < 0 || idx >= static_cast<int>(_feeds.size())) return;
    _feeds[static_cast<std::size_t>(idx)]["enabled"] = checked;
    save_list();
}

void FeedEditorPage::delete_feed(int idx) {
    if (idx < 0 || idx >= static_cast<int>(_feeds.size())) return;
    const std::string name = FeedRecord::from_json(_feeds[static_cast<std::size_t>(idx)], _kind).display_name();
    auto* box = new QMessageBox(QMessageBox::Question, t("feeds.delete_feed"), t("feeds.delete_feed_confirm", {{"name", name}}),
                                QMessageBox::Yes | QMessageBox::No, this);
    box->setObjectName("feed_delete_question");
    box->setDefaultButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The list may change while the question is open: delete the record it asked about.
    const Json record = _feeds[static_cast<std::size_t>(idx)];
    connect(box, &QMessageBox::finished, this, [this, box, record, name](int) {
        if (box->clickedButton() != box->button(QMessageBox::Yes)) return;
        for (std::size_t i = 0; i < _feeds.size(); ++i) {
            if (_feeds[i] != record) continue;
            _feeds.erase(_feeds.begin() + static_cast<std::ptrdiff_t>(i));
            _selected = -1;
            _fresh_row = -1;
            save_list();
            refresh_table();
            set_log(t("feeds.feed_deleted", {{"name", name}}), QStringLiteral("#ffab00"));
            return;
        }
    });
    box->open();
}

std::string FeedEditorPage::form_output_dir() const {
    const std::string dir = text_of(_dl_dir);
    if (!dir.empty() || !_ctx.config) return dir;
    return settings::get(*_ctx.config, settings::DOWNLOAD_DIR);
}

void FeedEditorPage::start_worker(const std::string& name, std::function<void(std::stop_token)> body) {
    for (auto it = _workers.begin(); it != _workers.end();) {
        if (!it->running()) {
            it->join();
            it = _workers.erase(it);
        } else {
            ++it;
        }
    }
    _workers.emplace_back(name, std::move(body));
}

bool FeedEditorPage::workers_idle() {
    for (auto& w : _workers) {
        if (w.running()) return false;
    }
    return true;
}

void FeedEditorPage::shutdown() {
    for (auto& w : _workers) w.request_stop();
    for (auto& w : _workers) {
        if (w.joinable() && !w.join_for(std::chrono::seconds(10))) {
            log()->warn("Feed worker {} did not end in time.", w.name());
        }
    }
    _workers.remove_if([](const OwnedThread& w) { return !w.joinable(); });
}

void FeedEditorPage::check_history() {
    // Read on a worker: the seen list, and at its first load of the run the download queue
    // file it takes in, grow with the queue.
    start_worker("feed-history-check", [this, file = feeds::history_path(_data_dir, _kind)](std::stop_token) {
        const auto history = feeds::FeedHistory::open(file);
        const bool usable = history->usable();
        handover::post_to(this, [this, usable, name = history->file().filename().string()] {
            if (_reset_history) _reset_history->setVisible(!usable);
            if (!usable) set_log(t("feeds.history_unreadable", {{"file", name}}), QStringLiteral("#ff5252"));
        });
    });
}

void FeedEditorPage::reset_history() {
    const auto history = feeds::FeedHistory::open(feeds::history_path(_data_dir, _kind));
    history->reset();
    const bool usable = history->usable();
    if (_reset_history) _reset_history->setVisible(!usable);
    if (usable) {
        set_log(t("feeds.history_reset_done", {{"file", history->file().filename().string() + ".broken"}}),
                QStringLiteral("#ffab00"));
    }
}

bool FeedEditorPage::show_poll_problem(const feeds::PollOutcome& out, const char* error_key) {
    if (out.history_unreadable) {
        check_history();
        return true;
    }
    if (!out.error) return false;
    set_log(t(error_key, {{"err", *out.error}}), QStringLiteral("#ff5252"));
    return true;
}

void FeedEditorPage::show_failures(const std::vector<feeds::FetchFailure>& failures) {
    // An item this page's own poll or retry parked is listed at once.
    if (std::any_of(failures.begin(), failures.end(), [](const feeds::FetchFailure& f) { return f.parked; })) {
        refresh_parked();
    }
    if (failures.empty() || !_log) return;
    QStringList lines;
    for (const auto& f : failures) {
        lines << t(f.given_up ? "feeds.fetch_given_up" : "feeds.fetch_item_failed",
                   {{"title", feeds::masked_title(f.title)}, {"reason", f.reason}, {"count", f.attempts}});
    }
    // Under a line that says what was queued the failures make the whole a partial result
    // (amber, as a refused hand-off is); alone, or under a failure, they are failures (red).
    // Never the success line's green for a fetch that failed.
    const QString before = _log->text();
    const QString red = QStringLiteral("#ff5252");
    if (before.isEmpty()) {
        show_status(lines.join('\n'), red);
    } else {
        show_status(before + "\n" + lines.join('\n'), _log_colour == red ? red : QStringLiteral("#ffab00"));
    }
}

void FeedEditorPage::queue_entries(const std::vector<feeds::PollEntry>& entries, HandoffDone done) {
    // The download page answers on the interface thread, maybe after this page went.
    auto answer = [self = QPointer<FeedEditorPage>(this), done = std::move(done)](const feeds::HandoffResult& r) {
        if (self && done) done(r);
    };
    if (!_queue) {
        log()->warn("No download queue to hand {} NZB(s) to.", entries.size());
        feeds::HandoffResult none;
        for (const auto& e : entries) none.refused.emplace_back(e, "no download queue");
        answer(none);
        return;
    }
    feeds::hand_off_batch(entries, _queue, _data_dir, _writer, std::move(answer));
}

void FeedEditorPage::show_background_refusals(const std::vector<std::pair<feeds::PollEntry, std::string>>& refused) {
    QStringList lines;
    for (const auto& [e, reason] : refused) {
        lines << t("feeds.not_queued", {{"title", feeds::masked_title(e.title)},
                                        {"reason", NZBHandler::hide_password(reason, e.password)}});
    }
    if (!lines.isEmpty()) set_log(lines.join('\n'), QStringLiteral("#ff5252"));
}

void FeedEditorPage::show_history_save_failure(const std::string& file, const std::string& error) {
    show_status(t("feeds.history_save_failed", {{"file", file}, {"reason", error}}), QStringLiteral("#ff5252"));
}

void FeedEditorPage::show_background_give_ups(const QVariantList& items) {
    bool parked = false;
    for (const QVariant& v : items) {
        const QVariantMap m = v.toMap();
        parked = parked || m.value("parked").toBool();
        const TrArgs args{{"title", feeds::masked_title(m.value("title").toString().toStdString())},
                          {"reason", m.value("reason").toString().toStdString()},
                          {"count", m.value("count").toInt()}};
        const char* key = m.value("parked").toBool()     ? "feeds.fetch_parked"
                          : m.value("given_up").toBool() ? "feeds.fetch_given_up"
                                                         : "feeds.fetch_item_failed";
        // One line per item: its newest failure replaces the one shown before.
        const QString item = m.value("feed").toString() + QChar(0x1f) + m.value("title").toString();
        if (const auto at = _background_items.indexOf(item); at >= 0) {
            _background_items.removeAt(at);
            _background_lines.removeAt(at);
        }
        _background_items << item;
        _background_lines << QStringLiteral("[%1] ").arg(m.value("feed").toString()) + t(key, args);
    }
    // Several feeds report in one round: each report adds its lines to those still shown
    // (the newest MAX_BACKGROUND_LINES of them).
    constexpr qsizetype MAX_BACKGROUND_LINES = 50;
    if (_background_lines.size() > MAX_BACKGROUND_LINES) {
        const qsizetype drop = _background_lines.size() - MAX_BACKGROUND_LINES;
        _background_lines.erase(_background_lines.begin(), _background_lines.begin() + drop);
        _background_items.erase(_background_items.begin(), _background_items.begin() + drop);
    }
    if (!items.isEmpty()) show_status(_background_lines.join('\n'), QStringLiteral("#ff5252"));
    if (parked) refresh_parked();
}

void FeedEditorPage::refresh_parked() {
    if (!_parked || !_retry_parked) return;
    const std::vector<feeds::ParkedItem> parked = feeds::parked_items::list(_data_dir, _kind);
    QStringList lines;
    if (!parked.empty()) lines << t("feeds.parked_title");
    for (const auto& p : parked) {
        lines << t("feeds.parked_item", {{"feed", p.feed},
                                         {"title", feeds::masked_title(p.item.title)},
                                         {"reason", p.reason},
                                         {"count", p.polls}});
    }
    _parked->setText(shown(lines.join('\n')));
    _parked->setVisible(!parked.empty());
    _retry_parked->setVisible(!parked.empty());
    _retry_parked->setEnabled(true);
}

void FeedEditorPage::retry_parked() {
    // The items stay parked (also in their file) until the download queue took each one
    // (feeds::hand_off_batch settles them): a retry that fails or is cut, a quit or a crash
    // before the hand-off, leaves every one not yet taken listed for the next.
    std::vector<feeds::ParkedItem> parked = feeds::parked_items::list(_data_dir, _kind);
    if (parked.empty()) return;
    _retry_parked->setEnabled(false);  // one retry at a time; refresh_parked ends it
    set_log(t("feeds.retrying_parked", {{"count", parked.size()}}));
    start_worker("feed-retry-parked", [this, parked = std::move(parked), kind = _kind,
                                       data_dir = _data_dir](std::stop_token stop) {
        std::vector<feeds::PollEntry> fetched;
        std::vector<feeds::FetchFailure> failures;
        std::vector<std::string> already;  // queued meanwhile by a poll: not fetched again
        const auto history = feeds::FeedHistory::open(feeds::history_path(data_dir, kind));
        for (const auto& p : parked) {
            if (stop.stop_requested()) return;
            if (history->contains(p.item.guid)) {
                already.push_back(feeds::masked_title(p.item.title));
                feeds::parked_items::forget(data_dir, kind, p.item.guid);
                continue;
            }
            for (auto& e : feeds::fetch_items({p.item}, kind, p.dl_dir, data_dir, net(stop), &failures, p.feed)) {
                fetched.push_back(std::move(e));
            }
        }
        if (stop.stop_requested()) return;
        handover::post_to(this, [this, fetched, failures, already, total = static_cast<int>(parked.size())] {
            // Items queued meanwhile are counted and named as such, not as "no new NZBs".
            QStringList names;
            for (const auto& n : already) names << QString::fromStdString(n);
            const QString already_text =
                names.isEmpty() ? QString()
                                : t("feeds.already_queued", {{"count", names.size()}, {"list", names.join('\n').toStdString()}});
            if (fetched.empty() && failures.empty() && !names.isEmpty()) {
                set_log(already_text, QStringLiteral("#ffab00"));
                refresh_parked();
                return;
            }
            // A retry whose fetches all failed says so, not that the feed had nothing new.
            show_queued(fetched, total, failures.size(), [this, failures, already_text](const feeds::HandoffResult&) {
                if (!already_text.isEmpty() && _log) _log->setText(shown(_log->text() + "\n" + already_text));
                show_failures(failures);
                refresh_parked();
            });
        });
    });
}

void FeedEditorPage::show_queued(const std::vector<feeds::PollEntry>& entries, int total, std::size_t failed,
                                 HandoffDone after) {
    if (entries.empty()) {
        if (failed > 0) {
            set_log(t("feeds.fetch_failed", {{"count", failed}}), QStringLiteral("#ff5252"));
        } else {
            set_log(t("feeds.no_results", {{"total", total}}));
        }
        if (after) after({});
        return;
    }
    set_log(t("feeds.queueing", {{"count", entries.size()}}), QStringLiteral("#ffab00"));
    queue_entries(entries, [this, after = std::move(after)](const feeds::HandoffResult& result) {
        show_handoff(result);
        if (after) after(result);
    });
}

void FeedEditorPage::show_handoff(const feeds::HandoffResult& result) {
    QStringList lines;
    for (const auto& e : result.queued) {
        lines << QStringLiteral("  📎 %1 (%2)").arg(QString::fromStdString(feeds::masked_title(e.title)),
                                                    QString::fromStdString(e.size_str));
    }
    QStringList refused;
    for (const auto& [e, reason] : result.refused) {
        refused << t("feeds.not_queued", {{"title", feeds::masked_title(e.title)}, {"reason", reason}});
    }
    // Queued meanwhile by another poll, feed or retry, or the same release as a waiting
    // task: counted and named as such, not as the feed's items.
    QStringList seen;
    for (const auto& e : result.already_seen) seen << QString::fromStdString(feeds::masked_title(e.title));
    const QString seen_text =
        seen.isEmpty() ? QString()
                       : t("feeds.already_queued", {{"count", seen.size()}, {"list", seen.join('\n').toStdString()}});
    if (result.queued.empty()) {
        if (refused.isEmpty() && !seen.isEmpty()) {
            set_log(seen_text, QStringLiteral("#ffab00"));
        } else {
            set_log(t("feeds.queue_failed") + (refused.isEmpty() ? QString() : "\n" + refused.join('\n')),
                    QStringLiteral("#ff5252"));
        }
        return;
    }
    QString text = t("feeds.queued", {{"count", result.queued.size()}, {"list", lines.join('\n').toStdString()}});
    if (!refused.isEmpty()) text += "\n" + refused.join('\n');
    if (!seen_text.isEmpty()) text += "\n" + seen_text;
    set_log(text, refused.isEmpty() && seen.isEmpty() ? QStringLiteral("#00e676") : QStringLiteral("#ffab00"));
}

}  // namespace corvan
