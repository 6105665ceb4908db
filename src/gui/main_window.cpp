/*
 * Builds the window around the program's pages and decides which page may be shown and how a close
 * ends. A changed sidebar row reaches _on_nav_changed(), which asks the admin lock before it moves
 * the page stack; _go_to_page() leads into the same method. The unlock dialog and the close
 * question do not block: each goes on from its finished signal, so the pending action waits in
 * _after_unlock or in the close flags. closeEvent() reads those flags to choose between hiding,
 * asking and _final_close(), so they must be set before close() is called.
 */
#include "gui/main_window.h"

#include <algorithm>
#include <array>
#include <system_error>

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>

#include "constants/constants.h"
#include "core/settings/admin_lock.h"
#include "core/settings/config_manager.h"
#include "core/settings/factory_reset.h"
#include "core/settings/settings_keys.h"
#include "core/system/logging.h"
#include "core/system/queued_handover.h"
#include "engine/tasks/queue_manager.h"
#include "gui/app_look.h"
#include "gui/dialogs/admin_dialog.h"
#include "gui/palette.h"
#include "gui/status_texts.h"
#include "gui/tabs/autopost/auto_post_tab.h"
#include "gui/tabs/backup/cloud_backup_tab.h"
#include "gui/tabs/dashboard/dashboard_tab.h"
#include "gui/tabs/download/download_tab.h"
#include "gui/tabs/queue/queue_tab.h"
#include "gui/tabs/remote/remote_input_tab.h"
#include "gui/tabs/settings/settings_container.h"
#include "gui/tabs/stats/stats_tab.h"
#include "gui/tabs/support/support_tab.h"
#include "gui/tabs/vpn/vpn_tab.h"
#include "gui/tabs/webhooks/webhook_tab.h"
#include "gui/title_bar.h"
#include "gui/widgets/folder_opener.h"
#include "utils/system_utils.h"

CORVAN_MODULE_LOGGER("src.gui.main_window")

namespace corvan {

namespace {


// One sidebar row. Separators take up a row number too, so rows and pages differ: the settings
// entry is row 13 but page 7, and support is row 14 but page 11. _nav_to_page holds that
// translation and has no entry for a separator.
struct NavEntry {
    const char* glyph;  // null: a separator row
    const char* key;
    int page;
};

// The sidebar, top to bottom. The settings row stands below auto-post and webhooks.
constexpr std::array<NavEntry, 15> NAV_TABLE{{
    {"\U0001F4CA", "nav.dashboard", DASHBOARD},
    {"\U0001F4E4", "nav.upload", UPLOAD},
    {"\u2B07", "nav.download", DOWNLOAD},
    {"\u2601", "nav.backup", BACKUP},
    {"\U0001F4C8", "nav.stats", STATS},
    {nullptr, nullptr, -1},
    {"\U0001F6E1", "nav.vpn", VPN},
    {"\U0001F517", "nav.remote", REMOTE},
    {nullptr, nullptr, -1},
    {"\U0001F4DD", "nav.autopost", AUTOPOST},
    {nullptr, nullptr, -1},
    {"\U0001F514", "nav.webhooks", WEBHOOKS},
    {nullptr, nullptr, -1},
    {"\u2699", "nav.settings", SETTINGS},
    {"\U0001F6DF", "nav.support", SUPPORT},
}};

constexpr const char* NAV_STYLE =
    "QListWidget { background: transparent; border: none; outline: none; font-size: 13px; }"
    "QListWidget::item { color: #8888aa; padding: 10px 14px; border-left: 3px solid transparent; }"
    "QListWidget::item:selected { color: #00d4ff; background-color: #1a1a2e; border-left: 3px solid #00d4ff; }"
    "QListWidget::item:hover:!selected { color: #bbbbdd; background-color: #12122a; }";

// The first three fields are single CSS values, while hover is a complete declaration list with
// its semicolons, because it fills the whole body of the hover rule.
struct LockButtonLook {
    const char* background;
    const char* color;
    const char* border;
    const char* hover;
};

// The four values go in through one arg() call, which replaces all the markers in a single pass;
// chained calls would search text that was already inserted for further markers.
QString lock_button_style(const LockButtonLook& look) {
    return QStringLiteral(
               "QPushButton#adminLockBtn { background: %1; color: %2; border: %3; border-radius: 6px; font-size: "
               "12px; font-weight: bold; padding: 6px 14px; margin: 4px 8px; }QPushButton#adminLockBtn:hover { %4 }")
        .arg(look.background, look.color, look.border, look.hover);
}

constexpr LockButtonLook LOOK_LOCKED{
    "qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 rgba(183,28,28,0.3), stop:1 rgba(229,57,53,0.3))", "#ff5252",
    "1px solid #5a1a1a", "background: rgba(255,82,82,0.2); border-color: #ff5252;"};
constexpr LockButtonLook LOOK_OPEN{
    "qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 rgba(0,230,118,0.15), stop:1 rgba(0,212,255,0.15))", "#00e676",
    "1px solid #1a3a2a", "background: rgba(0,230,118,0.2); border-color: #00e676;"};
constexpr LockButtonLook LOOK_NO_PASSWORD{"transparent", "#8888aa", "1px solid #2a2a44",
                                          "color: #00d4ff; border-color: #00d4ff; background: rgba(0,212,255,0.08);"};

// The error_code overload does not throw on a path that cannot be read; such a path counts as no
// file.
bool file_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
}

QString path_text(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

}  // namespace

// The order of the set-up calls matters. _setup_window() creates the layout that _setup_tabs()
// fills, and _setup_tabs() already consults the admin lock, which is why the lock is made in the
// initializer list. _apply_lock_state() needs the sidebar rows and the page stack, so it follows
// them.
MainWindow::MainWindow(std::filesystem::path app_root, std::filesystem::path data_dir, SecurityManager* security,
                       ConfigManager& config, Database* database, Translator* translator)
    : QMainWindow(nullptr),
      _app_root(std::move(app_root)),
      _data_dir(std::move(data_dir)),
      _security(security),
      _config(config),
      _db(database),
      _tr(translator),
      _admin_lock(std::make_unique<AdminLock>(config)) {
    _setup_window();
    _setup_tabs();
    _setup_statusbar();
    _setup_tray();
    _apply_lock_state();
    // The application's quit request closes this window first; it must not end in the tray.
    if (qApp) qApp->installEventFilter(this);
    // A quit closes only visible windows: with this one hidden in the tray (or never
    // shown) no close event comes, so the final steps run when the loop ends, before the
    // shutdown hook stops the controller whose budget and lock the pages' jobs use.
    if (qApp) {
        // _finally_closed tells whether closeEvent() has already done the final steps. Without
        // that test an ordinary quit would save the settings and shut the pages down a second
        // time.
        connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
            if (_finally_closed) return;
            log()->info("Quit while the window was not open: closing the pages.");
            _log_dropped_uploads();
            _save_on_close();
            _final_close();
        });
    }
}

// Defined here and not in the header because the unique_ptr needs the complete AdminLock type to
// delete it, and the header only declares that class.
MainWindow::~MainWindow() = default;

QString MainWindow::_t(std::string_view key, const TrArgs& values) const { return translate(_tr, key, values); }

void MainWindow::_setup_window() {
    const QString title = QStringLiteral("%1 v%2").arg(APP_NAME, APP_VERSION);
    setWindowTitle(title);
    setMinimumSize(MIN_WIDTH, MIN_HEIGHT);
    QSize size(1400, 900);
    if (const QScreen* screen = QApplication::primaryScreen()) {
        // The screen caps the size first and the minimum is applied last, so the minimum wins. An
        // available area of 1280x720 gives 1280x720, while 1024x600 gives 1100x660. Without a
        // primary screen the size stays 1400x900. The minimum must be set before this line, since
        // minimumSize() reads it back.
        size = size.boundedTo(screen->availableGeometry().size()).expandedTo(minimumSize());
    }
    resize(size);
    // Without a system frame the window has no native title bar, so the TitleBar added below takes
    // its place.
    setWindowFlags(Qt::FramelessWindowHint | Qt::Window);
    // The program icon in every size a desktop asks for, as start-up gives the application.
    if (const QIcon icon = application_icon(_app_root); !icon.isNull()) setWindowIcon(icon);

    _central = new QWidget;
    _central->setObjectName("centralWidget");
    setCentralWidget(_central);
    _main_layout = new QVBoxLayout(_central);
    _main_layout->setContentsMargins(0, 0, 0, 0);
    _main_layout->setSpacing(0);
    _titlebar = new TitleBar(this, title);
    _main_layout->addWidget(_titlebar);
}

void MainWindow::_setup_tabs() {
    const TabContext ctx{&_config, _db, _security, _app_root, _data_dir, _tr};

    auto* sidebar = new QWidget;
    sidebar->setObjectName("sidebar");
    sidebar->setFixedWidth(220);
    sidebar->setStyleSheet(QStringLiteral("QWidget { background-color: %1; }").arg(palette::SIDEBAR_BG));
    auto* side_layout = new QVBoxLayout(sidebar);
    side_layout->setContentsMargins(0, 0, 0, 0);
    side_layout->setSpacing(0);

    auto* logo = new QLabel;
    logo->setAlignment(Qt::AlignCenter);
    logo->setStyleSheet("padding: 16px 10px 8px 10px; background: transparent;");
    // A missing or unreadable logo leaves an empty label; the window is built all the same.
    if (const auto logo_path = _app_root / LOGO_PATH; file_exists(logo_path)) {
        const QPixmap pixmap(path_text(logo_path));
        if (!pixmap.isNull()) logo->setPixmap(pixmap.scaledToWidth(180, Qt::SmoothTransformation));
    }
    side_layout->addWidget(logo);

    _nav_list = new QListWidget;
    _nav_list->setObjectName("navList");
    _nav_list->setStyleSheet(NAV_STYLE);
    _nav_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    int row = 0;
    for (const NavEntry& entry : NAV_TABLE) {
        if (!entry.glyph) {
            auto* sep = new QListWidgetItem;
            // Having no flags keeps the user from selecting the separator, and _apply_lock_state()
            // recognises separators by it.
            sep->setFlags(Qt::NoItemFlags);
            sep->setSizeHint(QSize(0, 8));
            _nav_list->addItem(sep);
        } else {
            _nav_list->addItem(QString::fromUtf8(entry.glyph) + "  " + _t(entry.key));
            // The key is the row counted over the whole table, separators included, because
            // currentRowChanged reports that number.
            _nav_to_page[row] = entry.page;
        }
        ++row;
    }
    side_layout->addWidget(_nav_list);

    _lock_btn = new QPushButton(label_text(_t("sidebar.admin")));
    _lock_btn->setObjectName("adminLockBtn");
    _lock_btn->setMinimumHeight(38);
    _lock_btn->setCursor(Qt::PointingHandCursor);
    connect(_lock_btn, &QPushButton::clicked, this, &MainWindow::_on_lock_btn_clicked);
    side_layout->addWidget(_lock_btn);
    _update_lock_button();

    _pages = new QStackedWidget;
    _pages->setObjectName("pageStack");
    _dashboard_tab = new DashboardTab(ctx);
    _queue_tab = new QueueTab(ctx);
    _stats_tab = new StatsTab(ctx);
    _settings_container = new SettingsContainer(ctx);
    connect(_settings_container, &SettingsContainer::restart_requested, this, &MainWindow::restart_requested);
    // The lock marks are brought up to date before the signal is passed on, so whoever listens
    // finds the sidebar in its new state.
    connect(_settings_container, &SettingsContainer::settings_reset, this, [this] {
        _apply_lock_state();
        emit settings_reset();
    });
    _vpn_tab = new VPNTab(ctx);
    // The addWidget() calls from here on define the page numbers: the stack counts from 0 in the
    // order of adding, and that order must match PageIndex. The order in which the pages are
    // constructed is free, apart from the download page, which the remote page needs. A page added
    // in the middle would shift each later one, and the sidebar and the lock would then mean the
    // wrong pages.
    _pages->addWidget(_dashboard_tab);
    _pages->addWidget(_queue_tab);
    _download_tab = new DownloadTab(ctx);
    _pages->addWidget(_download_tab);
    _backup_tab = new CloudBackupTab(ctx);
    _pages->addWidget(_backup_tab);
    _pages->addWidget(_stats_tab);
    _pages->addWidget(_vpn_tab);
    auto* remote = new RemoteInputTab(ctx);
    remote->set_download_page(_download_tab);
    _remote_tab = remote;
    _pages->addWidget(remote);
    _pages->addWidget(_settings_container);
    _auto_post_tab = new AutoPostTab(ctx);
    _pages->addWidget(_auto_post_tab);
    _pages->addWidget(new WebhookTab(ctx));
    // Fills position 10. Without it the support page would land there, and switching to SUPPORT
    // (11) would find no widget.
    _pages->addWidget(new QWidget);
    _pages->addWidget(new SupportTab(ctx));

    // Connected only once the stack is complete, because _on_nav_changed() uses it at once.
    // Selecting row 0 then runs the first page switch inside the constructor. The status bar and
    // the tray do not exist at that moment, so the switch must not rely on them.
    connect(_nav_list, &QListWidget::currentRowChanged, this, &MainWindow::_on_nav_changed);
    _nav_list->setCurrentRow(0);

    auto* body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    body->addWidget(sidebar);
    auto* right = new QVBoxLayout;
    right->setContentsMargins(0, 0, 0, 0);
    right->setSpacing(0);
    right->addWidget(_pages, 1);
    body->addLayout(right);
    _main_layout->addLayout(body);
}

// ---- page switching -------------------------------------------------------------------

std::optional<int> MainWindow::row_of_page(int page) const {
    // Searches the map backwards, from page to row: page 7 gives row 13. Page 10 has no row and
    // gives nullopt, which callers take as a request to do nothing.
    for (const auto& [row, p] : _nav_to_page) {
        if (p == page) return row;
    }
    return std::nullopt;
}

void MainWindow::_reselect_current_row() {
    const std::optional<int> row = row_of_page(_pages->currentIndex());
    if (!row) return;
    // Without the blocker setCurrentRow() would emit currentRowChanged and run _on_nav_changed()
    // again, from within that very method when a locked page was clicked.
    const QSignalBlocker block(_nav_list);
    _nav_list->setCurrentRow(*row);
}

void MainWindow::_go_to_page(int page) {
    const std::optional<int> row = row_of_page(page);
    if (!row) return;
    // setCurrentRow() emits nothing when the row is already current, so in that case the switch
    // has to be called directly.
    if (_nav_list->currentRow() == *row) {
        _on_nav_changed(*row);  // the row is highlighted already; make sure the page follows
    } else {
        _nav_list->setCurrentRow(*row);
    }
}

void MainWindow::_on_nav_changed(int row) {
    // Row -1 (no selection) and separator rows are not in the map and change nothing.
    const auto it = _nav_to_page.find(row);
    if (it == _nav_to_page.end()) return;
    const int page = it->second;

    if (_admin_lock->is_tab_locked(page)) {
        // Until the password is given the row of the page still shown stays highlighted.
        // A mouse click selects the clicked row after this signal, so the row is put back
        // once more when the click has been handled.
        _reselect_current_row();
        QMetaObject::invokeMethod(this, [this] { _reselect_current_row(); }, Qt::QueuedConnection);
        // After the unlock the wish starts over through _go_to_page(), so the lock is asked again
        // and the highlight moves along with the page.
        _ask_unlock([this, page] { _go_to_page(page); });
        return;
    }

    // Read before the stack moves, since afterwards the page being left is no longer known.
    // Settings are saved on a real departure only: going from 7 to 0 saves, while choosing 7 again
    // does not and merely reloads the watch folders.
    const int leaving = _pages->currentIndex();
    if (leaving == SETTINGS && page != SETTINGS && _settings_container) _settings_container->save_all();
    _pages->setCurrentIndex(page);
    if (page == DASHBOARD && _dashboard_tab) _dashboard_tab->refresh_watch_folders();
    if (page == SETTINGS && _settings_container) _settings_container->load_watch_folders();
    log()->debug("Page shown: {}", page);
    emit page_shown(page);
}

void MainWindow::_ask_unlock(std::function<void()> then) {
    if (_dialog) {
        _after_unlock = std::move(then);  // the latest wish wins
        _dialog->raise();
        _dialog->activateWindow();
        return;
    }
    // The back-off state belongs to the window and not to the dialog, so it outlasts a dialog that
    // is closed and opened again.
    auto* dialog = new UnlockDialog(*_admin_lock, _data_dir, this, &_unlock_backoff);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->set_reset_actions([this](const std::filesystem::path& dir) { _perform_factory_reset(dir); },
                              [this] { _quit_after_reset(); }, [this] { return _uploads_running(); });
    _after_unlock = std::move(then);
    // Runs for every way the dialog can end. Qt deletes a delete-on-close widget later, from the
    // event loop, so was_unlocked() can still be read here. _dialog and _after_unlock are cleared
    // before the stored action runs: the action may then open a new dialog, and after a cancelled
    // unlock no old wish is left to run at the next one.
    connect(dialog, &QDialog::finished, this, [this, dialog] {
        _dialog = nullptr;
        std::function<void()> then_run = std::exchange(_after_unlock, {});
        if (!dialog->was_unlocked()) return;
        // The marks are refreshed before the stored action, so a page switch it makes happens with
        // the sidebar already showing the unlocked state.
        _apply_lock_state();
        if (then_run) then_run();
    });
    _dialog = dialog;
    dialog->open();
}

// ---- admin lock button and marks --------------------------------------------------------

void MainWindow::_update_lock_button() {
    // Three looks for three states: locked, password set but currently open, and no password at
    // all. The last two share their text and differ only in style.
    if (_admin_lock->is_locked()) {
        _lock_btn->setText(label_text(_t("sidebar.locked")));
        _lock_btn->setStyleSheet(lock_button_style(LOOK_LOCKED));
    } else if (_admin_lock->has_password()) {
        _lock_btn->setText(label_text(_t("sidebar.admin")));
        _lock_btn->setStyleSheet(lock_button_style(LOOK_OPEN));
    } else {
        _lock_btn->setText(label_text(_t("sidebar.admin")));
        _lock_btn->setStyleSheet(lock_button_style(LOOK_NO_PASSWORD));
    }
}

// Brings the marks, the row colours, the button and the shown page into line with the admin lock.
// It can be called at any time and as often as needed, and has to be called after whatever may
// have changed the lock.
void MainWindow::_apply_lock_state() {
    const std::vector<int> locked = _admin_lock->get_locked_tabs();
    const bool is_locked = _admin_lock->is_locked();
    const QString mark = QString::fromUtf8(LOCK_MARK);
    for (int row = 0; row < _nav_list->count(); ++row) {
        QListWidgetItem* item = _nav_list->item(row);
        if (!item || item->flags() == Qt::NoItemFlags) continue;
        const auto it = _nav_to_page.find(row);
        if (it == _nav_to_page.end()) continue;
        QString text = item->text();
        // The old mark is taken off first and added again if needed; otherwise each call on a
        // locked row would append one more lock sign.
        text.remove(mark);
        if (is_locked && std::find(locked.begin(), locked.end(), it->second) != locked.end()) {
            item->setText(text + mark);
            item->setForeground(QColor("#555566"));
        } else {
            item->setText(text);
            item->setForeground(QColor("#8888aa"));
        }
    }
    _update_lock_button();
    // A page that the lock now closes is not left on screen.
    if (_pages && _admin_lock->is_tab_locked(_pages->currentIndex())) _go_to_page(DASHBOARD);
}

void MainWindow::_on_lock_btn_clicked() {
    if (_dialog) {
        _dialog->raise();
        return;
    }
    if (_admin_lock->is_locked()) {
        // An empty function means that nothing follows the unlock; the finished handler tests for
        // that before it calls.
        _ask_unlock({});
        return;
    }
    auto* dialog = new AdminDialog(*_admin_lock, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The result of the dialog is not looked at: a password or the set of locked tabs may have
    // changed however it was closed, so the state is applied in any case.
    connect(dialog, &QDialog::finished, this, [this] {
        _dialog = nullptr;
        _apply_lock_state();
    });
    _dialog = dialog;
    dialog->open();
}

QWidget* MainWindow::open_dialog() const {
    // The close question comes first because it can stand open at the same time as an unlock or
    // admin dialog. Both pointers are QPointers and turn null when their widget is deleted.
    if (_close_box) return _close_box.data();
    return _dialog.data();
}

// ---- status bar ---------------------------------------------------------------------------

void MainWindow::_setup_statusbar() {
    auto* bar = new QStatusBar;
    bar->setObjectName("mainStatusBar");
    bar->setSizeGripEnabled(false);
    setStatusBar(bar);
    // Plain text keeps Qt from guessing the format, so a translated text with angle brackets is
    // shown as written and not rendered as markup.
    auto add = [bar](const QString& text) {
        auto* label = new QLabel(text);
        label->setTextFormat(Qt::PlainText);
        bar->addPermanentWidget(label);
        return label;
    };
    // The idle figures, made as every later one is.
    const UploadStatusTexts idle = upload_status_texts(_tr, {});
    _status_queue = add(_t("status.queue", {{"count", 0}}));
    _status_speed = add(idle.speed);
    _status_remaining = add(idle.remaining);
    _status_eta = add(idle.eta);
    _status_separator = add(QString::fromUtf8("\u2502"));
    _status_separator->setStyleSheet("color: #2a2a44; margin: 0 4px;");
    _status_dl_queue = add(_t("status.dl_queue", {{"count", 0}}));
    // Stays empty until the first call of _update_dl_statusbar().
    _status_dl_speed = add(QString());
}

QList<QLabel*> MainWindow::status_labels() const {
    return {_status_queue,     _status_speed,    _status_remaining, _status_eta,
            _status_separator, _status_dl_queue, _status_dl_speed};
}

void MainWindow::_update_statusbar(const QVariantMap& stats) {
    const UploadStatusTexts texts = upload_status_texts(_tr, stats);
    _status_queue->setText(texts.queue);
    _status_speed->setText(texts.speed);
    _status_remaining->setText(texts.remaining);
    _status_eta->setText(texts.eta);
}

void MainWindow::_update_dl_statusbar(const QVariantMap& stats) {
    const DownloadStatusTexts texts = download_status_texts(_tr, stats);
    _status_dl_queue->setText(texts.queue);
    _status_dl_speed->setText(texts.speed);
}

// ---- forwarded requests -------------------------------------------------------------------

void MainWindow::_bring_to_front() {
    show();
    raise();
    activateWindow();
}

void MainWindow::open_nzb_files(const QStringList& nzb_paths) {
    // An empty list does nothing at all: the page does not change and the window is not raised.
    if (nzb_paths.isEmpty()) return;
    _go_to_page(DOWNLOAD);
    for (const QString& path : nzb_paths) _download_tab->add_nzb_file(path);
    _bring_to_front();
}

void MainWindow::handle_nzblnk(const QVariantMap& nzblnk_data) {
    _go_to_page(DOWNLOAD);
    _download_tab->add_nzblnk(nzblnk_data);
    _bring_to_front();
    log()->info("NZBLNK handled: {}",
                               nzblnk_data.contains("title") ? nzblnk_data.value("title").toString().toStdString()
                                                             : std::string("?"));
}

void MainWindow::_open_request_mail() {
    try {
        // Failure to start a mail program is reported by an exception, so reaching the return
        // means that the call went through and the fallback below is not needed.
        system_utils::open_mail_client(SUPPORT_EMAIL, "Corvan request", _t("mw.wish").toStdString());
        return;
    } catch (const std::exception& e) {
        log()->warn("Could not open the mail client: {}", e.what());
    }
    // Without a mail program the user still learns where to write, as the folder buttons
    // tell where a folder is.
    tell_folder_location(this, _t("mw.mail_title"), _t("mw.mail_not_opened", {{"address", SUPPORT_EMAIL}}));
}

// ---- tray and closing -----------------------------------------------------------------------

void MainWindow::_setup_tray() {
    // The tray object is made even on a desktop without a tray and is only shown where there is
    // one. A non-null _tray therefore does not prove that a tray exists, which is why other places
    // test available() as well.
    _tray = new TrayIcon(this, _app_root / ICON_PATH);
    if (TrayIcon::available()) _tray->show();
}

void MainWindow::show_at_start(bool minimized) {
    if (minimized && _tray && TrayIcon::available()) {
        _tray->show();
        return;
    }
    show();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    // Only takes note and lets the event go on through the base class. The flag is set before the
    // application closes its windows, so closeEvent() already sees it and does not choose the
    // tray.
    if (watched == qApp && handover::delivered_type(event) == QEvent::Quit) _quit_requested = true;
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::quit_from_tray() { request_quit(); }

void MainWindow::request_quit() {
    // Set before close(), which runs closeEvent() at once and needs the flag to rule out the tray.
    // If the question opens, close() returns false and quit() is not called here; the handler of
    // the answer Yes calls it later.
    _quit_requested = true;
    // A hidden window gets its close event all the same (the question shows it).
    if (close()) QApplication::quit();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Tested before everything else: after a factory reset there is neither a question nor a save.
    if (_force_quit) {
        _final_close();
        event->accept();
        return;
    }
    // Hiding takes all four: no quit under way, a tray object, a desktop that offers a tray, and
    // the user's setting. If one is missing the close is final.
    const bool to_tray = !_quit_requested && _tray && TrayIcon::available() &&
                         settings::get(_config, settings::MINIMIZE_TO_TRAY);
    // Hiding into the tray stops and drops nothing, so it asks nothing. A final close asks
    // while work runs or uploads wait: the queue is not kept.
    if (!to_tray && !_close_confirmed && (_has_active_tasks() || !_uploads_to_drop().empty())) {
        event->ignore();
        _ask_close_confirmation();
        return;
    }
    // A confirmation counts for one close only. Left set, it would let a later close cancel
    // running work without asking.
    _close_confirmed = false;
    if (!to_tray) _log_dropped_uploads();
    _save_on_close();
    if (to_tray) {
        event->ignore();
        // The message balloon is shown before the window goes: the display then maps the
        // balloon before it unmaps the window, so whoever sees the window gone (a test
        // driving the program through the tray) also sees the balloon until it closes,
        // and does not click the icon in the balloon's first moment, when a click that
        // opens the icon's menu also closes it again.
        _tray->show();
        _tray->showMessage(APP_NAME, _t("fx.tray_running"), QSystemTrayIcon::Information, 2000);
        hide();
        return;
    }
    _final_close();
    event->accept();
}

void MainWindow::_ask_close_confirmation() {
    if (_close_box) {
        _close_box->raise();
        return;
    }
    if (isHidden()) show();  // the question needs its window on screen
    // The text names what a quit cancels: uploads or a download (and how they resume), a
    // cloud backup or a restore, or both.
    // Waiting and interrupted uploads are dropped (the queue is not kept): how many is said.
    const bool transfers = _transfers_running();
    // The two flags choose the text. Neither set means that only waiting uploads led to the
    // question; one or both choose the transfers, backup or combined text.
    const bool backup = _backup_job_running();
    // Those the text names apart from the running ones: waiting or paused.
    const auto to_drop = _uploads_to_drop();
    // Counts only uploads that are not being worked on, as the running ones are covered by the
    // transfers text. A list with two packing, three pending and one paused upload gives 4. The
    // status is loaded once per task, so all three comparisons see the same value even if a worker
    // changes it meanwhile.
    const auto dropped = static_cast<qint64>(std::count_if(to_drop.begin(), to_drop.end(), [](const TaskPtr& task) {
        const TaskStatus status = task->status.load();
        return status == TaskStatus::PENDING || status == TaskStatus::WAITING || status == TaskStatus::PAUSED;
    }));
    QString title;
    QString text;
    if (!transfers && !backup) {
        title = _t("fx.uploads_waiting_title");
        text = _t("fx.uploads_waiting_msg", {{"count", dropped}});
    } else {
        title = _t(transfers && backup ? "fx.all_running_title"
                   : transfers         ? "fx.transfers_running_title"
                                       : "fx.backup_running_title");
        text = _t(transfers && backup ? "fx.all_running_msg"
                  : transfers         ? "fx.transfers_running_msg"
                                      : "fx.backup_running_msg");
        if (dropped > 0) text += QStringLiteral("\n\n") + _t("fx.uploads_dropped_msg", {{"count", dropped}});
    }
    auto* box = new QMessageBox(QMessageBox::Warning, title, text, QMessageBox::Yes | QMessageBox::No, this);
    // Pressing Enter without reading keeps the work running.
    box->setDefaultButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Anything but Yes counts as No. The quit flag is then cleared, so that the next close may go
    // to the tray again, and quit_declined is emitted only if a quit had been asked for.
    connect(box, &QMessageBox::finished, this, [this](int result) {
        _close_box = nullptr;
        if (result != QMessageBox::Yes) {
            const bool quit = _quit_requested;
            _quit_requested = false;
            if (quit) emit quit_declined();
            return;
        }
        _close_confirmed = true;
        // Copied before close(), because _final_close() resets _quit_requested and the condition
        // below would otherwise see false.
        const bool quit = _quit_requested;
        if (close() && quit) QApplication::quit();
        // closeEvent() normally clears this itself; clearing it again covers a close that returned
        // early, such as the one after a factory reset.
        _close_confirmed = false;
    });
    _close_box = box;
    box->open();
}

void MainWindow::_save_on_close() {
    // After a factory reset the values still in memory must not be written back into the emptied
    // data folder.
    if (factory_reset_done()) return;
    try {
        // The settings page goes first, so that what it puts into the store is in time for the
        // save that follows. An exception from either step is logged and swallowed, because a
        // failed save must not stop the window from closing.
        if (_settings_container) _settings_container->save_all();
        _config.save();
    } catch (const std::exception& e) {
        log()->error("Failed to save settings on close: {}", e.what());
    }
}

void MainWindow::_final_close() {
    // Set first, so that the aboutToQuit handler leaves the work to this run. The timers stop
    // before the pages shut down, so that none of them starts new work on a page that is closing.
    _finally_closed = true;
    _stop_all_timers();
    // A running download is cancelled and its thread joined (bounded) before the process
    // ends; the page's queue file then holds it as not yet downloaded.
    if (_download_tab) _download_tab->shutdown();
    if (_backup_tab) _backup_tab->shutdown();
    if (_tray) _tray->hide();
    // Reset at the very end; callers that still need to know whether this was a quit must have
    // kept a copy.
    _quit_requested = false;
}

void MainWindow::_stop_all_timers() {
    if (_pages) {
        for (int i = 0; i < _pages->count(); ++i) {
            QWidget* page = _pages->widget(i);
            if (!page) continue;
            // Sub-pages hold timers too (the remote input page's RSS preview): every level.
            for (QTimer* timer : page->findChildren<QTimer*>(QString(), Qt::FindChildrenRecursively)) {
                const QString name = timer->objectName();
                // Only timers named by the convention are stopped: the object name must begin with
                // an underscore and contain "timer" in any case. "_refreshTimer" is stopped, while
                // "refreshTimer" and a timer without a name run on. A new page timer that has to
                // stop at closing needs such a name and a place below its page in the object tree.
                if (name.startsWith('_') && name.contains("timer", Qt::CaseInsensitive)) timer->stop();
            }
        }
    }
}

}  // namespace corvan
