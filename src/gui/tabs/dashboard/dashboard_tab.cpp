/*
 * Lays out a scrollable page of cards for the VPN, the upload and download lists, the watched
 * folders and the disk, and keeps them in step with the application. Changes arrive from repeating
 * timers, from signals of the controller, its queue and its watch service, and from the user's
 * clicks, which call those objects and then repaint. List rows are created once and refilled, so
 * the tab itself keeps little more than the selected ids. Disk measuring and cache cleaning run as
 * background jobs whose callbacks update the widgets. The controller and the download tab are
 * handed over after construction, and handlers that need them return early until then.
 */
#include "gui/tabs/dashboard/dashboard_tab.h"

#include "utils/nzb_handler.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include <fmt/format.h>

#include "app/app_controller.h"
#include "app/settings_keys_app.h"
#include "app/watch/watch_service.h"
#include "app/dashboard/queue_view.h"
#include "app/vpn_control.h"
#include "core/settings/settings_keys.h"
#include "core/system/logging.h"
#include "core/system/number_text.h"
#include "engine/safeguards/disk_guard.h"
#include "engine/tasks/queue_manager.h"
#include "gui/dialogs/speedtest_dialog.h"
#include "gui/gui_text.h"
#include "gui/tabs/backup/cloud_backup_tab.h"
#include "gui/tabs/dashboard/dash_widgets.h"
#include "gui/tabs/download/download_tab.h"
#include "gui/widgets/kill_switch_notice.h"
#include "gui/widgets/queue_table.h"
#include "gui/widgets/toggle_switch.h"
#include "i18n/shown_numbers.h"

CORVAN_MODULE_LOGGER("src.gui.tabs.dashboard_tab")

namespace corvan {

namespace fs = std::filesystem;

namespace {

// ---- styles -------------------------------------------------------------------------------------
const char* const TAB_ACTIVE =
    "QPushButton { font-size: 13px; font-weight: bold; padding: 6px 20px; background: #1a1a3a; color: #00d4ff; "
    "border: 1px solid #00d4ff; border-radius: 6px; }";
// Same font size, padding and border width as the active look, so switching tabs recolours the
// buttons without moving them.
const char* const TAB_INACTIVE =
    "QPushButton { font-size: 13px; font-weight: bold; padding: 6px 20px; background: #0d0d14; color: #555577; "
    "border: 1px solid #1e2a44; border-radius: 6px; }QPushButton:hover { color: #8888aa; border-color: #2a3a5c; }";
const char* const STATUS_INITIAL = "color: #aaaacc; font-size: 14px; background: transparent; border: none;";
const char* const STATUS_GREEN = "color: #00e676; font-size: 14px; background: transparent; border: none;";
const char* const STATUS_ORANGE = "color: #ff9800; font-size: 14px; background: transparent; border: none;";
// pad is the horizontal padding, a to b the normal gradient and ha to hb the one under the mouse.
// With "8px" the rule reads "padding: 6px 8px". One arg call fills the five places in a single
// pass, so an inserted value is not searched for place markers again.
QString gradient_button(const char* pad, const char* a, const char* b, const char* ha, const char* hb) {
    return QString("QPushButton { font-size: 13px; font-weight: bold; padding: 6px %1; background: "
                   "qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 %2, stop:1 %3); color: white; border: none; "
                   "border-radius: 6px; } QPushButton:hover { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, "
                   "stop:0 %4, stop:1 %5); }")
        .arg(pad, a, b, ha, hb);
}
QString green_button(const char* pad) { return gradient_button(pad, "#4caf50", "#2e7d32", "#66bb6a", "#43a047"); }
QString orange_button(const char* pad) { return gradient_button(pad, "#ff9800", "#e65100", "#ffb74d", "#ff6d00"); }
QString blue_button() { return gradient_button("20px", "#00b4d8", "#0077b6", "#00d4ff", "#0099e6"); }
// The look of a button that cannot be pressed. It has no hover rule, and callers set it together
// with setEnabled(false).
QString grey_button(const char* pad) {
    return QString("QPushButton { font-size: 13px; font-weight: bold; padding: 6px %1; background: #1a1a2e; color: "
                   "#555577; border: 1px solid #2a2a44; border-radius: 6px; } ")
        .arg(pad);
}
// Carries its own disabled look, so _sync_dash_clear_btns can switch the buttons on and off
// without exchanging style sheets.
const char* const CLEAR_STYLE =
    "QPushButton { font-size: 13px; font-weight: bold; padding: 6px 8px; background: #0d0d14; color: #00d4ff; "
    "border: 1px solid #1a3a5c; border-radius: 6px; } QPushButton:hover { background: rgba(0, 212, 255, 0.1); "
    "border-color: #00d4ff; }QPushButton:disabled { color: #555577; border-color: #1a1a2e; }";
const char* const LIST_SCROLL = "QScrollArea { background: #0d0d1a; border: 1px solid #1e2a44; border-radius: 6px; }";
const char* const IDLE_STYLE = "color: #555577; font-size: 12px; padding: 24px; background: transparent; border: none;";
const char* const MORE_STYLE = "color: #555577; font-size: 10px; background: transparent; border: none; padding: 4px;";
const char* const PLAIN = "background: transparent; border: none;";

// The label has no parent yet; the layout it is added to hands it to the card or page. Without an
// alignment the label keeps Qt's default one.
QLabel* label(const QString& text, const QString& style, Qt::Alignment align = {}) {
    auto* l = new QLabel(text);
    l->setStyleSheet(style);
    if (align) l->setAlignment(align);
    return l;
}

QPushButton* button(const QString& text, const QString& style, int min_h = 36) {
    auto* b = new QPushButton(text);
    b->setMinimumHeight(min_h);
    b->setStyleSheet(style);
    return b;
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

// The stop position text of the disk bar's marker: the shortest text that reads back as
// the same number; a clamped end is written as the integer.
QString stop_text(double v, bool clamped) {
    // The clamped ends are exactly 0 and 1, so the cast loses nothing and gives "0" or "1".
    if (clamped) return QString::number(static_cast<int>(v));
    std::string s = fmt::format("{}", v);
    // A whole number may be formatted without a point and gets ".0" added. A text in exponent form
    // such as 1e-05 is left alone, since "1e-05.0" would not be a number.
    if (s.find('.') == std::string::npos && s.find('e') == std::string::npos) s += ".0";
    return qs(s);
}

// Runs a handler so that nothing escapes into Qt.
template <class F>
void guarded(const char* what, F&& f) {
    // Qt does not support exceptions that leave a slot through its event loop. When f throws, the
    // rest of f is skipped, widgets it already changed keep their new state, and the caller goes
    // on after guarded. The log line is at debug level, with what naming the action.
    try {
        f();
    } catch (const std::exception& e) {
        log()->debug("{}: {}", what, e.what());
    } catch (...) {
        log()->debug("{}: unknown error", what);
    }
}

}  // namespace

DashboardTab::DashboardTab(const TabContext& ctx, QWidget* parent)
    : QWidget(parent), _ctx(ctx), _config(ctx.config) {
    // The widgets come before the timers, whose slots write to them. There is no controller at
    // this point, so the folders card is first filled from the settings alone.
    _setup_ui();
    _refresh_timer = new QTimer(this);
    _refresh_timer->setObjectName("_refresh_timer");
    connect(_refresh_timer, &QTimer::timeout, this, &DashboardTab::_refresh_all);
    _refresh_timer->start(REFRESH_MS);
    _queue_rebuild_timer = new QTimer(this);
    _queue_rebuild_timer->setObjectName("_queue_rebuild_timer");
    _queue_rebuild_timer->setSingleShot(true);
    _queue_rebuild_timer->setInterval(0);
    connect(_queue_rebuild_timer, &QTimer::timeout, this, &DashboardTab::_refresh_queue);
}

// The order matters: the job callbacks and the dialog work with this tab, so they are ended here,
// while its members still exist. Left to QWidget, the dialog would be deleted as a child after the
// members are gone. The two jobs get limits of 30 and 60 seconds for the stop.
DashboardTab::~DashboardTab() {
    if (_speedtest) delete _speedtest.data();  // stops and joins its run
    _disk_job.stop_and_join(std::chrono::seconds(30));
    _cleanup_job.stop_and_join(std::chrono::seconds(60));
}

AppController* DashboardTab::controller() const { return _controller; }
DownloadTab* DashboardTab::download_tab() const { return _download_tab; }
QMessageBox* DashboardTab::open_question() const { return _question; }
SpeedtestDialog* DashboardTab::speedtest_dialog() const { return _speedtest; }

QString DashboardTab::_t(std::string_view key, const TrArgs& values) const { return translate(_ctx.tr, key, values); }

// Drawn in capitals like the words themselves.
QString DashboardTab::_badge_text(std::string_view word) const {
    // Without a translator the word itself is shown. It is a string view with no promised end
    // mark, so its length is passed along.
    if (!_ctx.tr) return QString::fromUtf8(word.data(), static_cast<qsizetype>(word.size()));
    return _t(dash::badge_key(word)).toUpper();
}

// ---- frame ------------------------------------------------------------------------------------------

void DashboardTab::_setup_ui() {
    // The scroll area and its container are created without a parent and adopted by addWidget and
    // setWidget. The bottom row takes the spare height and splits its width 3 to 2: of 1000 px the
    // queue card gets about 600 and the right column about 400. The stretch in that column keeps
    // its cards at the top when the queue card is taller.
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet("QScrollArea { background: transparent; border: none; }");
    auto* container = new QWidget;
    container->setStyleSheet("background: transparent;");
    auto* main_col = new QVBoxLayout(container);
    main_col->setSpacing(12);
    main_col->setContentsMargins(16, 16, 16, 16);
    main_col->addWidget(_build_vpn_card());
    auto* bottom = new QHBoxLayout;
    bottom->setSpacing(12);
    bottom->addWidget(_build_queue_card(), 3);
    auto* right = new QVBoxLayout;
    right->setSpacing(12);
    right->addWidget(_build_folders_card());
    right->addWidget(_build_disk_card());
    right->addStretch();
    bottom->addLayout(right, 2);
    main_col->addLayout(bottom, 1);
    scroll->setWidget(container);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);
}

// Each call adds connections and drops none, so one call per controller keeps every slot at one
// run per signal. A null controller is stored too, and the handlers then return early.
void DashboardTab::set_controller(AppController* controller) {
    _controller = controller;
    if (!controller) return;
    // A burst of new tasks (thousands from one drop) rebuilds the list once, on the next
    // turn of the event loop, instead of once per task.
    connect(controller, &AppController::task_added, this, [this] {
        // Starting a timer that is already running would set it back. Leaving it alone keeps the
        // rebuild due at the time the first task of the burst set.
        if (!_queue_rebuild_timer->isActive()) _queue_rebuild_timer->start();
    });
    connect(controller, &AppController::queue_stats_updated, this, &DashboardTab::_on_queue_stats_updated);
    connect(controller, &AppController::vpn_status_changed, this, &DashboardTab::_on_vpn_status_changed);
    // Taken from the queue itself, so a pause that was not made with this page's button still
    // changes the button.
    connect(&controller->queue(), &QueueManager::global_paused, this, &DashboardTab::_sync_pause_button);
    _kill_notice->bind(controller);
    if (WatchService* watch = controller->watch_service()) {
        // The folders' states as the watcher reports them: a folder whose watch ended, or
        // that is watched again, shows so at once.
        connect(watch, &WatchService::watching_changed, this, [this] { _load_watch_folders(); });
        connect(watch, &WatchService::reloaded, this, [this](int) { _load_watch_folders(); });
    }
    // The folders card was first filled without a controller. Now that the watch service can be
    // asked, a second load can mark enabled folders that are not being watched.
    _load_watch_folders();
}

void DashboardTab::set_download_tab(DownloadTab* tab) {
    // A later call replaces the tab but keeps the timer, since the slot reads _download_tab anew
    // on each tick. A second timer would double the refreshes.
    _download_tab = tab;
    if (_dl_refresh_timer) return;
    _dl_refresh_timer = new QTimer(this);
    _dl_refresh_timer->setObjectName("_dl_refresh_timer");
    connect(_dl_refresh_timer, &QTimer::timeout, this, &DashboardTab::_refresh_dl_queue);
    _dl_refresh_timer->start(DL_REFRESH_MS);
}

void DashboardTab::_refresh_all() {
    _refresh_disk();
    _refresh_queue();
}

void DashboardTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The automatic removal settings can change while this page is hidden, so the clear buttons
    // read them again each time it is shown.
    _sync_dash_clear_btns();
}

void DashboardTab::_run_speedtest() {
    guarded("Speed test error", [&] {
        // At most one dialog exists: while it is open, another click brings it to the front. It
        // deletes itself on closing, after which the guarded pointer reads as null and a new one
        // can be made.
        if (_speedtest) {
            _speedtest->raise();
            _speedtest->activateWindow();
            return;
        }
        std::vector<speedtest::SpeedTestServer> servers;
        for (const Json& e : settings::get(_config, settings::SPEEDTEST_SERVERS)) {
            // Entries that are not maps, or whose download address is missing or not a text, are
            // passed over. A map holding just "download" is accepted, with the label "custom" and
            // an empty upload address.
            if (!e.is_object() || !e.value("download", Json()).is_string()) continue;
            servers.push_back({e.value("label", std::string("custom")), e.value("download", std::string()),
                               e.value("upload", std::string()), {}});
        }
        // Reached with an empty list both when the setting is empty and when none of its entries
        // was usable, so the dialog gets servers either way.
        if (servers.empty()) servers = speedtest::default_servers();
        _speedtest = new SpeedtestDialog(this, std::move(servers));
        _speedtest->setAttribute(Qt::WA_DeleteOnClose);
        _speedtest->open();
    });
}

// ---- VPN card -----------------------------------------------------------------------------------------

DashCard* DashboardTab::_build_vpn_card() {
    auto* card = new DashCard;
    auto* top = new QHBoxLayout;
    top->addWidget(label(QString::fromUtf8("\U0001F6E1"), "font-size: 28px; background: transparent; border: none;"));
    _vpn_status_label = label({}, {});
    top->addWidget(_vpn_status_label);
    top->addStretch();
    _vpn_toggle = new ToggleSwitch(nullptr, QColor("#00d4ff"), QColor("#2a2a44"), QColor("#ffffff"), 52, 26);
    _vpn_toggle->setObjectName("dashVpnToggle");
    // Set before the connect below, so the start position does not reach _on_vpn_toggled as if the
    // user had moved the switch.
    _vpn_toggle->setChecked(false);
    connect(_vpn_toggle, &QCheckBox::stateChanged, this, &DashboardTab::_on_vpn_toggled);
    top->addWidget(_vpn_toggle);
    card->card_layout()->addLayout(top);
    _vpn_detail = label({}, {});
    // A fixed height, so a change from a short state text to a longer one does not move the cards
    // below. Error texts and addresses are shown in it literally, as plain text.
    _vpn_detail->setFixedHeight(28);
    _vpn_detail->setTextFormat(Qt::PlainText);
    card->card_layout()->addWidget(_vpn_detail);
    // Shown from a loss that tripped the kill switch until the user resumes or reconnects.
    _kill_notice = new KillSwitchNotice(
        [this](const QString& time) { return _t("dashboard.vpn_kill_switch", {{"time", time.toStdString()}}); });
    _kill_notice->setObjectName("dashKillSwitchNotice");
    card->card_layout()->addWidget(_kill_notice);
    _show_vpn_view(_t("dashboard.vpn_inactive"), "#8888aa", _t("dashboard.vpn_detail_inactive"), "#555577", "#0d0d1a",
                   "#1e2a44");
    return card;
}

void DashboardTab::_show_vpn_view(const QString& word, const char* colour, const QString& detail, const char* fg,
                                  const char* bg, const char* border) {
    // An empty word leaves the headline and its colour as they are and changes the detail line
    // alone. _on_vpn_toggled uses this when a connection cannot be started: the old state still
    // holds and just the reason is new.
    if (!word.isEmpty()) {
        _vpn_status_label->setText(word);
        _vpn_status_label->setStyleSheet(
            QString("font-size: 20px; font-weight: bold; color: %1; background: transparent; border: none;").arg(colour));
    }
    _vpn_detail->setText(detail);
    _vpn_detail->setStyleSheet(
        QString("color: %1; font-size: 12px; padding: 4px 8px; background: %2; border: 1px solid %3; border-radius: 6px;")
            .arg(fg, bg, border));
}

void DashboardTab::_set_vpn_switch(bool on) {
    // setChecked emits stateChanged before it returns, so the flag is up for the whole run of
    // _on_vpn_toggled, which then leaves at once. Without it, a status report that turns the
    // switch on would ask for another connection, and one that turns it off would ask for a
    // disconnect.
    _vpn_programmatic = true;
    _vpn_toggle->setChecked(on);
    _vpn_programmatic = false;
}

void DashboardTab::_on_vpn_toggled(int state) {
    if (_vpn_programmatic) return;
    guarded("VPN switch error", [&] {
        const bool enabled = state != 0;
        if (enabled) {
            // With no VPN control present, the check is filled in as unavailable, with a text for
            // the user. Past the test below, _vpn is therefore known to be set, and vpn_connect
            // can be called without another check.
            const VpnAvailability check =
                _vpn ? _vpn->vpn_can_connect() : VpnAvailability{false, _t("dashboard.vpn_unavailable").toStdString()};
            if (!check.available) {
                // The switch goes back under the programmatic flag, so this does not count as a
                // disconnect. The return also skips the settings write: a refused connection does
                // not change the stored wish.
                _set_vpn_switch(false);
                _show_vpn_view({}, "", QString::fromUtf8("\u26A0 ") + render_text(_ctx.tr, qs(check.reason)), "#ff5252",
                               "#1a0000", "#ff5252");
                return;
            }
            _vpn->vpn_connect();
        } else if (_vpn) {
            _vpn->vpn_disconnect();
        }
        // Written after the connect or disconnect call, so an exception from either leaves the
        // setting as it was. What is stored is the position the user chose, not whether the tunnel
        // came up.
        if (_config) settings::set(*_config, settings::VPN_ENABLED, enabled);
    });
}

void DashboardTab::_on_vpn_status_changed(const QVariantMap& status) {
    // The first matching case wins: error, then connecting, then connected, then inactive. A
    // status with both connected and connecting set is shown as connected, and an error is shown
    // even while the tunnel stands.
    guarded("VPN status error", [&] {
        const bool connected = status.value("connected").toBool();
        const QString type = status.value("type").toString().toUpper();
        const QString ip = status.value("ip").toString();
        const QString error = render_text(_ctx.tr, status.value("error").toString());
        const bool connecting = status.value("connecting").toBool();
        if (!error.isEmpty()) {
            _show_vpn_view(_t("dashboard.vpn_error"), "#ff5252", QString::fromUtf8("\u26A0 ") + error, "#ff5252",
                           "#1a0000", "#ff5252");
            // Connected with an error: a stop that failed, the tunnel still stands and is
            // watched. The switch stays on (switching it on again would replace the tunnel).
            _set_vpn_switch(connected);
        } else if (connecting && !connected) {
            // The switch is left where it is while connecting; a later status with a result moves
            // it.
            _show_vpn_view(_t("dashboard.vpn_connecting"), "#ffab00",
                           _t("dashboard.vpn_detail_connecting", {{"type", type.toStdString()}}), "#ffab00", "#1a1500",
                           "#ffab00");
        } else if (connected) {
            // A tunnel can be reported before its address is known. The placeholder stands until
            // another status brings the ip.
            const QString address = ip.isEmpty() ? _t("dashboard.ip_resolving") : ip;
            _show_vpn_view(_t("dashboard.vpn_active"), "#00e676",
                           _t("dashboard.vpn_detail_active", {{"type", type.toStdString()}, {"ip", address.toStdString()}}),
                           "#00e676", "#001a0d", "#00e676");
            _set_vpn_switch(true);
        } else {
            _show_vpn_view(_t("dashboard.vpn_inactive"), "#8888aa", _t("dashboard.vpn_detail_inactive"), "#555577",
                           "#0d0d1a", "#1e2a44");
            _set_vpn_switch(false);
        }
    });
}

// ---- queue card ---------------------------------------------------------------------------------------

DashCard* DashboardTab::_build_queue_card() {
    auto* card = new DashCard(_t("dashboard.queue_title"));
    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    _ul_tab_btn = button(_t("dashboard.tab_upload"), TAB_ACTIVE, 32);
    _ul_tab_btn->setCursor(Qt::PointingHandCursor);
    connect(_ul_tab_btn, &QPushButton::clicked, this, [this] { _switch_queue_tab(0); });
    _dl_tab_btn = button(_t("dashboard.tab_download"), TAB_INACTIVE, 32);
    _dl_tab_btn->setCursor(Qt::PointingHandCursor);
    _dl_tab_btn->setObjectName("dashDownloadTabBtn");
    connect(_dl_tab_btn, &QPushButton::clicked, this, [this] { _switch_queue_tab(1); });
    row->addWidget(_ul_tab_btn);
    row->addWidget(_dl_tab_btn);
    row->addStretch();
    card->card_layout()->addLayout(row);
    // The page order is a rule: index 0 is uploads and 1 is downloads. _switch_queue_tab and
    // _refresh_dl_queue count on these numbers. The upload page is also built first, which matters
    // to _sync_dash_clear_btns.
    _queue_stack = new QStackedWidget;
    _queue_stack->addWidget(_build_upload_page());
    _queue_stack->addWidget(_build_download_page());
    card->card_layout()->addWidget(_queue_stack, 1);
    return card;
}

namespace {
// A list area: scroll area with an idle label, `rows` reusable rows, an overflow line and
// a stretch.
QScrollArea* make_list(QVBoxLayout*& box, std::vector<TaskRow*>& rows, QLabel*& idle, QLabel*& more,
                       const QString& idle_text) {
    // The box, the rows and the two labels are handed back through the reference parameters so
    // that refreshes can reach them. They belong to the inner widget, and the caller's pointers
    // last as long as the page does.
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet(LIST_SCROLL);
    auto* inner = new QWidget;
    inner->setStyleSheet("background: transparent;");
    box = new QVBoxLayout(inner);
    box->setContentsMargins(6, 6, 6, 6);
    box->setSpacing(4);
    idle = label(idle_text, IDLE_STYLE, Qt::AlignCenter);
    // Wrapped: a long empty-queue text would otherwise widen the list past its card and
    // make it scroll sideways on a small screen.
    idle->setWordWrap(true);
    box->addWidget(idle);
    // The number of widgets is fixed here, however long the queue grows. Refreshes fill and show
    // as many rows as they need, and tasks beyond MAX_ROWS appear as a number in the overflow
    // line.
    for (std::size_t i = 0; i < dash::MAX_ROWS; ++i) {
        auto* r = new TaskRow;
        r->hide();
        box->addWidget(r);
        rows.push_back(r);
    }
    more = label({}, MORE_STYLE, Qt::AlignCenter);
    more->hide();
    box->addWidget(more);
    // Takes the free height below, so a few rows stay together at the top instead of spreading
    // over the list.
    box->addStretch();
    scroll->setWidget(inner);
    scroll->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    return scroll;
}
}  // namespace

QWidget* DashboardTab::_build_upload_page() {
    auto* page = new QWidget;
    page->setStyleSheet("background: transparent;");
    auto* lay = new QVBoxLayout(page);
    lay->setContentsMargins(0, 4, 0, 0);
    lay->setSpacing(6);
    _queue_status = label(_t("dashboard.tasks_in_queue", {{"count", 0}}), STATUS_INITIAL);
    lay->addWidget(_queue_status);
    lay->addWidget(make_list(_queue_container, _queue_rows, _queue_idle, _queue_more, _t("dashboard.idle_uploads")), 1);
    // Must follow make_list, which fills _queue_rows. The rows are kept for the life of the page,
    // so connecting once is enough; each press carries the id its row holds at that moment.
    for (TaskRow* r : _queue_rows) connect(r, &TaskRow::pressed, this, &DashboardTab::_select_task);
    auto* buttons = new QHBoxLayout;
    _pause_btn = button(_t("dashboard.start_all"), green_button("8px"));
    // The text changes between start, pause and resume. The fixed width keeps the neighbouring
    // buttons in place when it does.
    _pause_btn->setFixedWidth(180);
    _pause_btn->setObjectName("dashPauseBtn");
    connect(_pause_btn, &QPushButton::clicked, this, &DashboardTab::_toggle_pause);
    _start_btn = button(_t("dashboard.start_single"), grey_button("8px"));
    _start_btn->setMinimumWidth(150);
    // Nothing is selected at the start. _select_task and _sync_start_button turn the button on
    // once there is a task it can start.
    _start_btn->setEnabled(false);
    connect(_start_btn, &QPushButton::clicked, this, &DashboardTab::_start_single_selected);
    _clear_done_btn = button(_t("dashboard.clear_done"), CLEAR_STYLE);
    _clear_done_btn->setCursor(Qt::PointingHandCursor);
    connect(_clear_done_btn, &QPushButton::clicked, this, &DashboardTab::_clear_completed_tasks);
    buttons->addWidget(_pause_btn);
    buttons->addWidget(_start_btn);
    buttons->addWidget(_clear_done_btn);
    buttons->addStretch();
    lay->addLayout(buttons);
    _sync_dash_clear_btns();
    return page;
}

// Mirrors the upload page, with rows and buttons that act on the download tab. Its clear button is
// not matched to the settings here; the next show event or tab switch does that. The buttons can
// be pressed before a download tab is set, and their handlers then return without doing anything.
QWidget* DashboardTab::_build_download_page() {
    auto* page = new QWidget;
    page->setStyleSheet("background: transparent;");
    auto* lay = new QVBoxLayout(page);
    lay->setContentsMargins(0, 4, 0, 0);
    lay->setSpacing(6);
    _dl_queue_status = label(_t("dashboard.downloads_count", {{"count", 0}}), STATUS_INITIAL);
    lay->addWidget(_dl_queue_status);
    lay->addWidget(make_list(_dl_queue_container, _dl_rows, _dl_idle, _dl_more, _t("dashboard.idle_downloads")), 1);
    for (TaskRow* r : _dl_rows) connect(r, &TaskRow::pressed, this, &DashboardTab::_select_dl_task);
    auto* buttons = new QHBoxLayout;
    _dl_dash_start_btn = button(_t("dashboard.dl_start_all"), green_button("8px"));
    _dl_dash_start_btn->setFixedWidth(180);
    _dl_dash_start_btn->setObjectName("dashDlStartBtn");
    connect(_dl_dash_start_btn, &QPushButton::clicked, this, &DashboardTab::_toggle_dl_queue_dash);
    _dl_dash_single_btn = button(_t("dashboard.start_single"), grey_button("8px"));
    _dl_dash_single_btn->setMinimumWidth(150);
    _dl_dash_single_btn->setEnabled(false);
    connect(_dl_dash_single_btn, &QPushButton::clicked, this, &DashboardTab::_start_single_download_dash);
    _dl_dash_clear_btn = button(_t("dashboard.dl_clear_done"), CLEAR_STYLE);
    _dl_dash_clear_btn->setCursor(Qt::PointingHandCursor);
    connect(_dl_dash_clear_btn, &QPushButton::clicked, this, &DashboardTab::_clear_completed_downloads_dash);
    buttons->addWidget(_dl_dash_start_btn);
    buttons->addWidget(_dl_dash_single_btn);
    buttons->addWidget(_dl_dash_clear_btn);
    buttons->addStretch();
    lay->addLayout(buttons);
    return page;
}

// Changes the page, the look of both tab buttons and the state of the clear buttons. It does not
// refill the download list: that happens on the next tick of the download timer, which passes its
// page check once index 1 is current.
void DashboardTab::_switch_queue_tab(int index) {
    _queue_stack->setCurrentIndex(index);
    _ul_tab_btn->setStyleSheet(index == 0 ? TAB_ACTIVE : TAB_INACTIVE);
    _dl_tab_btn->setStyleSheet(index == 1 ? TAB_ACTIVE : TAB_INACTIVE);
    _sync_dash_clear_btns();
}

void DashboardTab::_sync_dash_clear_btns() {
    if (!_config) return;
    // Pairs each button with the setting that makes it pointless: when ended tasks are removed
    // automatically, there is nothing left to clear by hand. The button is then switched off and
    // its tooltip says why; otherwise the tooltip is emptied again.
    for (auto [btn, key] : {std::pair{_clear_done_btn, &settings::AUTO_REMOVE_COMPLETED_UPLOADS},
                            std::pair{_dl_dash_clear_btn, &settings::AUTO_REMOVE_COMPLETED_DOWNLOADS}}) {
        // The first call comes from _build_upload_page, when the download page's button has not
        // been made yet.
        if (!btn) continue;
        const bool automatic = settings::get(*_config, *key);
        btn->setEnabled(!automatic);
        btn->setToolTip(automatic ? _t("dashboard.auto_remove_active") : QString());
    }
}

std::vector<TaskRow*> DashboardTab::upload_rows() const {
    std::vector<TaskRow*> out;
    for (TaskRow* r : _queue_rows) {
        // isHidden tells whether the row itself was hidden by a refresh. isVisible would also be
        // false for filled rows while their page is in the background, and the result would then
        // depend on which tab is open.
        if (!r->isHidden()) out.push_back(r);
    }
    return out;
}

// Uses the same test as upload_rows. These rows are refilled while their page is in front, so
// after a switch to uploads they still give the content of the last download refresh.
std::vector<TaskRow*> DashboardTab::download_rows() const {
    std::vector<TaskRow*> out;
    for (TaskRow* r : _dl_rows) {
        if (!r->isHidden()) out.push_back(r);
    }
    return out;
}

void DashboardTab::_refresh_queue() {
    if (!_controller) return;
    guarded("Queue refresh error", [&] {
        const dash::UploadList list = dash::upload_list(_controller->queue());
        // The list is built with another idle text; from the first refresh that finds the queue
        // empty, this one replaces it.
        if (list.total == 0) _queue_idle->setText(_t("dashboard.idle_msg_upload"));
        _queue_idle->setVisible(list.total == 0);
        const std::string no_provider = _t("dashboard.no_provider").toStdString();
        // Walks the row widgets, not the tasks, so rows left over from a longer list are hidden.
        // With 3 tasks, rows 0 to 2 are filled and the others hidden. A row stands for a position,
        // and its id changes as the queue does.
        for (std::size_t i = 0; i < _queue_rows.size(); ++i) {
            TaskRow* row = _queue_rows[i];
            if (i >= list.rows.size()) {
                row->hide();
                continue;
            }
            const dash::UploadRow& t = list.rows[i];
            const dash::Badge badge = dash::upload_badge(t.status);
            TaskRow::Content c;
            c.id = t.id;
            c.name = qs(t.name);
            c.tooltip = qs(t.source);
            c.size = qs(AppController::_format_size(t.size));
            c.progress = t.progress;
            c.badge = _badge_text(badge.word);
            // An engine message is shown in the user's language, then cut to the badge.
            const QString shown_error = render_text(_ctx.tr, qs(t.error));
            // The tooltip keeps the whole message, since the badge has room for a short form at
            // most.
            c.badge_tooltip = shown_error;
            c.fg = badge.fg;
            c.bg = badge.bg;
            // A failed task with a message shows that message, shortened, in place of the general
            // word; one without a message keeps the word from upload_badge. The 110 is a lower
            // limit, as set_content widens the badge further when the text needs it.
            if (t.status == TaskStatus::FAILED && !t.error.empty()) {
                c.badge = qs(dash::failed_badge_text(t.error, shown_error.toStdString(), no_provider));
                c.badge_width = 110;
            }
            // The selection is an optional id; while it is empty it equals no task id and no row
            // is marked.
            c.selected = _selected_task_id == t.id;
            row->set_content(c);
            row->show();
        }
        // The overflow line counts what has no row: a total of MAX_ROWS + 5 gives 5. At exactly
        // MAX_ROWS the line stays hidden.
        if (list.total > dash::MAX_ROWS) {
            _queue_more->setText(_t("dashboard.more_items", {{"count", list.total - dash::MAX_ROWS}}));
        }
        _queue_more->setVisible(list.total > dash::MAX_ROWS);
        // The selected task may have ended since the last refresh, so the start button is checked
        // on each pass. The signal after it is sent when the list is complete; an exception
        // earlier in the pass skips it.
        _sync_start_button();
        emit queue_list_refreshed();
    });
}

bool DashboardTab::_selected_task_ended() const {
    // False here does not mean the task can be started, since it also covers an empty selection.
    // _sync_start_button therefore tests for a selection separately.
    if (!_controller || !_selected_task_id) return false;
    const TaskPtr task = _controller->queue().get_task(*_selected_task_id);
    if (!task) return false;  // left the queue: the queue decides what a start does
    return task_status_ended(task->status.load());
}

void DashboardTab::_sync_start_button() {
    // A task that has ended is not started again from here: a finished upload would only
    // be posted once more and end as a duplicate.
    const bool can_start = _selected_task_id.has_value() && !_selected_task_ended();
    // Runs on every refresh, so it leaves early when nothing changed and does not set the same
    // style sheet again and again.
    if (_start_btn->isEnabled() == can_start) return;
    _start_btn->setEnabled(can_start);
    _start_btn->setStyleSheet(can_start ? blue_button() : grey_button("20px"));
}

void DashboardTab::_select_task(std::int64_t task_id) {
    guarded("Task selection error", [&] {
        // A second press on the selected row takes the selection back: pressing task 7 selects it,
        // and pressing it again clears the id and turns the start button off. The refresh removes
        // the row's mark.
        if (_selected_task_id == task_id) {
            _selected_task_id.reset();
            _start_btn->setEnabled(false);
            _start_btn->setStyleSheet(grey_button("20px"));
            _refresh_queue();
            return;
        }
        _selected_task_id = task_id;
        // Turned on first and then checked: for a task that has ended, _sync_start_button finds
        // the button enabled though it should not be, and turns it off again. For one that can
        // start, it finds nothing to change.
        _start_btn->setEnabled(true);
        _start_btn->setStyleSheet(blue_button());
        _sync_start_button();
        _refresh_queue();
        log()->debug("Dashboard: Task #{} selected for single start.", task_id);
    });
}

void DashboardTab::_set_status(const QString& text, const char* style) {
    _queue_status->setText(text);
    // A null style keeps the present colour and changes the words alone.
    if (style) _queue_status->setStyleSheet(style);
}

void DashboardTab::_on_queue_stats_updated(const QVariantMap& stats) {
    guarded("Statistics display error", [&] {
        const qlonglong total = stats.value("total").toLongLong();
        const qlonglong active = stats.value("active").toLongLong();
        const qlonglong pending = stats.value("pending").toLongLong();
        const bool paused = stats.value("globally_paused").toBool();
        // Comes first because it writes both the state text and its colour. When paused, that text
        // stands. Otherwise the counts below replace the words and keep the green, which is why
        // they pass a null style.
        _sync_pause_button(paused);
        if (paused) return;
        // With total 5, active 2 and pending 3 the line shows the active text with all three
        // numbers. With total 3 and none active it shows the pending text, and with total 0 the
        // empty one.
        if (active > 0) {
            _set_status(_t("dashboard.tasks_active", {{"total", total}, {"active", active}, {"pending", pending}}), nullptr);
        } else if (total > 0) {
            _set_status(_t("dashboard.tasks_pending", {{"total", total}, {"pending", pending}}), nullptr);
        } else {
            _set_status(_t("dashboard.no_tasks"), nullptr);
        }
    });
}

void DashboardTab::_sync_pause_button(bool is_paused) {
    // The button names what the next press does, while the status line names the present state: a
    // paused queue shows "resume" beside "paused". The start text given at build time lasts until
    // the first call of this method.
    if (is_paused) {
        _pause_btn->setText(_t("dashboard.resume_all"));
        _pause_btn->setStyleSheet(green_button("20px"));
        _set_status(_t("dashboard.paused"), STATUS_ORANGE);
    } else {
        _pause_btn->setText(_t("dashboard.pause_all"));
        _pause_btn->setStyleSheet(orange_button("20px"));
        _set_status(_t("dashboard.running"), STATUS_GREEN);
    }
}

void DashboardTab::_toggle_pause() {
    if (!_controller) return;
    guarded("Pause error", [&] {
        // The queue is asked for its state, not the button's text, which may lag behind. The
        // direct call to _sync_pause_button afterwards shows the result at once, without waiting
        // for the next statistics.
        if (_controller->queue().is_globally_paused()) {
            _controller->resume_all();
            _sync_pause_button(false);
            log()->info("Queue resumed via pause button.");
        } else {
            _controller->pause_all();
            _sync_pause_button(true);
        }
    });
}

void DashboardTab::_start_single_selected() {
    if (!_controller || !_selected_task_id) return;
    // The task can end between two refreshes, while the button still looks pressable. In that case
    // the click just turns the button off.
    if (_selected_task_ended()) {
        _sync_start_button();
        return;
    }
    guarded("Single start error", [&] {
        // The id is copied because the selection is cleared further down. If start_single_task
        // throws, the lines after it are skipped, so the selection and the button stay for another
        // try. After a successful start the row keeps its mark until the next list refresh.
        const std::int64_t id = *_selected_task_id;
        _controller->start_single_task(id);
        _set_status(_t("dashboard.task_started", {{"id", id}}), STATUS_GREEN);
        log()->info("Single task #{} started from dashboard.", id);
        _selected_task_id.reset();
        _start_btn->setEnabled(false);
        _start_btn->setText(_t("dashboard.start_single"));
        _start_btn->setStyleSheet(grey_button("20px"));
    });
}

void DashboardTab::_clear_completed_tasks() {
    if (!_controller) return;
    guarded("Clear error", [&] {
        std::vector<std::int64_t> ids;
        // The ids are gathered first and removed after the loop, so this method does not change
        // the queue while walking it. Failed tasks are not collected and stay in the list.
        for (const TaskPtr& t : _controller->queue().get_all_tasks()) {
            // A duplicate has ended too: it was skipped as already posted.
            const TaskStatus status = t->status.load();
            if (status == TaskStatus::COMPLETED || status == TaskStatus::DUPLICATE) ids.push_back(t->id);
        }
        // One removal for all of them (one signal, one update of the views).
        if (!ids.empty()) _controller->remove_tasks(ids);
        _refresh_queue();
    });
}

// ---- download list ------------------------------------------------------------------------------------

void DashboardTab::_refresh_dl_queue() {
    // The timer keeps running while uploads are in front. The work is skipped then, as nobody
    // would see the result.
    if (!_download_tab || _queue_stack->currentIndex() != 1) return;
    guarded("Download list refresh error", [&] {
        _sync_dl_dash_btn();
        // A reference to the download tab's own list, not a copy. It is used within this one call
        // and must not be kept, because the tab goes on changing its queue.
        const std::vector<DownloadTask>& queue = _download_tab->dl_queue();
        const std::optional<std::int64_t> active = _download_tab->dl_active_id();
        const bool paused = _download_tab->dl_queue_paused();
        const QueueTable* table = _download_tab->dl_table();
        // "In queue" are the downloads still to run; ended ones stay listed until removed.
        // The count holds the running download with those still to run.
        _dl_queue_status->setText(_t("dashboard.dl_count", {{"count", dash::download_queue_count(queue)}}));
        if (queue.empty()) _dl_idle->setText(_t("dashboard.idle_msg_download"));
        _dl_idle->setVisible(queue.empty());
        for (std::size_t i = 0; i < _dl_rows.size(); ++i) {
            TaskRow* row = _dl_rows[i];
            if (i >= queue.size()) {
                row->hide();
                continue;
            }
            const DownloadTask& task = queue[i];
            const bool is_active = active == task.id;
            dash::DlState state = dash::download_state(task, is_active, paused);
            // A single download can be paused in the table while the queue as a whole runs. That
            // mark wins over the state worked out above, except for the active download and for
            // one with a final status: a finished entry still marked as paused in the table keeps
            // its finished badge.
            if (!is_active && table && table->is_paused(task.id) && !is_final_status(task.status)) {
                state = dash::DlState::Paused;
            }
            const dash::Badge badge = dash::download_badge(state);
            double progress = task.progress;
            if (table) {
                // The table may hold a newer figure than the task record. When it has none for
                // this id, the record's progress stays.
                if (const auto live = table->progress_of(task.id)) progress = *live;
            }
            TaskRow::Content c;
            c.id = task.id;
            c.name = qs(task.name);
            // The whole NZB path, its password tag masked.
            c.tooltip = qs(NZBHandler::hide_password(task.nzb.string(), task.password));
            c.size = qs(dash::download_size_text(task.size));
            c.progress = progress;
            c.badge = _badge_text(badge.word);
            c.fg = badge.fg;
            c.bg = badge.bg;
            // As in the upload list, an empty selection equals no id, so no row is marked.
            c.selected = _dl_selected_task_id == task.id;
            row->set_content(c);
            row->show();
        }
        if (queue.size() > dash::MAX_ROWS) {
            _dl_more->setText(_t("dashboard.more_items", {{"count", queue.size() - dash::MAX_ROWS}}));
        }
        _dl_more->setVisible(queue.size() > dash::MAX_ROWS);
    });
}

void DashboardTab::_select_dl_task(std::int64_t task_id) {
    // Unlike in the upload list, a second press on the same row keeps the selection. It is cleared
    // after a single start.
    _dl_selected_task_id = task_id;
    _dl_dash_single_btn->setEnabled(true);
    _dl_dash_single_btn->setStyleSheet(blue_button());
    _refresh_dl_queue();
}

void DashboardTab::_toggle_dl_queue_dash() {
    if (!_download_tab) return;
    guarded("Download toggle error", [&] {
        // The download tab decides whether this means start, pause or resume. The button is then
        // set from the tab's state after the call, not from a guess made here.
        _download_tab->_toggle_queue();
        _sync_dl_dash_btn();
        log()->info("Download queue toggled from the dashboard.");
    });
}

void DashboardTab::_sync_dl_dash_btn() {
    if (!_download_tab) return;
    // Three cases: a download running in an unpaused queue offers pause, a paused queue offers
    // resume whether or not a download is still active, and an idle, unpaused queue offers start.
    if (_download_tab->dl_active_id() && !_download_tab->dl_queue_paused()) {
        _dl_dash_start_btn->setText(_t("dashboard.dl_pause_all"));
        _dl_dash_start_btn->setStyleSheet(orange_button("8px"));
    } else {
        _dl_dash_start_btn->setText(_t(_download_tab->dl_queue_paused() ? "dashboard.dl_resume_all" : "dashboard.dl_start_all"));
        _dl_dash_start_btn->setStyleSheet(green_button("8px"));
    }
}

void DashboardTab::_start_single_download_dash() {
    if (!_download_tab || !_dl_selected_task_id) return;
    guarded("Download single start error", [&] {
        // Passed to the download tab first; the selection is dropped afterwards, so an exception
        // leaves the row selected and the button usable.
        _download_tab->_start_single_task(*_dl_selected_task_id);
        _dl_selected_task_id.reset();
        _dl_dash_single_btn->setEnabled(false);
        _dl_dash_single_btn->setStyleSheet(grey_button("20px"));
    });
}

void DashboardTab::_clear_completed_downloads_dash() {
    if (!_download_tab) return;
    guarded("Download clear error", [&] {
        // The download page's own operation: its records, its table and its queue file follow.
        _download_tab->_clear_completed_downloads();
        // Shows the shorter list at once instead of on the next tick.
        _refresh_dl_queue();
    });
}

// ---- watched folders ----------------------------------------------------------------------------------

DashCard* DashboardTab::_build_folders_card() {
    auto* card = new DashCard(_t("dashboard.watched_folders"));
    _folder_container = new QVBoxLayout;
    _folder_container->setSpacing(4);
    card->card_layout()->addLayout(_folder_container);
    // Reads the settings alone for now, since no controller is set while the page is being built.
    // set_controller loads the folders again.
    _load_watch_folders();
    return card;
}

void DashboardTab::refresh_watch_folders() {
    _load_watch_folders();
    emit watch_folders_refreshed();
}

std::vector<ToggleSwitch*> DashboardTab::folder_switches() const {
    std::vector<ToggleSwitch*> out;
    for (int i = 0; i < _folder_container->count(); ++i) {
        // The rows are found through the layout, so the switches come in the order of the folder
        // setting. The label shown for an empty list contains no switch, and the result is then
        // empty.
        if (QWidget* w = _folder_container->itemAt(i)->widget()) {
            if (auto* s = w->findChild<ToggleSwitch*>()) out.push_back(s);
        }
    }
    return out;
}

void DashboardTab::_load_watch_folders() {
    // takeAt removes the layout item but not its widget, so both have to be disposed of. The
    // widget goes through deleteLater because this can run inside a signal of a switch in that
    // very row: a toggle makes the watch service reload, and its signal leads here. Hiding it
    // first keeps the old row from being drawn beside the new ones until it is deleted.
    while (_folder_container->count() > 0) {
        QLayoutItem* item = _folder_container->takeAt(0);
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    const settings::TextList folders = settings::get(_config, settings::WATCH_FOLDERS);
    const settings::TextList disabled = settings::get(_config, settings::WATCH_FOLDERS_DISABLED);
    if (folders.empty()) {
        QLabel* none = label(_t("dashboard.no_watchfolders"),
                             "color: #555577; font-size: 12px; padding: 16px; background: transparent; border: none;",
                             Qt::AlignCenter);
        none->setWordWrap(true);  // a long text must not widen its column and narrow the queue card
        _folder_container->addWidget(none);
        return;
    }
    for (const std::string& folder : folders) {
        auto* row = new QFrame;
        row->setStyleSheet(
            "QFrame { background: #0d0d1a; border: 1px solid #1e2a44; border-radius: 6px; padding: 4px 8px; }");
        auto* lay = new QHBoxLayout(row);
        lay->setContentsMargins(8, 4, 8, 4);
        auto* path = label(qs(folder), "color: #aaaacc; font-size: 12px; background: transparent; border: none;");
        path->setTextFormat(Qt::PlainText);
        path->setToolTip(qs(folder));
        lay->addWidget(path);
        lay->addStretch();
        // A folder is on unless its text stands in the disabled list: with folders A and B and B
        // disabled, A is on and B is off. A newly added folder is therefore on by default.
        const bool enabled = std::find(disabled.begin(), disabled.end(), folder) == disabled.end();
        // The same state as the watch page, from the watcher's own reports (no look at the
        // disk here): an enabled folder that is not watched is marked, with why.
        const std::optional<WatchFolderInfo> state =
            _controller && _controller->watch_service() ? _controller->watch_service()->folder(folder) : std::nullopt;
        // A folder that is switched off gets no mark, as not being watched is what the user asked
        // for. One the watch service gives no state for, or that has no service to ask, stays
        // unmarked too.
        if (enabled && state && !state->watched) {
            auto* mark = label(_t("wf.status_unwatched"),
                               "color: #ff5252; font-size: 11px; font-weight: bold; background: transparent; "
                               "border: none;");
            mark->setObjectName("dashFolderState");
            if (state->lost) mark->setToolTip(_t(WatchService::loss_key(*state->lost)));
            lay->addWidget(mark);
        }
        auto* sw = new ToggleSwitch(nullptr, QColor("#00d4ff"), QColor("#2a2a44"), QColor("#ffffff"), 40, 20);
        // Set before the connect, so that building a row does not run _toggle_folder and write the
        // setting back.
        sw->setChecked(enabled);
        // The handler keeps its own copy of the path, because the list this loop walks is gone
        // when the user presses the switch.
        const QString text = qs(folder);
        connect(sw, &QCheckBox::stateChanged, this, [this, text](int state) { _toggle_folder(text, state != 0); });
        lay->addWidget(sw);
        _folder_container->addWidget(row);
    }
}

void DashboardTab::_toggle_folder(const QString& path, bool enabled) {
    if (!_config) return;
    guarded("Watch folder switch error", [&] {
        const std::string p = path.toStdString();
        if (_controller && _controller->watch_service()) {
            // The watch service writes the switch, takes the folder's unstarted tasks out of
            // the queue when it goes off, and reloads the watcher.
            _controller->watch_service()->set_enabled(p, enabled);
            emit watch_folders_changed();
            _refresh_queue();
            // The service has done the settings and queue work by here. Going on would edit the
            // disabled list a second time.
            return;
        }
        // Without a watch service the setting is edited here. The two checks keep this method from
        // entering a path twice: with A disabled, switching B off gives A and B, switching A on
        // then gives B alone, and switching B off again changes nothing.
        settings::TextList disabled = settings::get(*_config, settings::WATCH_FOLDERS_DISABLED);
        const auto it = std::find(disabled.begin(), disabled.end(), p);
        if (enabled && it != disabled.end()) disabled.erase(it);
        if (!enabled && it == disabled.end()) disabled.push_back(p);
        settings::set(*_config, settings::WATCH_FOLDERS_DISABLED, disabled);
        // Switching a folder off withdraws its waiting tasks; those that have started are left to
        // run. The list is refreshed here just when something was removed.
        if (_controller && !enabled) {
            // One removal for all of them (one signal, one update of the views).
            const auto ids = _controller->queue().remove_tasks_if_not_started(
                dash::queued_tasks_in_folder(_controller->queue(), p));
            if (!ids.empty()) {
                log()->info("Removed {} tasks from folder '{}'.", ids.size(), p);
                _refresh_queue();
            }
        }
        emit watch_folders_changed();
        if (_controller && enabled) _refresh_queue();
    });
}

// ---- disk and memory card -----------------------------------------------------------------------------

QString DashboardTab::disk_bar_style(double emergency_pct) {
    // Draws the limit as a thin red line in the bar's background, 0.3 percent to either side of
    // it. A limit of 90 gives stops at about 0.897, 0.9 and 0.903. At 100 the upper stop would be
    // 1.003 and is clamped to 1; at 0 the lower one would be -0.003 and is clamped to 0, since
    // gradient stops must lie between 0 and 1.
    const double p = emergency_pct / 100.0;
    const double lo = p - 0.003;
    const double hi = p + 0.003;
    const QString a = stop_text(std::max(lo, 0.0), lo <= 0.0);
    const QString b = stop_text(p, false);
    const QString c = stop_text(std::min(hi, 1.0), hi >= 1.0);
    return QString("QProgressBar { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #1a1a2e, stop:%1 #1a1a2e, "
                   "stop:%2 #ff1744, stop:%3 #1a1a2e, stop:1 #1a1a2e); border: 1px solid #2a2a44; border-radius: 6px; } "
                   "QProgressBar::chunk { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #00b4d8, "
                   "stop:0.7 #00d4ff, stop:1 #ff6e40); border-radius: 5px; }")
        .arg(a, b, c);
}

DashCard* DashboardTab::_build_disk_card() {
    auto* card = new DashCard(_t("dashboard.disk_guard_title"));
    QVBoxLayout* lay = card->card_layout();
    const NumberStyle numbers = shown_numbers();
    // A dash stands in for the number until the first measurement, with the percent sign placed
    // before or after it as the shown number style has it.
    _disk_percent = label(qs(numbers.percent_prefix + "\u2014" + numbers.percent_suffix),
                          "color: #00d4ff; font-size: 32px; font-weight: bold; background: transparent; border: none;",
                          Qt::AlignCenter);
    lay->addWidget(_disk_percent);
    lay->addWidget(label(_t("dashboard.disk_usage"),
                         "color: #6688aa; font-size: 10px; letter-spacing: 2px; background: transparent; border: none;",
                         Qt::AlignCenter));
    _disk_bar = new QProgressBar;
    // A percentage can be used as the bar's value without conversion.
    _disk_bar->setRange(0, 100);
    _disk_bar->setFixedHeight(12);
    _disk_bar->setTextVisible(false);
    // Remembered so that _apply_disk can tell when the setting changes and rebuild the style sheet
    // just then. The label cuts the fraction off: a limit of 92.5 is shown as 92, while the red
    // line stands at the exact place.
    _emergency_pct = settings::get(_config, settings::DISK_EMERGENCY_PERCENT);
    _disk_bar->setStyleSheet(disk_bar_style(_emergency_pct));
    lay->addWidget(_disk_bar);
    _threshold_label = label(_t("dashboard.disk_limit", {{"pct", static_cast<int>(_emergency_pct)}}),
                             "color: #ff1744; font-size: 11px; font-weight: bold; background: transparent; border: none;",
                             Qt::AlignRight);
    lay->addWidget(_threshold_label);
    _disk_detail = label(_t("dashboard.disk_detail", {{"free", "\u2014"}, {"total", "\u2014"}}),
                         "color: #555577; font-size: 11px; background: transparent; border: none;", Qt::AlignCenter);
    lay->addWidget(_disk_detail);
    lay->addSpacing(4);
    auto* cache_row = new QHBoxLayout;
    cache_row->setSpacing(8);
    _cache_label = label(_t("dashboard.cache_label", {{"size", "\u2014"}}),
                         "color: #aaaacc; font-size: 12px; font-weight: bold; background: transparent; border: none;");
    cache_row->addWidget(_cache_label);
    cache_row->addStretch();
    _cache_clear_btn = button(_t("dashboard.cache_clear"),
                              "QPushButton { font-size: 11px; font-weight: bold; padding: 4px 12px; background: #1a0d0d; "
                              "color: #ff5252; border: 1px solid #3a1a1a; border-radius: 6px; } QPushButton:hover { "
                              "background: #2a0d0d; border-color: #ff5252; } QPushButton:disabled { color: #555577; "
                              "border-color: #1a1a2e; background: #0d0d14; }",
                              28);
    _cache_clear_btn->setCursor(Qt::PointingHandCursor);
    // Stays off until a measurement has found something in the cache to remove.
    _cache_clear_btn->setEnabled(false);
    connect(_cache_clear_btn, &QPushButton::clicked, this, &DashboardTab::_clear_cache);
    cache_row->addWidget(_cache_clear_btn);
    lay->addLayout(cache_row);
    lay->addSpacing(6);
    auto* sep = new QFrame;
    sep->setFrameShape(QFrame::HLine);
    sep->setStyleSheet("color: #7c4dff; background: #7c4dff; border: none; max-height: 1px;");
    lay->addWidget(sep);
    lay->addSpacing(4);
    lay->addWidget(label(_t("dashboard.ram_header"),
                         "color: #e040fb; font-size: 13px; font-weight: bold; letter-spacing: 2px; background: "
                         "transparent; border: none;",
                         Qt::AlignCenter));
    _ram_status_label = label("\u2014", "color: #8888aa; font-size: 11px; font-weight: bold; background: transparent; border: none;",
                              Qt::AlignCenter);
    lay->addWidget(_ram_status_label);
    _ram_bar = new QProgressBar;
    _ram_bar->setRange(0, 100);
    _ram_bar->setFixedHeight(14);
    _ram_bar->setTextVisible(false);
    _ram_bar->setStyleSheet(
        "QProgressBar { background: #1a1a2e; border: 1px solid #2a2a44; border-radius: 6px; } QProgressBar::chunk { "
        "background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #7c4dff, stop:1 #e040fb); border-radius: 5px; }");
    lay->addWidget(_ram_bar);
    _ram_detail = label(_t("dashboard.ram_detail", {{"free", "\u2014"}, {"total", "\u2014"}}),
                        "color: #555577; font-size: 11px; background: transparent; border: none;", Qt::AlignCenter);
    lay->addWidget(_ram_detail);
    _ram_max_label = label(_t("dashboard.ram_max_file", {{"size", "\u2014"}}),
                           "color: #7c4dff; font-size: 11px; font-weight: bold; background: transparent; border: none;",
                           Qt::AlignCenter);
    lay->addWidget(_ram_max_label);
    _speedtest_btn = button(QString::fromUtf8("\u26A1  ") + _t("dashboard.speedtest_title"),
                            "QPushButton { font-size: 12px; font-weight: bold; background: #1a1a2e; color: #aaaacc; "
                            "border: 1px solid #2a2a44; border-radius: 6px; padding: 6px; } QPushButton:hover { "
                            "background: #2a2a44; color: #00d4ff; border-color: #00d4ff; }");
    _speedtest_btn->setObjectName("dashSpeedtestBtn");
    connect(_speedtest_btn, &QPushButton::clicked, this, &DashboardTab::_run_speedtest);
    lay->addWidget(_speedtest_btn);
    // Comes last because the result is written to the labels and bars made above, which must exist
    // by the time it arrives.
    _refresh_disk();
    return card;
}

void DashboardTab::_refresh_disk() {
    // The file-system work runs off the interface thread; a tick while it runs is skipped.
    const fs::path dir = _ctx.data_dir;
    // Takes three callables: the work, the handler of its result and the handler of an error. The
    // work captures a copy of the path and not the tab, so it touches no widget or member from the
    // other thread. The probe is passed on by value.
    _disk_job.start(
        [dir](std::stop_token) {
            DiskProbe probe;
            try {
                // With no data folder set, the disk to measure is the one that holds the parent of
                // the default cache base. cache_size still gets the empty path as it is.
                const fs::path measured = dir.empty() ? cache::base_dir({}).parent_path() : dir;
                const DiskUsage usage = DiskGuard::system_disk_usage(measured.string());
                probe.pct = usage.percent;
                probe.free = usage.free;
                probe.total = usage.total;
                probe.cache = cache::cache_size(dir);
                // Set last, so an exception at an earlier step leaves it false and _apply_disk
                // does not show a half-filled probe. The message travels in the probe, and the
                // error is logged by _apply_disk.
                probe.ok = true;
            } catch (const std::exception& e) {
                probe.error = e.what();
            }
            return probe;
        },
        [this](DiskProbe probe) { _apply_disk(probe); },
        [](const std::string& error) { log()->debug("Disk refresh error: {}", error); });
}

void DashboardTab::_apply_disk(const DiskProbe& probe) {
    guarded("Disk refresh error", [&] {
        // A failed measurement leaves the last good figures on the card; the next tick tries
        // again.
        if (!probe.ok) {
            log()->debug("Disk refresh error: {}", probe.error);
            return;
        }
        _disk_percent->setText(qs(shown_numbers().percent(probe.pct, 0)));
        _disk_bar->setValue(static_cast<int>(probe.pct));
        const NumberStyle numbers = shown_numbers();
        // Bytes in one binary gigabyte: 53687091200 free bytes divided by it give 50. Free space
        // is shown with one decimal, the total with none.
        constexpr double GIB = 1073741824.0;
        _disk_detail->setText(_t("dashboard.disk_detail",
                                 {{"free", numbers.amount(static_cast<double>(probe.free) / GIB, 1, ByteUnit::GB)},
                                  {"total", numbers.amount(static_cast<double>(probe.total) / GIB, 0, ByteUnit::GB)}}));
        // Kept for _clear_cache, which names this size in its question and does nothing while it
        // is zero.
        _last_cache_size = probe.cache;
        _cache_label->setText(_t("dashboard.cache_label", {{"size", cache::format_size(probe.cache)}}));
        // Timer ticks go on during a clean-up. Without the second condition, a probe that arrives
        // then would turn the button on again.
        _cache_clear_btn->setEnabled(probe.cache > 0 && !_cleanup_job.running());
        const double limit = settings::get(_config, settings::DISK_EMERGENCY_PERCENT);
        // The setting can change while the page is open. The comparison saves rebuilding the bar's
        // style sheet on each tick when it has not. This must come before the colour below, which
        // uses the new limit.
        if (limit != _emergency_pct) {
            _emergency_pct = limit;
            _threshold_label->setText(_t("dashboard.disk_limit", {{"pct", static_cast<int>(limit)}}));
            _disk_bar->setStyleSheet(disk_bar_style(limit));
        }
        // Red from the limit upwards, amber in the 15 points below it. With a limit of 90, a disk
        // at 92 percent is red, one at 80 is amber since 80 is at least 75, and one at 60 is cyan.
        const char* colour = probe.pct >= _emergency_pct        ? "#ff1744"
                             : probe.pct >= _emergency_pct - 15 ? "#ffab00"
                                                                : "#00d4ff";
        _disk_percent->setStyleSheet(
            QString("color: %1; font-size: 32px; font-weight: bold; background: transparent; border: none;").arg(colour));
        const bool ram = _config ? settings::get(*_config, settings::RAM_MODE_ENABLED) : false;
        _ram_status_label->setText(_t(ram ? "dashboard.ram_unavailable" : "dashboard.ram_inactive"));
        _ram_bar->setValue(0);
        _ram_detail->setText("\u2014");
        _ram_max_label->setText(_t("dashboard.ram_max_file", {{"size", "\u2014"}}));
        emit disk_refreshed();
    });
}

// ---- cache clean-up -----------------------------------------------------------------------------------

void DashboardTab::set_backup_tab(CloudBackupTab* tab) { _backup_tab = tab; }

QString DashboardTab::_busy_reason() const {
    // Returns the first reason found, in the order upload, download, restore, backup, and an empty
    // text when cleaning may go ahead. Callers both test the text and show it, so a new reason
    // needs nothing more than another return here.
    if (_controller) {
        for (const TaskPtr& t : _controller->queue().get_all_tasks()) {
            const TaskStatus s = t->status.load();
            // The run flag is tested as well as the status: a task whose status has moved on while
            // its run is still alive may be using its working files.
            if (t->_run_alive.load() || s == TaskStatus::PACKING || s == TaskStatus::GENERATING_PAR2 ||
                s == TaskStatus::UPLOADING) {
                return _t("dashboard.cache_busy_upload");
            }
        }
    }
    // Either sign is enough: an active queue entry, or a worker that is still busy when no entry
    // is marked active.
    if (_download_tab && (_download_tab->dl_active_id() || _download_tab->worker_active())) {
        return _t("dashboard.cache_busy_download");
    }
    // A restore's engine keeps its articles in dl_temp, one of the cleaned folders; a
    // backup, a transfer like the others, is waited for alike.
    if (_backup_tab && _backup_tab->restore_running()) return _t("dashboard.cache_busy_restore");
    if (_backup_tab && _backup_tab->backup_running()) return _t("dashboard.cache_busy_backup");
    return {};
}

void DashboardTab::_clear_cache() {
    // One at a time: a click while a clean-up runs or while the question is still open does
    // nothing.
    if (_cleanup_job.running() || _question) return;
    guarded("Cache clean-up error", [&] {
        if (_last_cache_size <= 0) return;
        if (const QString busy = _busy_reason(); !busy.isEmpty()) {
            log()->info("Cache clean-up refused: {}", busy.toStdString());
            // The reason takes the place of the cache size and stays until the next disk result
            // writes the size again. The signal carries the same text, so a listener gets an
            // answer for a refusal too.
            _cache_label->setText(busy);
            emit cache_cleaned(busy);
            return;
        }
        _question = new QMessageBox(QMessageBox::Question, _t("dashboard.cache_clear_title"),
                                    _t("dashboard.cache_clear_msg", {{"size", cache::format_size(_last_cache_size)}}),
                                    QMessageBox::Yes | QMessageBox::No, this);
        // Pressing Enter without reading must not delete anything, so No is the default.
        _question->setDefaultButton(QMessageBox::No);
        _question->setAttribute(Qt::WA_DeleteOnClose);
        // Captured by the handler below, so the answer is read from the box that just closed,
        // whatever the member holds by then.
        QMessageBox* box = _question;
        connect(box, &QMessageBox::finished, this, [this, box] {
            // Closing the box in another way, such as with Escape, does not count as Yes, and
            // nothing is cleaned.
            if (box->clickedButton() == box->button(QMessageBox::Yes)) _start_cleanup();
        });
        // open returns at once and the answer arrives through finished. The event loop, timers and
        // transfers go on meanwhile, which is why _start_cleanup checks for running work once
        // more.
        _question->open();
    });
}

void DashboardTab::_start_cleanup() {
    guarded("Cache clean-up error", [&] {
        // Checked again: a job may have started while the question was open.
        if (const QString busy = _busy_reason(); !busy.isEmpty()) {
            log()->info("Cache clean-up refused: {}", busy.toStdString());
            _cache_label->setText(busy);
            emit cache_cleaned(busy);
            return;
        }
        const fs::path data_dir = _ctx.data_dir;
        // The live queue's NZB paths as they stand; the queue file is read and every path
        // put in its normal form on the clean-up's worker, not here.
        std::vector<fs::path> live;
        // Without a download tab the list stays empty, and the clean-up has just the queue file to
        // learn from which NZB files must be kept. Entries without a path are left out.
        if (_download_tab) {
            live.reserve(_download_tab->dl_queue().size());
            for (const DownloadTask& t : _download_tab->dl_queue()) {
                if (!t.nzb.empty()) live.push_back(t.nzb);
            }
        }
        // Turned off before the job starts, so a second click cannot come in between. The disk
        // result that follows the clean-up decides whether it is turned on again.
        _cache_clear_btn->setEnabled(false);
        _cache_label->setText(_t("dashboard.cache_cleaning"));
        // The worker owns its data: the folder path is copied, the list moved in, and the tab is
        // not captured. The protected paths are worked out before clean is entered, since they are
        // one of its arguments.
        _cleanup_job.start([data_dir, live = std::move(live)](std::stop_token) {
                               return cache::clean(data_dir, cache::protected_nzbs(data_dir, live));
                           },
                           [this](cache::Result r) {
                               // A negative freed figure is shown as 0. The kept files are
                               // mentioned when there are some, and the finished text goes to both
                               // the log and the signal.
                               QString summary = QString("Cache cleared: %1 item(s), %2 freed.")
                                                     .arg(r.removed)
                                                     .arg(qs(cache::format_size(std::max<std::int64_t>(r.freed, 0))));
                               if (r.kept > 0) summary += " " + _t("dashboard.cache_nzbs_skipped", {{"count", r.kept}});
                               log()->info("{}", summary.toStdString());
                               emit cache_cleaned(summary);
                               // Measures again, which replaces the "cleaning" text with the new
                               // size and sets the button to match.
                               _refresh_disk();
                           },
                           [this](const std::string& error) {
                               log()->warn("Cache clean-up failed: {}", error);
                               // Needed after a failure too: otherwise the "cleaning" text and the
                               // disabled button would stand until the next tick.
                               _refresh_disk();
                           });
    });
}

}  // namespace corvan
