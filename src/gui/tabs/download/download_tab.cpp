/*
 * Builds the download page, takes NZB files in by address, file dialog or drop, edits a task's
 * password, and stops the page's threads in a fixed order. The tasks live in `_dl_queue` and are
 * looked up by id, so table signals, menus and dialogs carry an id and find the task again when
 * they act. Browsing and dropping both go through the address field `_nzb_path`; a drop then calls
 * `_add_to_queue` itself. The constructor makes the queue writer before the layout, because the
 * layout code already starts the restore of the stored queue. `shutdown` may run more than once: a
 * later call waits again for threads that had not ended.
 */
#include "gui/tabs/download/download_tab.h"

#include "utils/nzb_handler.h"

#include <QApplication>

#include <chrono>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QSplitter>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <system_error>

#include "app/download/download_post.h"
#include "app/download/download_queue_writer.h"
#include "app/security_manager.h"
#include "constants/constants.h"
#include "core/settings/settings_keys.h"
#include "core/system/app_paths.h"
#include "core/system/logging.h"
#include "core/system/owned_thread.h"
#include "core/system/secret_mask.h"
#include "engine/download/usenet_downloader.h"
#include "gui/gui_text.h"
#include "gui/tabs/download/download_worker.h"
#include "gui/widgets/folder_opener.h"
#include "gui/widgets/page_log.h"
#include "gui/widgets/placeholder_fit.h"
#include "gui/widgets/queue_table.h"
#include "gui/widgets/scroll_page.h"
#include "gui/widgets/styled_button.h"

CORVAN_MODULE_LOGGER("src.gui.tabs.download_tab")

namespace corvan {
namespace fs = std::filesystem;

namespace {

// Page palette.
constexpr const char* _ACCENT = "#00d4ff";
constexpr const char* _BG_CARD = "#12121e";
constexpr const char* _BG_CARD_ALT = "#13132a";
constexpr const char* _BG_DARK = "#0d0d14";
constexpr const char* _BORDER = "#2a2a44";
constexpr const char* _TEXT = "#e8e8f0";
constexpr const char* _TEXT_DIM = "#8888aa";
constexpr const char* _GRADIENT_START = "#0f3460";
constexpr const char* _GRADIENT_END = "#00d4ff";
constexpr const char* _GREEN = "#00e676";
constexpr const char* _RED = "#ff1744";

// Style pieces are converted as Latin-1, so a colour, size or selector name passed in here must
// stay within that range.
QString qs(const char* s) { return QString::fromLatin1(s); }

// QLabel inherits QFrame, so the QFrame rule also matches each label inside the card. The second
// rule takes the frame and background off the labels again; without it every caption would sit in
// its own box.
QString card_style(const char* background, const char* radius) {
    return "QFrame { background: " + qs(background) + "; border: 1px solid " + qs(_BORDER) + "; border-radius: " +
           qs(radius) + "; }QLabel { border: none; background: transparent; }";
}

// `arg` fills in the size before the colour is appended, so 22 gives "font-size: 22px;
// font-weight: bold; color: #00d4ff;".
QString title_style(int px) {
    return QStringLiteral("font-size: %1px; font-weight: bold; color: ").arg(px) + qs(_ACCENT) + ";";
}

QString input_style() {
    return "QLineEdit { background: " + qs(_BG_DARK) + "; color: " + qs(_TEXT) + "; border: 1px solid " +
           qs(_BORDER) + "; border-radius: 6px; padding: 8px 12px; font-size: 13px; }";
}

// Both looks use the same border width, padding and font size, so the zone does not change its
// size while a file is dragged over it.
QString drop_zone_style(bool active) {
    if (active) {
        return "QLabel { color: " + qs(_ACCENT) + "; font-size: 12px; border: 2px dashed " + qs(_ACCENT) +
               "; border-radius: 10px; padding: 12px; background: rgba(0,212,255,0.05); }";
    }
    return "QLabel { color: " + qs(_TEXT_DIM) + "; font-size: 12px; border: 2px dashed " + qs(_BORDER) +
           "; border-radius: 10px; padding: 12px; background: transparent; }";
}

// The gradient buttons of the import card (browse, add).
QString gradient_style(const char* name, const char* font_px, const char* padding, const char* radius,
                       bool disabled_rule) {
    // The rule is tied to one object name, so `name` must equal the button's object name or the
    // style has no effect. Callers pass the same string here and to `styled_button`.
    const QString sel = QStringLiteral("QPushButton#") + qs(name);
    QString s = sel + " {  font-size: " + qs(font_px) + "; font-weight: bold; padding: " + qs(padding) +
                ";  background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 " + qs(_GRADIENT_START) + ", stop:1 " +
                qs(_GRADIENT_END) + ");  color: white; border: none; border-radius: " + qs(radius) + ";}" + sel +
                ":hover {  background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #1a4a80, stop:1 #00e8ff);}";
    // The disabled rule comes last because, between rules of equal weight, Qt style sheets let the
    // later one win.
    if (disabled_rule) s += sel + ":disabled {  background: " + qs(_BORDER) + "; color: #555577;}";
    return s;
}

// The start button's two looks.
QString start_style(bool pause_look) {
    const QString sel = QStringLiteral("QPushButton#dlStartQueueBtn");
    const char* from = pause_look ? "#ff9800" : "#4caf50";
    const char* to = pause_look ? "#e65100" : "#2e7d32";
    const char* hover_from = pause_look ? "#ffb74d" : "#66bb6a";
    const char* hover_to = pause_look ? "#ff6d00" : "#43a047";
    QString s = sel + " {  font-size: 13px; font-weight: bold; padding: 6px 20px;  background: "
                      "qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 " +
                qs(from) + ", stop:1 " + qs(to) + ");  color: white; border: none; border-radius: 6px;}" + sel +
                ":hover {  background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 " + qs(hover_from) + ", stop:1 " +
                qs(hover_to) + ");}";
    // Only the green start look gets a grey disabled rule; the orange pause look keeps its
    // gradient in either state.
    if (!pause_look) s += sel + ":disabled {  background: " + qs(_BORDER) + "; color: #555577;}";
    return s;
}

// The dark outlined buttons of the queue card.
QString outline_style(const char* name, const char* colour, const char* border, const QString& hover,
                      const QString& extra = {}) {
    // `hover` holds only declarations, which are put between braces here, while `extra` is
    // appended as it is and must be a complete rule with its own selector, as the clear button's
    // disabled rule is.
    const QString sel = QStringLiteral("QPushButton#") + qs(name);
    return sel + " {  font-size: 13px; font-weight: bold; padding: 6px 20px;  background: " + qs(_BG_DARK) +
           "; color: " + qs(colour) + ";  border: 1px solid " + qs(border) + "; border-radius: 6px;}" + sel +
           ":hover {" + hover + "}" + extra;
}

const QString MENU_STYLE = QStringLiteral(
    "QMenu { background: #16213e; border: 1px solid #2a2a44; border-radius: 6px; padding: 4px; }"
    "QMenu::item { color: #e0e0f0; padding: 8px 20px; }"
    "QMenu::item:selected { background: #0f3460; border-radius: 4px; }");

// The 7-Zip program the engines get: the verified copy of the tool check when there is
// one, else the program folder's tool folder.
std::optional<fs::path> locate_seven_zip(const SecurityManager* security, const fs::path& app_root) {
    // The folder depends on whether a security manager was given, not on what its folder holds:
    // with a manager whose folder has no 7zz the result is nullopt, and `app_root` is not tried.
    fs::path dir;
    if (security) {
        dir = security->bin_dir();
    } else if (!app_root.empty()) {
        dir = app_root / BIN_DIR_LINUX;
    } else {
        return std::nullopt;
    }
    const fs::path candidate = dir / "7zz";
    // With an error code the check does not throw; an unreadable or absent path simply counts as
    // not found.
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------- construction

DownloadTab::DownloadTab(const TabContext& ctx, QWidget* parent)
    : QWidget(parent),
      _config(ctx.config),
      _db(ctx.database),
      _security(ctx.security),
      _app_root(ctx.app_root),
      _data_dir(ctx.data_dir),
      _tr(ctx.tr) {
    // Without this flag Qt delivers no drag or drop events to the page, and the drop handlers
    // below would not run.
    setAcceptDrops(true);
    _last_clipboard.clear();
    _disk_query = system_disk_figures;
    _seven_zip = locate_seven_zip(_security, _app_root);
    _queue_writer = std::make_unique<DownloadQueueWriter>(_get_queue_file(), _config, this);
    _setup_ui();
    _setup_clipboard_monitor();
}

// Usually the page has been shut down by now and this returns at once; if a thread outlasted an
// earlier call, this waits for it once more.
DownloadTab::~DownloadTab() { shutdown(); }

QString DownloadTab::_t(std::string_view key, const TrArgs& values) const { return translate(_tr, key, values); }

// Only the two addresses are stored and nothing here deletes them, so both objects must outlive
// the work that uses them.
void DownloadTab::set_shared_safeguards(ConnectionBudget* budget, SevenZipMutex* sevenz_mutex) {
    _connection_budget = budget;
    _sevenz_mutex = sevenz_mutex;
}

void DownloadTab::set_nzb_net(std::optional<fs::path> ca_file, PublicSearchHosts hosts) {
    _net_ca_file = std::move(ca_file);
    _search_hosts = std::move(hosts);
}

// Counts workers that are still running, not list entries: a finished worker that has not yet been
// removed does not make the page busy.
bool DownloadTab::network_busy() const {
    for (const auto& w : _net_workers) {
        if (w->running()) return true;
    }
    return false;
}

void DownloadTab::shutdown() {
    // The flag alone is not enough to leave early. If a first call timed out on a thread,
    // `_thread` or one of the lists is still filled, and the next call goes through the steps
    // again for what remains.
    if (_stopped && !_thread && _net_workers.empty() && _retired.empty()) return;
    _stopped = true;
    // The reading thread only reads: the file still holds the queue it was reading.
    if (_restore_thread) {
        // The stop request must come before the join, which has no time limit here, unlike the
        // joins further down. The object is dropped only after its thread has ended.
        _restore_thread->request_stop();
        _restore_thread->join();
        _restore_thread.reset();
    }
    _after_restore.clear();
    // Timers are found by parent and name: only direct children of the page whose object name ends
    // in "_timer" are stopped. A new timer needs both, or it goes on firing after the shutdown.
    for (QTimer* timer : findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (timer->objectName().endsWith(QLatin1String("_timer"))) timer->stop();
    }
    // The engine and the network workers are told to stop before the first wait on any of them, so
    // they wind down side by side while the joins below wait in turn.
    if (_downloader) _downloader->cancel();
    for (auto& w : _net_workers) w->request_stop();
    // A worker that does not end in time keeps its engine: neither is dropped while it runs.
    if (_thread && _thread->join_for(SHUTDOWN_JOIN)) {
        // The thread object goes first and the engine second, since the thread may use the engine
        // until it has been joined.
        _thread.reset();
        _downloader.reset();
        // The cancelled run removed its temporary folder; the task is written back as not
        // yet downloaded, so the next start fetches it again instead of trusting a part.
        if (_dl_active_id) {
            // The task may have left the queue, hence the null check. A final status is kept: a
            // task that completed just before the stop stays completed, while one caught halfway
            // gets an empty status and progress 0.0.
            if (DownloadTask* task = _find_task(*_dl_active_id); task && !is_final_status(task->status)) {
                task->status.clear();
                task->progress = 0.0;
            }
            log()->info("Download task #{} cancelled for the shutdown; its thread ended.", *_dl_active_id);
            _dl_active_id.reset();
            _save_dl_queue();
        }
    } else if (_thread) {
        // The limit is held in milliseconds, so 5000 would be logged as 5 s. Thread, engine and
        // active id all stay in place for a later call.
        log()->error("Download thread did not end within {} s", SHUTDOWN_JOIN.count() / 1000);
    }
    // Workers are joined one after another and each may use the full limit, so three stuck ones
    // can hold the caller for three times SHUTDOWN_JOIN. Those that did not end stay in the list.
    std::erase_if(_retired, [](auto& w) { return w->join_for(SHUTDOWN_JOIN); });
    std::erase_if(_net_workers, [](auto& w) {
        if (w->join_for(SHUTDOWN_JOIN)) return true;
        log()->error("Network thread {} did not end in time", w->name());
        return false;
    });
    // The last state of the queue is on disk when the page has stopped.
    if (_queue_writer) _queue_writer->flush();
}

// ---------------------------------------------------------------------------- layout

void DownloadTab::_setup_ui() {
    // The order matters: the table exists before the queue is restored, and the log card is built
    // after it, so `_log` has no output widget yet and returns early during that call.
    QVBoxLayout* layout = make_scroll_page(this).layout;

    auto* header = new QWidget;
    auto* hdr_lay = new QHBoxLayout(header);
    hdr_lay->setContentsMargins(0, 0, 0, 0);
    auto* title_col = new QVBoxLayout;
    auto* title = new QLabel(_t("download.title"));
    title->setStyleSheet(title_style(22));
    auto* subtitle = new QLabel(_t("download.subtitle"));
    subtitle->setStyleSheet("font-size: 13px; color: " + qs(_TEXT_DIM) + ";");
    title_col->addWidget(title);
    title_col->addWidget(subtitle);
    hdr_lay->addLayout(title_col);
    hdr_lay->addStretch();
    layout->addWidget(header);

    // Import card.
    auto* import_card = new QFrame;
    import_card->setStyleSheet(card_style(_BG_CARD_ALT, "14px"));
    auto* ic_lay = new QVBoxLayout(import_card);
    // Compact: one row for the address, the password and the add button, so that the queue
    // below keeps the window's height on a 768-pixel screen.
    ic_lay->setContentsMargins(24, 12, 24, 12);
    ic_lay->setSpacing(8);
    auto* ic_title = new QLabel(_t("download.nzb_import"));
    ic_title->setStyleSheet(title_style(16));
    ic_lay->addWidget(ic_title);
    _drop_zone = new QLabel(_t("download.drop_hint"));
    _drop_zone->setAlignment(Qt::AlignCenter);
    _drop_zone->setMinimumHeight(40);
    _drop_zone->setStyleSheet(drop_zone_style(false));
    ic_lay->addWidget(_drop_zone);

    auto* file_row = new QHBoxLayout;
    _nzb_path = new QLineEdit;
    _nzb_path->setPlaceholderText(_t("download.nzb_placeholder"));
    _nzb_path->setStyleSheet(input_style());
    // The signal comes from `setText` as well as from typing, so a browsed or dropped file passes
    // through the same handler as a typed address.
    connect(_nzb_path, &QLineEdit::textChanged, this, [this](const QString& text) { _on_nzb_changed(text); });
    file_row->addWidget(_nzb_path);
    auto* browse_btn = styled_button(_t("download.browse_nzb"), "dlNzbBrowse",
                                   gradient_style("dlNzbBrowse", "12px", "8px 16px", "6px", false), 0);
    connect(browse_btn, &QPushButton::clicked, this, [this] { _browse_nzb(); });
    file_row->addWidget(browse_btn);
    file_row->addSpacing(8);

    // This is a second name for the same row, not a new layout: widgets added through either name
    // stand side by side in the order they are added.
    auto* pw_row = file_row;
    auto* pw_label = new QLabel(_t("download.password"));
    pw_label->setStyleSheet("color: " + qs(_TEXT_DIM) + "; font-size: 12px;");
    pw_row->addWidget(pw_label);
    _password_input = new QLineEdit;
    _password_input->setPlaceholderText(_t("download.password_placeholder"));
    _password_input->setEchoMode(QLineEdit::Password);
    _password_input->setStyleSheet(input_style());
    keep_placeholder_whole(_password_input);  // beside the address, in every language
    pw_row->addWidget(_password_input);
    // Index 0 is the address field, the first item added. The password field is looked up instead,
    // because the browse button, the spacing and the label come before it, which puts it at index
    // 4. The two fields share spare width 3 to 2.
    file_row->setStretch(0, 3);
    file_row->setStretch(file_row->indexOf(_password_input), 2);
    // The add button ends the row.
    _add_btn = styled_button(_t("download.add_to_queue"), "dlAddBtn",
                           gradient_style("dlAddBtn", "14px", "8px 28px", "8px", true), 38);
    _add_btn->setMinimumWidth(160);
    _add_btn->setEnabled(false);
    connect(_add_btn, &QPushButton::clicked, this, [this] { _add_to_queue(); });
    pw_row->addWidget(_add_btn);
    ic_lay->addLayout(file_row);
    layout->addWidget(import_card);

    // Queue card.
    auto* queue_card = new QFrame;
    queue_card->setStyleSheet(card_style(_BG_CARD, "10px"));
    auto* qc_lay = new QVBoxLayout(queue_card);
    qc_lay->setContentsMargins(20, 16, 20, 16);
    qc_lay->setSpacing(8);
    auto* q_header = new QHBoxLayout;
    auto* q_title = new QLabel(_t("download.queue_title"));
    q_title->setStyleSheet(title_style(14));
    q_header->addWidget(q_title);
    q_header->addStretch();
    _speed_label = new QLabel(QString());
    _speed_label->setStyleSheet("color: " + qs(_GREEN) + "; font-size: 12px; font-weight: bold;");
    q_header->addWidget(_speed_label);
    qc_lay->addLayout(q_header);

    _dl_table = new QueueTable;
    _dl_table->set_translator(_tr);
    // The queue takes the height the window has (the page has no stretch of its own below
    // it); at least a few rows, with the log still in view on a 768-pixel screen.
    _dl_table->setMinimumHeight(120);
    // These signals carry the task's id rather than its row, so an action still reaches the right
    // task after rows have moved or gone.
    connect(_dl_table, &QueueTable::task_remove_requested, this, [this](std::int64_t id) { _remove_dl_task(id); });
    connect(_dl_table, &QueueTable::task_resume_requested, this, [this](std::int64_t id) { _start_single_task(id); });
    connect(_dl_table, &QueueTable::task_pause_requested, this, [this](std::int64_t id) { _pause_single_task(id); });
    connect(_dl_table, &QueueTable::task_unpause_requested, this,
            [this](std::int64_t id) { _unpause_single_task(id); });
    // The request signal connected below is emitted only under this policy.
    _dl_table->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(_dl_table, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { _dl_table_context_menu(pos); });
    qc_lay->addWidget(_dl_table, 1);

    auto* q_btn_row = new QHBoxLayout;
    // Both looks are built once and kept; `_set_start_face` then only swaps them. They must exist
    // before the button, which is created with the start look.
    _start_btn_style_start = start_style(false);
    _start_btn_style_pause = start_style(true);
    _start_btn = styled_button(_t("download.start_queue"), "dlStartQueueBtn", _start_btn_style_start);
    connect(_start_btn, &QPushButton::clicked, this, [this] { _toggle_queue(); });
    q_btn_row->addWidget(_start_btn);
    auto* open_dir_btn = styled_button(
        _t("download.open_dir"), "dlOpenDirBtn",
        outline_style("dlOpenDirBtn", _TEXT_DIM, _BORDER,
                      "  border-color: " + qs(_ACCENT) + "; color: " + qs(_ACCENT) + ";"));
    connect(open_dir_btn, &QPushButton::clicked, this, [this] { _open_download_dir(); });
    q_btn_row->addWidget(open_dir_btn);
    q_btn_row->addStretch();
    _dl_clear_done_btn = styled_button(
        _t("download.clear_done"), "dlClearDoneBtn",
        outline_style("dlClearDoneBtn", _ACCENT, "#1a3a5c",
                      "  background: rgba(0, 212, 255, 0.1);  border-color: " + qs(_ACCENT) + ";",
                      "QPushButton#dlClearDoneBtn:disabled {  color: #555577; border-color: #1a1a2e;}"));
    connect(_dl_clear_done_btn, &QPushButton::clicked, this, [this] { _clear_completed_downloads(); });
    // Sets the state for the first display; `_sync_clear_btn_state` renews it whenever the page is
    // shown and after a drop.
    if (_auto_remove_on()) {
        _dl_clear_done_btn->setEnabled(false);
        _dl_clear_done_btn->setToolTip(_t("download.auto_remove_active"));
    }
    q_btn_row->addWidget(_dl_clear_done_btn);
    _dl_delete_sel_btn = styled_button(
        _t("download.delete_selected"), "dlDeleteSelBtn",
        outline_style("dlDeleteSelBtn", "#ff5252", "#3a0a0a",
                      "  background: rgba(255, 82, 82, 0.15);  border-color: #ff5252; color: #ff1744;"));
    connect(_dl_delete_sel_btn, &QPushButton::clicked, this, [this] { _delete_selected(); });
    q_btn_row->addWidget(_dl_delete_sel_btn);
    qc_lay->addLayout(q_btn_row);
    _status_label = new QLabel(_t("download.status_ready"));
    _status_label->setStyleSheet("color: " + qs(_TEXT_DIM) + "; font-size: 11px;");
    qc_lay->addWidget(_status_label);

    // Seconds from the steady clock, which does not jump when the system time is changed. The
    // starting point is arbitrary, so only differences have a meaning: readings of 10.0 and 12.5
    // are 2.5 s apart.
    _stats_clock = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    // The figures age while no report comes (repair, extraction, a lost connection).
    _dl_stats_timer = new QTimer(this);
    // `shutdown` recognises the timer by the ending of this name; without it the one-second tick
    // would go on after the page has stopped.
    _dl_stats_timer->setObjectName(QStringLiteral("_dl_stats_timer"));
    connect(_dl_stats_timer, &QTimer::timeout, this, [this] { _on_dl_tick(); });
    _dl_stats_timer->start(1000);

    _disk_guard_retry_timer = new QTimer(this);
    _disk_guard_retry_timer->setObjectName(QStringLiteral("_disk_guard_retry_timer"));
    // Fires once per start and is not started here; another wait needs another start.
    _disk_guard_retry_timer->setSingleShot(true);
    connect(_disk_guard_retry_timer, &QTimer::timeout, this, [this] { _on_disk_guard_retry(); });

    // The queue begins empty with ids counted from 1 and no active task, and this must stand
    // before the restore call, or it would wipe what that call had put in.
    _dl_queue.clear();
    _dl_next_id = 1;
    _dl_active_id.reset();
    _restore_dl_queue();  // its lines go to the program log only

    auto* log_card = new QFrame;
    log_card->setStyleSheet(card_style(_BG_CARD, "10px"));
    auto* log_lay = new QVBoxLayout(log_card);
    log_lay->setContentsMargins(20, 16, 20, 16);
    log_lay->setSpacing(8);
    auto* log_title = new QLabel(_t("download.log_title"));
    log_title->setStyleSheet(title_style(14));
    // From this assignment on `_log` writes to the page; earlier calls return without a line.
    _log_output = new QTextEdit;
    setup_page_log(_log_output, LOG_MAX_LINES);
    _log_output->setMinimumHeight(48);
    _log_output->setStyleSheet("QTextEdit { background: " + qs(_BG_DARK) + "; color: " + qs(_TEXT_DIM) +
                               "; font-family: monospace; font-size: 11px; border: 1px solid " + qs(_BORDER) +
                               "; border-radius: 8px; padding: 8px; }");
    log_lay->addWidget(log_title);
    log_lay->addWidget(_log_output);
    // The queue takes the window's height; the log keeps a few lines until it is dragged taller.
    layout->addWidget(make_queue_log_split(queue_card, log_card, 124), 1);
}

// The auto-remove setting can change while the page is hidden, so the clear button is brought up
// to date on each show.
void DownloadTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    _sync_clear_btn_state();
}

// Without a settings store this is false, and completed downloads are cleared by hand.
bool DownloadTab::_auto_remove_on() const {
    return _config && settings::get(*_config, settings::AUTO_REMOVE_COMPLETED_DOWNLOADS);
}

void DownloadTab::_sync_clear_btn_state() {
    if (!_config || !_dl_clear_done_btn) return;
    const bool automatic = _auto_remove_on();
    _dl_clear_done_btn->setEnabled(!automatic);
    // The empty text removes the hint left from a time when automatic removal was on.
    _dl_clear_done_btn->setToolTip(automatic ? _t("download.auto_remove_active") : QString());
}

// Text and colours change in one place so that the button cannot show the word of one state in the
// look of the other.
void DownloadTab::_set_start_face(std::string_view key, bool pause_look) {
    _start_btn->setText(_t(key));
    _start_btn->setStyleSheet(pause_look ? _start_btn_style_pause : _start_btn_style_start);
}

// Returns a pointer into `_dl_queue`, or null for an unknown id. Use it at once and keep the id,
// not the pointer, across dialogs and later events, because the queue can change in between.
DownloadTask* DownloadTab::_find_task(std::int64_t id) {
    for (DownloadTask& task : _dl_queue) {
        if (task.id == id) return &task;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------- log and formatters

const char* DownloadTab::log_colour(const QString& msg) {
    if (msg.isEmpty()) return _TEXT_DIM;
    // QString stores UTF-16, so a symbol above U+FFFF takes two units: U+1F4CE is stored as D83D
    // DCCE and must be joined before the comparison. The size test keeps `msg[1]` in range; a lone
    // first half falls through to the dim colour.
    const char32_t first = msg.size() > 1 && msg[0].isHighSurrogate() ? QChar::surrogateToUcs4(msg[0], msg[1])
                                                                       : msg[0].unicode();
    // Only the first character decides, so a message that starts with a space or a letter is dim
    // even if a symbol follows.
    switch (first) {
        case U'\u274C':
        case U'\u26A0':
            return _RED;
        case U'\u2705':
            return _GREEN;
        case U'\u2B07':
        case U'\U0001F4CE':
        case U'\U0001F511':
        case U'\U0001F4C4':
        case U'\u26A1':
        case U'\U0001F517':
        case U'\U0001F4CA':
        case U'\U0001F527':
            return _ACCENT;
        default:
            return _TEXT_DIM;
    }
}

void DownloadTab::_log(const QString& msg) {
    if (!_log_output) return;  // before the log card exists (queue restore)
    // The engine's lines are messages; a name or a path in them may carry an NZB's
    // password tag, which the page log shows only as "{{ *** }}".
    const QString shown = QString::fromStdString(
        secret_mask::mask_address_text(NZBHandler::hide_password(render_text(_tr, msg).toStdString())));
    // The colour is taken from the rendered line, because the leading symbol may only appear once
    // the text has been translated.
    append_page_log_line(_log_output, shown, log_colour(shown));
}

QString DownloadTab::_format_dl_size(std::int64_t b) { return QString::fromStdString(format_dl_size(b)); }
QString DownloadTab::_format_dl_duration(double s) { return QString::fromStdString(format_dl_duration(s)); }
QString DownloadTab::_format_dl_speed(double total_bytes, double seconds) {
    return QString::fromStdString(format_dl_speed(total_bytes, seconds));
}
QString DownloadTab::_now_str() { return QString::fromStdString(now_str()); }

// ---------------------------------------------------------------------------- drop zone and clipboard

void DownloadTab::_set_drop_zone_active(bool active) {
    _drop_zone->setStyleSheet(drop_zone_style(active));
    _drop_zone->setText(_t(active ? "download.drop_active" : "download.drop_hint"));
}

void DownloadTab::dragEnterEvent(QDragEnterEvent* event) {
    if (!event->mimeData()->hasUrls()) {
        event->ignore();
        return;
    }
    // One NZB among the dragged files is enough to accept the whole drag; `dropEvent` sorts out
    // the rest. An address that is not a local file gives an empty path and fails the test, while
    // "A.NZB" passes because the path is lowered first.
    for (const QUrl& url : event->mimeData()->urls()) {
        if (url.toLocalFile().toLower().endsWith(QLatin1String(".nzb"))) {
            event->acceptProposedAction();
            _set_drop_zone_active(true);
            return;
        }
    }
    event->ignore();
}

void DownloadTab::dragLeaveEvent(QDragLeaveEvent*) { _set_drop_zone_active(false); }

void DownloadTab::dropEvent(QDropEvent* event) {
    // Qt sends no leave event after a drop, so the highlight has to be cleared here as well.
    _set_drop_zone_active(false);
    for (const QUrl& url : event->mimeData()->urls()) {
        const QString path = url.toLocalFile();
        std::error_code ec;
        // Stricter than the check on entering: the path must also be an existing regular file, so
        // a folder called "x.nzb" is skipped and the loop goes on to the next entry.
        if (!path.toLower().endsWith(QLatin1String(".nzb")) ||
            !fs::is_regular_file(fs::path(path.toStdString()), ec)) {
            continue;
        }
        // `_add_to_queue` takes no argument, so each dropped file is first put into the address
        // field, replacing the one before it.
        _nzb_path->setText(path);
        _add_to_queue();  // reports its own refusals and errors; the next file still goes
    }
    _sync_clear_btn_state();
    event->acceptProposedAction();
}

void DownloadTab::_setup_clipboard_monitor() {
    QClipboard* clipboard = QApplication::clipboard();
    if (!clipboard) return;
    // The clipboard belongs to the application and outlives the page; passing `this` as the
    // context ends the connection when the page is destroyed.
    connect(clipboard, &QClipboard::dataChanged, this, [this] { _on_clipboard_changed(); });
}

void DownloadTab::_browse_nzb() {
    // `open()` returns at once instead of running an event loop of its own, so the dialog must
    // live on the heap and delete itself on closing. The result arrives in the handler below.
    auto* dialog = new QFileDialog(this, _t("download.select_nzb"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setNameFilters({_t("unit.filter_nzb"), _t("unit.filter_all")});
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& file) {
        // Only fills the address field; unlike a drop, choosing a file here does not call
        // `_add_to_queue`.
        if (!file.isEmpty()) _nzb_path->setText(file);
    });
    dialog->open();
}

// ---------------------------------------------------------------------------- context menu and password

void DownloadTab::_dl_table_context_menu(const QPoint& pos) {
    // The position is relative to the table's viewport. Below the last row `rowAt` gives -1, and
    // no menu opens.
    const int row = _dl_table->rowAt(pos.y());
    if (row < 0) return;
    std::optional<std::int64_t> task_id;
    // The table maps ids to rows, so the reverse is found by trying each id: for a click on row 2,
    // the id whose `row_of` is 2 is taken.
    for (const std::int64_t id : _dl_table->task_ids()) {
        if (_dl_table->row_of(id) == row) {
            task_id = id;
            break;
        }
    }
    if (!task_id) return;
    const DownloadTask* task = _find_task(*task_id);
    // An id without a task still gets the menu, with the "set" wording; `_edit_task_password` then
    // finds no task and does nothing.
    const bool has_password = task && !task->password.empty();

    auto* menu = new QMenu(this);
    // `popup` below does not wait for a choice, so the menu outlives this function and frees
    // itself when it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setStyleSheet(MENU_STYLE);
    // The entry never shows the password itself.
    QAction* entry = menu->addAction(_t(has_password ? "download.change_password" : "download.set_password_ctx"));
    // The handler captures the id by value; `task` could point to nothing by the time the entry is
    // chosen.
    const std::int64_t id = *task_id;
    connect(entry, &QAction::triggered, this, [this, id] { _edit_task_password(id); });
    menu->popup(_dl_table->viewport()->mapToGlobal(pos));
}

void DownloadTab::_edit_task_password(std::int64_t task_id) {
    const DownloadTask* task = _find_task(task_id);
    if (!task) return;
    const QString name = QString::fromStdString(task->name.empty() ? std::string("?") : task->name);

    auto* dialog = new QInputDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName(QStringLiteral("dlPasswordDialog"));
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setInputMode(QInputDialog::TextInput);
    dialog->setTextEchoMode(QLineEdit::Password);
    dialog->setWindowTitle(_t("download.set_password"));
    dialog->setLabelText(_t("download.password_for", {{"name", name.toStdString()}}));
    // The current password is filled in but shown masked, so confirming without a change keeps it
    // and emptying the field removes it.
    dialog->setTextValue(QString::fromStdString(task->password));
    // Sent only when the dialog is confirmed; cancelling leaves the task and the stored queue as
    // they were.
    connect(dialog, &QInputDialog::textValueSelected, this, [this, task_id](const QString& text) {
        DownloadTask* current = _find_task(task_id);  // the task may have left the queue meanwhile
        if (!current) return;
        // Blanks at both ends are dropped: " abc " is stored as "abc", and a field of blanks only
        // becomes empty, which counts as removing the password.
        current->password = text.trimmed().toStdString();
        _save_dl_queue();
        // The name is read again from the task found now, and the log line names the task but
        // never the password.
        const std::string shown = current->name.empty() ? std::string("?") : current->name;
        _log(_t(current->password.empty() ? "dl.pw_removed" : "dl.pw_set", {{"name", shown}}));
    });
    dialog->open();
}

// ---------------------------------------------------------------------------- download folder

// Opens the download folder in the desktop's file manager, creating it first. An empty
// stored folder opens ~/Downloads, where the runner puts downloads without a folder (not the
// program's working folder, which says nothing to the user). The folder goes through the
// shared opener (Qt's, which starts the desktop's handler, xdg-open on Linux), as every
// folder button does: tests replace it, and when nothing opens the folder a message names
// it. The failure line of the page log is in the user's language.
void DownloadTab::_open_download_dir() {
    fs::path folder = settings::get(_config, settings::DOWNLOAD_DIR);
    if (folder.empty()) folder = settings::default_download_dir();
    std::error_code ec;
    // An existing folder is no error, but the call then returns false, so success is judged by
    // `ec` and not by the return value.
    fs::create_directories(folder, ec);
    if (ec) {
        _log(_t("dl.folder_open_error", {{"err", ec.message()}}));
        return;
    }
    const QString text = QString::fromStdString(folder.string());
    // A failure is told twice: the opener shows the message passed here, and the page log gets its
    // own line below.
    if (!open_folder_or_tell(this, text, _t("download.title"),
                             _t("download.folder_not_opened", {{"path", folder.string()}}))) {
        _log(_t("dl.folder_open_error",
                {{"err", _t("dl.no_file_manager", {{"path", folder.string()}}).toStdString()}}));
    }
}

}  // namespace corvan
