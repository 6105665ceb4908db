/*
 * Builds the settings page and keeps its download sub-page in step with the configuration.
 * _build_download_settings creates the widgets, then _bind_download_settings ties them to settings
 * through a SettingsForm, which is given functions that fill widgets and functions that collect
 * their values; binding uses the widgets, so it must come second. An edit of a watched widget
 * leads through save_requested to _save_dl_settings, which hands the collected values to the
 * configuration. reload_download_settings goes the other way, with _dl_loading set so that filling
 * the widgets cannot store them again.
 */
#include "gui/tabs/settings/settings_container.h"

#include "gui/gui_text.h"
#include "gui/tabs/settings/provider_tab.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include "core/settings/config_manager.h"
#include "core/settings/settings_keys.h"
#include "app/app_controller.h"
#include "app/download/download_task.h"
#include "core/system/app_paths.h"
#include "core/system/logging.h"
#include "gui/tabs/watchfolder/watchfolder_tab.h"
#include "gui/tabs/settings/settings_form.h"
#include "gui/tabs/settings/settings_tab.h"
#include "gui/widgets/info_tooltip.h"
#include "gui/widgets/line_icons.h"
#include "gui/widgets/counted_unit.h"
#include "i18n/shown_numbers.h"

namespace corvan {

namespace {

using namespace settings;

constexpr const char* LOGGER = "src.gui.tabs.settings_container";

const char* const TABS_STYLE =
    "QTabWidget::pane { border: none; background: transparent; }"
    "QTabBar { background: #0d0d1a; border: none; }"
    "QTabBar::tab { background: #13132a; color: #8888aa; font-size: 12px; font-weight: bold; padding: 10px 24px; "
    "margin-right: 2px; border: 1px solid #1e2a44; border-bottom: none; border-top-left-radius: 6px; "
    "border-top-right-radius: 6px; }"
    "QTabBar::tab:selected { background: #1a1a2e; color: #00d4ff; border-color: #00d4ff; border-bottom: 2px solid #00d4ff; }"
    "QTabBar::tab:hover:!selected { color: #bbbbdd; background: #1a1a30; }";

// Passes the arguments on to the constructor of W. Called without a parent, the widget belongs to
// nobody until a layout installed on a page, or the page itself, adopts it.
template <class W, class... A>
W* named(const char* name, A&&... args) {
    auto* w = new W(std::forward<A>(args)...);
    w->setObjectName(name);
    return w;
}

QCheckBox* check_box(const char* name, const QString& text, bool checked) {
    auto* box = named<QCheckBox>(name, text);
    box->setChecked(checked);
    return box;
}

// The highest download speed limit the box takes, in KB/s (10,000 MB/s).
constexpr std::int64_t DL_SPEED_MAX_KIB = 10240000;

// The range has to be set before the value: a new QSpinBox accepts 0 to 99 and setValue clamps to
// the current range, so a value of 200 set first would end as 99.
QSpinBox* spin_box(const char* name, int lo, int hi, int value) {
    auto* spin = named<QSpinBox>(name);
    spin->setRange(lo, hi);
    spin->setValue(value);
    return spin;
}


}  // namespace

// The order here is the order of the check boxes and of the list that is saved, because that list
// is rebuilt from the boxes.
const std::vector<const char*>& SettingsContainer::JUNK_EXTENSIONS() {
    static const std::vector<const char*> v{".txt", ".html", ".url", ".nfo", ".info"};
    return v;
}

SettingsContainer::SettingsContainer(const TabContext& ctx, QWidget* parent) : QWidget(parent), _ctx(ctx) {
    _setup_ui();
}

void SettingsContainer::_setup_ui() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 0);
    layout->setSpacing(0);

    auto* header = new QWidget;
    auto* hdr_lay = new QHBoxLayout(header);
    hdr_lay->setContentsMargins(0, 0, 0, 12);
    auto* title_col = new QVBoxLayout;
    auto* title = new QLabel(_t("sc.title"));
    title->setStyleSheet("font-size: 22px; font-weight: bold; color: #00d4ff;");
    auto* subtitle = new QLabel(_t("sc.subtitle"));
    subtitle->setStyleSheet("font-size: 13px; color: #8888aa;");
    title_col->addWidget(title);
    title_col->addWidget(subtitle);
    hdr_lay->addLayout(title_col);
    hdr_lay->addStretch();
    layout->addWidget(header);

    _tabs = new QTabWidget;
    _tabs->setTabPosition(QTabWidget::North);
    _tabs->setStyleSheet(TABS_STYLE);

    _settings_tab = new SettingsTab(_ctx);
    auto* watch_tab = new WatchfolderTab(_ctx);
    // Kept as a plain QWidget pointer, which is why later code goes through qobject_cast to reach
    // the WatchfolderTab methods.
    _watchfolder_tab = watch_tab;
    connect(this, &SettingsContainer::watch_folders_loaded, watch_tab, &WatchfolderTab::_load_folders);
    _provider_tab = new ProviderTab(_ctx);
    _tabs->addTab(_provider_tab, _t("sc.tab_provider"));
    _tabs->addTab(_settings_tab, _t("sc.tab_upload"));
    connect(_tabs, &QTabWidget::currentChanged, this, &SettingsContainer::_on_tab_changed);

    _download_settings = _build_download_settings();
    // Fills the widgets from the configuration as well, so the page holds stored values before it
    // becomes a tab.
    _bind_download_settings();
    _tabs->addTab(_download_settings, _t("sc.tab_download"));
    _tabs->addTab(_watchfolder_tab, _t("sc.tab_watch"));
    layout->addWidget(_tabs);

    connect(_settings_tab, &SettingsTab::restart_requested, this, &SettingsContainer::restart_requested);
    // What the engine takes while it runs (the number of concurrent tasks) is handed to it
    // as soon as it is stored, a reset included.
    connect(_settings_tab, &SettingsTab::saved, this, [this] {
        // The member is read when the signal arrives, so a controller set long after this
        // connection is still reached; until then it is null and the change is only stored.
        if (_controller) _controller->apply_queue_settings();
    });
    connect(_settings_tab, &SettingsTab::settings_reset, this, [this] {
        // Every sub-page shows the reset values, so no later edit writes old ones back.
        _provider_tab->_load_providers();
        reload_download_settings();
        // The running watcher follows too: the old folders are no longer watched.
        if (auto* watch_tab = qobject_cast<WatchfolderTab*>(_watchfolder_tab)) {
            watch_tab->reload_from_settings();
        } else {
            load_watch_folders();
        }
        if (_controller) _controller->apply_queue_settings();
        // Announced last, so a listener finds the sub-pages already reloaded and the queue
        // settings applied.
        emit settings_reset();
    });
}

void SettingsContainer::set_controller(AppController* controller) {
    _controller = controller;
    // The budget belongs to the controller and is lent by address. With a null controller there is
    // none to lend, so the provider page keeps what it has, while the watch-folder page is given
    // the null.
    if (controller && _provider_tab) _provider_tab->set_connection_budget(&controller->connection_budget());
    if (auto* watch_tab = qobject_cast<WatchfolderTab*>(_watchfolder_tab)) watch_tab->set_controller(controller);
}

void SettingsContainer::_on_tab_changed(int index) {
    // 3 is the position of the watch-folder tab, counted from 0 in the order of the addTab calls
    // in _setup_ui: provider, upload, download, watch. Inserting or moving a tab means changing
    // this number too. The folders are read again each time the tab is entered.
    if (index == 3) load_watch_folders();
}

void SettingsContainer::save_all() {
    _settings_tab->save_all();
    _dl_form->flush();
    // Emitted whatever the outcome of the download save: its errors are caught and logged in
    // _save_dl_settings and do not reach this method.
    emit saved();
}

// ---- download settings ------------------------------------------------------------------

QWidget* SettingsContainer::_build_download_settings() {
    // The page has no parent here; addTab in _setup_ui adopts it. The states given to the widgets
    // below are starting values, which the first load replaces when there is a configuration. The
    // groups sit in a grid of two columns: folders across row 0, processing and mirror mode in row
    // 1, connection limits and disk guard in row 2.
    auto* page = new QWidget;
    page->setObjectName("_download_settings");
    // The groups scroll rather than being squeezed on a small screen.
    auto* page_layout = new QVBoxLayout(page);
    page_layout->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    // Lets the content follow the width of the viewport. As the horizontal scroll bar is off,
    // anything wider than the viewport could not be reached.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    auto* content = new QWidget;
    content->setObjectName("downloadSettingsContent");
    // The selector names this one widget, so the transparent background is not handed down to the
    // groups and fields inside it.
    content->setStyleSheet("QWidget#downloadSettingsContent { background: transparent; }");
    scroll->setWidget(content);
    page_layout->addWidget(scroll);
    auto* dl_layout = new QVBoxLayout(content);
    dl_layout->setContentsMargins(20, 14, 20, 14);
    dl_layout->setSpacing(16);
    auto* dl_grid = new QGridLayout;
    dl_grid->setSpacing(12);

    // Folders and NZB files
    auto* dir_group = new QGroupBox(_t("dl.grp_dirs"));
    auto* dir_form = new QFormLayout(dir_group);
    dir_form->setSpacing(8);
    auto folder_row = [&](const char* name, const char* label, const QString& placeholder, const char* tip,
                          const char* dialog_title) {
        auto* edit = named<QLineEdit>(name);
        edit->setPlaceholderText(placeholder);
        auto* row = new QHBoxLayout;
        row->addWidget(edit);
        auto* browse = make_folder_button(_t(dialog_title));
        // Captures by value, because the click comes long after this function has returned. The
        // title key may be kept as a pointer since the callers pass string literals.
        connect(browse, &QPushButton::clicked, this, [this, edit, dialog_title] { _browse(edit, dialog_title); });
        row->addWidget(browse);
        row->addWidget(new InfoTooltip(_t(tip)));
        dir_form->addRow(_t(label), row);
        return edit;
    };
    // The switches stand side by side in a grid, so the page fits a small screen without
    // scrolling; a switch with a hint keeps its info button beside it.
    auto check_grid = [&](std::initializer_list<std::pair<QCheckBox*, const char*>> boxes, int columns) {
        auto* grid = new QGridLayout;
        grid->setHorizontalSpacing(24);
        grid->setVerticalSpacing(8);
        int i = 0;
        for (auto [box, tip] : boxes) {
            auto* cell = new QHBoxLayout;
            cell->addWidget(box);
            if (tip) cell->addWidget(new InfoTooltip(_t(tip)));
            cell->addStretch();
            // Fills row by row: with 3 columns the fifth box has i = 4 and lands in row 1, column
            // 1.
            grid->addLayout(cell, i / columns, i % columns);
            ++i;
        }
        // Equal stretch gives each column the same share of the spare width, so the switches line
        // up.
        for (int c = 0; c < columns; ++c) grid->setColumnStretch(c, 1);
        return grid;
    };
    _dl_dir_input = folder_row("_dl_dir_input", "dl.lbl_target", "~/Downloads/", "dl.tip_dir", "dl.dlg_target");
    _dl_dir_input->setText(QDir::toNativeSeparators(QDir::home().filePath("Downloads")));
    // Empty, the engine assembles downloads below the data folder in the home folder.
    _dl_temp_dir_input = folder_row("_dl_temp_dir_input", "dl.lbl_temp",
                                    QStringLiteral("~/%1/%2/").arg(QLatin1String(DATA_DIR_NAME), QLatin1String(DOWNLOAD_TEMP_DIR_NAME)),
                                    "dl.tip_temp", "dl.dlg_temp");
    _dl_nzb_dir_input = folder_row("_dl_nzb_dir_input", "dl.lbl_nzb_dir", _t("dl.ph_nzb"), "dl.tip_nzb_dir", "dl.dlg_nzb");
    _dl_cleanup_archives_cb = check_box("_dl_cleanup_archives_cb", _t("dl.cleanup_archives"), true);
    _dl_delete_nzb_cb = check_box("_dl_delete_nzb_cb", _t("dl.delete_nzb"), false);
    _dl_rename_nzb_cb = check_box("_dl_rename_nzb_cb", _t("dl.rename_nzb"), false);
    _dl_nzb_password_cb = check_box("_dl_nzb_password_cb", _t("dl.pw_append"), true);
    _dl_clipboard_cb = check_box("_dl_clipboard_cb", _t("dl.clipboard"), true);
    dir_form->addRow(check_grid({{_dl_cleanup_archives_cb, nullptr},
                                 {_dl_delete_nzb_cb, nullptr},
                                 {_dl_rename_nzb_cb, "dl.tip_rename"},
                                 {_dl_nzb_password_cb, "dl.tip_pw"},
                                 {_dl_clipboard_cb, "dl.tip_clipboard"}},
                                3));
    // The folder fields get the whole width: beside another group they are cut on a small screen.
    dl_grid->addWidget(dir_group, 0, 0, 1, 2);

    // Processing
    auto* proc_group = new QGroupBox(_t("dl.grp_processing"));
    auto* proc_form = new QFormLayout(proc_group);
    proc_form->setSpacing(10);
    _dl_auto_extract_cb = check_box("_dl_auto_extract_cb", _t("dl.auto_extract"), true);
    _dl_par_repair_cb = check_box("_dl_par_repair_cb", _t("dl.par_repair"), true);
    _dl_crc_check_cb = check_box("_dl_crc_check_cb", _t("dl.crc_check"), true);
    _auto_remove_dl_cb = check_box("_auto_remove_dl_cb", _t("dl.auto_remove"), false);
    _dl_delete_junk_cb = check_box("_dl_delete_junk_cb", _t("dl.delete_junk"), false);
    QGridLayout* proc_grid = check_grid({{_dl_auto_extract_cb, nullptr},
                                         {_dl_par_repair_cb, nullptr},
                                         {_dl_crc_check_cb, nullptr},
                                         {_auto_remove_dl_cb, nullptr},
                                         {_dl_delete_junk_cb, nullptr}},
                                        2);
    proc_form->addRow(proc_grid);
    // The kinds of junk, under the switch that enables them.
    auto* junk_row = new QHBoxLayout;
    junk_row->setSpacing(12);
    for (const char* ext : JUNK_EXTENSIONS()) {
        auto* box = new QCheckBox(ext);
        box->setChecked(true);
        // Matches the junk switch, which starts unchecked. The toggled handler below only runs on
        // a change, so the starting state has to be set by hand.
        box->setEnabled(false);
        // _bind_download_settings loads, collects and watches the boxes through this list, so a
        // box missing from it would never be stored.
        _junk_ext_cbs.emplace_back(ext, box);
        junk_row->addWidget(box);
    }
    junk_row->addStretch();
    // The five switches in two columns take rows 0 to 2 (the last has i = 4, so row 2), which
    // makes row 3 the first free one. A sixth switch still fits in row 2; a seventh would collide
    // with this row.
    proc_grid->addLayout(junk_row, 3, 0, 1, 2);
    connect(_dl_delete_junk_cb, &QCheckBox::toggled, this, [this](bool on) {
        for (auto& [ext, box] : _junk_ext_cbs) box->setEnabled(on);
    });
    dl_grid->addWidget(proc_group, 1, 0);

    // Connection limits
    auto* conn_group = new QGroupBox(_t("dl.grp_connection"));
    auto* conn_form = new QFormLayout(conn_group);
    // Takes the form as a parameter because the connection group and the disk guard group both use
    // it. Returning the spin box lets the caller create, place and keep it in one statement.
    auto spin_row = [&](QFormLayout* form, const char* label, QSpinBox* spin, const QString& after, const char* tip) {
        auto* row = new QHBoxLayout;
        row->addWidget(spin);
        if (!after.isEmpty()) row->addWidget(new QLabel(after));
        row->addWidget(new InfoTooltip(_t(tip)));
        form->addRow(_t(label), row);
        return spin;
    };
    _dl_max_conns = spin_row(conn_form, "dl.lbl_conns", spin_box("_dl_max_conns", 0, 100, 0), {}, "dl.tip_conns");
    // Qt shows the special text in place of the number when the value equals the minimum, so 0
    // reads as the automatic choice. Raising the minimum would move the text to another value.
    _dl_max_conns->setSpecialValueText(_t("dl.auto_provider"));
    {
        _dl_speed_limit = new QLineEdit;
        _dl_speed_limit->setObjectName(QStringLiteral("_dl_speed_limit"));
        _dl_speed_limit->setPlaceholderText(_t("dl.unlimited"));
        _dl_speed_error = new QLabel;
        _dl_speed_error->setObjectName(QStringLiteral("_dl_speed_error"));
        _dl_speed_error->setWordWrap(true);
        _dl_speed_error->setStyleSheet(QStringLiteral("color: #ff5252;"));
        _dl_speed_error->hide();
        auto* row = new QHBoxLayout;
        row->addWidget(_dl_speed_limit);
        row->addWidget(new QLabel(QString::fromStdString(shown_numbers().unit(ByteUnit::KB, true))));
        row->addWidget(new InfoTooltip(_t("dl.tip_speed")));
        conn_form->addRow(_t("dl.lbl_speed"), row);
        // A row of its own with an empty label puts the message under the input field. It stays
        // hidden until a typed limit is refused.
        conn_form->addRow(QString(), _dl_speed_error);
    }
    _dl_retry_count = spin_row(conn_form, "dl.lbl_retry", spin_box("_dl_retry_count", 0, 20, 3), {}, "dl.tip_retry");
    _dl_retry_count->setSpecialValueText(_t("dl.none"));
    dl_grid->addWidget(conn_group, 2, 0);

    // Disk guard
    auto* dg_group = new QGroupBox(_t("dl.grp_diskguard"));
    auto* dg_form = new QFormLayout(dg_group);
    _dl_disk_guard_cb = check_box("_dl_disk_guard_cb", _t("dl.enable_diskguard"), true);
    dg_form->addRow(_dl_disk_guard_cb);
    _dl_disk_emergency_spin =
        spin_row(dg_form, "dl.lbl_emergency", spin_box("_dl_disk_emergency_spin", 50, 99, 80), {}, "dl.tip_emergency");
    show_percent_unit(_dl_disk_emergency_spin);
    _dl_min_free_spin = spin_row(dg_form, "dl.lbl_free", spin_box("_dl_min_free_spin", 1, 500, 10), {}, "dl.tip_free");
    _dl_min_free_spin->setSuffix(QString::fromStdString(" " + shown_numbers().unit(ByteUnit::GB)));
    connect(_dl_disk_guard_cb, &QCheckBox::toggled, this, [this](bool on) {
        _dl_disk_emergency_spin->setEnabled(on);
        _dl_min_free_spin->setEnabled(on);
    });
    dl_grid->addWidget(dg_group, 2, 1);

    // Mirror mode
    auto* mirror_group = new QGroupBox(_t("dl.grp_mirror"));
    auto* mirror_form = new QFormLayout(mirror_group);
    _dl_mirror_mode_cb = check_box("_dl_mirror_mode_cb", _t("dl.enable_mirror"), false);
    _dl_mirror_mode_cb->setToolTip(_t("dl.tip_mirror"));
    mirror_form->addRow(_dl_mirror_mode_cb);
    // The narrow groups share the right column, the wide ones the left, so the page fits a
    // small screen's width in every language.
    dl_grid->addWidget(mirror_group, 1, 1);

    dl_layout->addLayout(dl_grid);
    // Takes up the spare height, so the groups stay at the top instead of being spread over a tall
    // window.
    dl_layout->addStretch();
    return page;
}

void SettingsContainer::_bind_download_settings() {
    // A new download setting needs a widget, an entry in this form and a watch call further down.
    // Without the entry it is neither loaded nor stored; without the watch call an edit does not
    // start a save by itself.
    _dl_form = new SettingsForm(this);
    SettingsForm& f = *_dl_form;
    for (auto [edit, key] : {std::pair{_dl_dir_input, &DOWNLOAD_DIR}, std::pair{_dl_temp_dir_input, &DL_TEMP_DIR},
                             std::pair{_dl_nzb_dir_input, &DL_NZB_DIR}}) {
        f.add([edit, key](const Json& d) { edit->setText(QString::fromStdString(get_in(d, *key))); },
              [this, edit, key](Json& u) {
                  QString problem;
                  // An empty optional means the folder was refused and the reason is in problem.
                  // Otherwise the value is the path to store, which may differ from what was
                  // typed.
                  if (auto folder = folder_to_store(edit->text(), get(_ctx.config, *key), &problem, _ctx.tr)) {
                      put(u, *key, *folder);
                      // Shows the path as stored. Skipping equal text matters because setText
                      // moves the cursor to the end.
                      if (edit->text() != QString::fromStdString(*folder)) edit->setText(QString::fromStdString(*folder));
                      return;
                  }
                  // Nothing is put into u for a refused folder, so the other settings of the same
                  // save still go through, and the field returns to the stored path.
                  edit->setText(QString::fromStdString(get(_ctx.config, *key)));
                  auto* box = new QMessageBox(QMessageBox::Warning, _t("dl.grp_dirs"), problem, QMessageBox::Ok, this);
                  box->setAttribute(Qt::WA_DeleteOnClose);
                  // A QPointer, so it turns null by itself once the closed box has deleted itself.
                  _open_dialog = box;
                  box->open();
              });
    }
    f.check(_dl_auto_extract_cb, DL_AUTO_EXTRACT);
    f.check(_dl_par_repair_cb, DL_PAR_REPAIR);
    f.check(_dl_cleanup_archives_cb, DL_CLEANUP_ARCHIVES);
    f.check(_dl_delete_nzb_cb, DL_DELETE_NZB);
    f.check(_dl_rename_nzb_cb, DL_RENAME_NZB);
    f.check(_dl_nzb_password_cb, DL_NZB_PASSWORD);
    f.check(_dl_clipboard_cb, DL_CLIPBOARD_MONITOR);
    f.check(_dl_crc_check_cb, DL_CRC_CHECK);
    f.check(_auto_remove_dl_cb, AUTO_REMOVE_COMPLETED_DOWNLOADS);
    f.check(_dl_delete_junk_cb, DL_DELETE_JUNK);
    f.add(
        [this](const Json& d) {
            const auto list = get_in(d, DL_JUNK_EXTENSIONS);
            for (auto& [ext, box] : _junk_ext_cbs) {
                box->setChecked(std::find(list.begin(), list.end(), ext) != list.end());
                // Needed besides the toggled handler, which stays silent when loading does not
                // change the switch. It reads the switch, so this entry is added after the
                // switch's own.
                box->setEnabled(_dl_delete_junk_cb->isChecked());
            }
        },
        [this](Json& u) {
            TextList list;
            for (auto& [ext, box] : _junk_ext_cbs)
                if (box->isChecked()) list.push_back(ext);
            put(u, DL_JUNK_EXTENSIONS, list);
        });
    f.spin(_dl_max_conns, DL_MAX_CONNECTIONS);
    f.add(
        [this](const Json& d) {
            const int stored = get_in(d, DL_SPEED_LIMIT_KBPS);
            // A negative value means that no limit is stored in KB/s, and the coarser setting is
            // converted instead: 5 there becomes 5120, and a negative one counts as 0. The
            // widening comes before the multiplication, since 3,000,000 * 1024 no longer fits a
            // 32-bit int.
            const std::int64_t kib = stored >= 0 ? stored : std::int64_t{std::max(0, get_in(d, DL_SPEED_LIMIT))} * 1024;
            // No limit is shown as an empty field, which lets the placeholder for "unlimited"
            // appear.
            _dl_speed_limit->setText(kib == 0 ? QString() : QString::number(kib));
            _dl_speed_error->hide();
        },
        [this](Json& u) {
            const QString typed = _dl_speed_limit->text().trimmed();
            const std::optional<std::int64_t> kib = ProviderTab::speed_from_text(typed, _ctx.tr);
            // Three outcomes: no value for unreadable text, a value out of range, or one to store.
            // The upper bound also makes the cast to int below lossless. 20000000 is readable but
            // above 10240000, so it is refused.
            if (kib && *kib >= 0 && *kib <= DL_SPEED_MAX_KIB) {
                _dl_speed_error->hide();
                put(u, DL_SPEED_LIMIT_KBPS, static_cast<int>(*kib));
                return;
            }
            // Refused, and why: the stored limit stays.
            const std::int64_t kept_kib = _ctx.config ? download_speed_limit_kib(*_ctx.config) : 0;
            const std::string kept = kept_kib == 0 ? _t("dl.unlimited").toStdString() : std::to_string(kept_kib);
            const std::string field = _t("dl.lbl_speed").toStdString();
            // The typed text is left in the field, unlike a refused folder, so the user can
            // correct it. The message depends on whether the text could be read at all.
            _dl_speed_error->setText(
                kib ? _ctx.t("fx.prov_out_of_range", {{"field", field}, {"value", typed.toStdString()}, {"low", 0},
                                                   {"high", DL_SPEED_MAX_KIB}, {"kept", kept}})
                    : _ctx.t("fx.prov_speed_unreadable", {{"field", field}, {"value", typed.toStdString()}, {"kept", kept}}));
            _dl_speed_error->show();
        });
    f.spin(_dl_retry_count, DL_RETRY_COUNT);
    f.check(_dl_disk_guard_cb, DL_DISK_GUARD_ENABLED);
    f.spin(_dl_disk_emergency_spin, DL_DISK_EMERGENCY_PERCENT);
    f.spin(_dl_min_free_spin, DL_MIN_FREE_GB);
    // Only sets the enabled state of the two limits from the guard switch, so it follows the
    // switch's entry. It collects nothing, because the three widgets have entries of their own.
    f.add(
        [this](const Json&) {
            _dl_disk_emergency_spin->setEnabled(_dl_disk_guard_cb->isChecked());
            _dl_min_free_spin->setEnabled(_dl_disk_guard_cb->isChecked());
        },
        [](Json&) {});
    f.check(_dl_mirror_mode_cb, DL_MIRROR_MODE);

    // Comes before the watch calls and the connection to _save_dl_settings, so the first fill is
    // not taken for an edit by the user.
    reload_download_settings();

    for (QLineEdit* e : {_dl_dir_input, _dl_temp_dir_input, _dl_nzb_dir_input, _dl_speed_limit}) f.watch(e);
    for (QCheckBox* c : {_dl_auto_extract_cb, _dl_par_repair_cb, _dl_cleanup_archives_cb, _dl_delete_nzb_cb, _dl_rename_nzb_cb,
                         _dl_nzb_password_cb, _dl_clipboard_cb, _dl_crc_check_cb, _auto_remove_dl_cb, _dl_delete_junk_cb,
                         _dl_disk_guard_cb, _dl_mirror_mode_cb})
        f.watch(c);
    for (auto& [ext, box] : _junk_ext_cbs) f.watch(box);
    for (QSpinBox* s : {_dl_max_conns, _dl_retry_count, _dl_disk_emergency_spin, _dl_min_free_spin})
        f.watch(s);
    connect(_dl_form, &SettingsForm::save_requested, this, &SettingsContainer::_save_dl_settings);
}

void SettingsContainer::reload_download_settings() {
    // Without a configuration the widgets keep the values they were built with.
    if (!_ctx.config) return;
    _dl_loading = true;
    // Called before load for a save still waiting from an earlier edit, which would otherwise
    // follow the reload, and again afterwards for one that filling the widgets may have started.
    _dl_form->cancel();
    _dl_form->load(_ctx.config->get_all());
    _dl_form->cancel();
    _dl_loading = false;
}

void SettingsContainer::_save_dl_settings() {
    if (!_ctx.config || _dl_loading) return;
    try {
        // Collecting also checks the fields, so this call can change a folder field, open the
        // warning box or show the speed error.
        _ctx.config->update(_dl_form->collect());
        // A file that did not take them is shown on the upload settings page (the save report).
        if (const auto unsaved = _ctx.config->unsaved_reason()) {
            logging::get(LOGGER)->warn("Download settings changed but not written ({}); written again once there is room.",
                                       *unsaved);
        } else {
            logging::get(LOGGER)->debug("Download settings saved.");
        }
    } catch (const std::exception& e) {
        // Stops here because this runs as a slot, and Qt does not support exceptions that pass
        // through its signal delivery.
        logging::get(LOGGER)->error("Failed to save download settings: {}", e.what());
    }
}

void SettingsContainer::_browse(QLineEdit* target, const char* title_key) {
    auto* dialog = new QFileDialog(this, _t(title_key));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    // Using this as the context object ends the connection with the page, so target is not touched
    // after the page has gone.
    connect(dialog, &QFileDialog::fileSelected, this, [this, target](const QString& dir) {
        if (dir.isEmpty()) return;
        target->setText(dir);
        // Saved directly, since setText emits neither textEdited nor editingFinished. The path
        // still passes the folder check in the form.
        _save_dl_settings();
    });
    _open_dialog = dialog;
    // Returns at once; the choice arrives later through fileSelected, and a cancelled dialog
    // changes nothing.
    dialog->open();
}

}  // namespace corvan
