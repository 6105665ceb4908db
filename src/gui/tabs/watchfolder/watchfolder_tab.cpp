/*
 * Shows the watched folders as rows and edits three settings: the folder list, the disabled
 * folders and the newsgroups assigned to each folder. The settings are the only store: an edit
 * reads them, writes the changed value back and rebuilds all rows through _load_folders. Adding or
 * removing a folder also asks the controller to reload the watcher, whose signals, connected in
 * set_controller, rebuild the rows again. While a reload is awaited the Add button is locked,
 * until the watcher answers or a deadline passes. The folder's path text is the key that links a
 * row, the settings and the watcher's state.
 */
#include "gui/tabs/watchfolder/watchfolder_tab.h"

#include <unistd.h>

#include <QComboBox>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>

#include "app/app_controller.h"
#include "app/settings_keys_app.h"
#include "app/watch/watch_service.h"
#include "core/settings/config_manager.h"
#include "core/settings/settings_keys.h"
#include "core/system/logging.h"

namespace fs = std::filesystem;

namespace corvan {

CORVAN_MODULE_LOGGER("src.gui.tabs.watchfolder_tab")

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// The 14 px limits repeat the setFixedSize(14, 14) of the chip's button; change them together.
const char* CHIP_REMOVE_STYLE =
    "QPushButton {  background-color: transparent;  color: #555577;  border: none;  font-size: 9px;  font-weight: "
    "bold;  padding: 0px;  min-width: 14px; max-width: 14px;  min-height: 14px; max-height: 14px;}QPushButton:hover "
    "{  color: #ff5252;}";
// Half of the 24 px side gives the 12 px radius that makes the button round. The side is also set
// by setFixedSize in _create_folder_row.
const char* REMOVE_FOLDER_STYLE =
    "QPushButton {  background-color: #1a1a2e;  color: #555577;  border: 1px solid #2a2a44;  border-radius: 12px;  "
    "font-size: 11px;  font-weight: bold;  padding: 0px;  min-width: 24px; max-width: 24px;  min-height: 24px; "
    "max-height: 24px;}QPushButton:hover {  background-color: #ff5252;  color: #ffffff;  border-color: #ff5252;}";
const char* COMBO_STYLE =
    "QComboBox { background: #1a1a2e; color: #e0e0f0; border: 1px solid #2a2a44; border-radius: 4px; padding: 4px "
    "8px; font-size: 11px; }QComboBox::drop-down { border: none; }QComboBox QAbstractItemView { background: #1a1a2e; "
    "color: #e0e0f0; selection-background-color: #00d4ff; selection-color: #0d0d1a; }";
const char* ADD_STYLE =
    "QPushButton { font-size: 13px; font-weight: bold; padding: 8px 24px; background: "
    "qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #00b4d8, stop:1 #0077b6); color: white; border: none; "
    "border-radius: 8px; } QPushButton:hover { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #00d4ff, "
    "stop:1 #0099e6); } QPushButton:disabled { background: #2a2a44; color: #555577; }";

// The folder's last path element, trailing separators ignored; the whole text for a root.
QString folder_name(const QString& path) {
    // "/data/in//" is cut to "/data/in", whose last separator is at 5, which leaves "in".
    // Separators of both kinds count.
    QString p = path;
    while (p.size() > 1 && (p.endsWith('/') || p.endsWith('\\'))) p.chop(1);
    const int cut = std::max(p.lastIndexOf('/'), p.lastIndexOf('\\'));
    const QString name = cut >= 0 ? p.mid(cut + 1) : p;
    // For "/" the loop stops at one character and nothing follows the separator, so the path
    // itself is returned.
    return name.isEmpty() ? path : name;
}

}  // namespace

WatchfolderTab::WatchfolderTab(const TabContext& ctx, QWidget* parent) : QWidget(parent), _ctx(ctx) {
    // Created before _setup_ui so that the timer exists for any later _set_reloading, which starts
    // and stops it without a check.
    _reload_deadline = new QTimer(this);
    _reload_deadline->setObjectName("_wf_reload_timer");
    _reload_deadline->setSingleShot(true);
    // Without this deadline a reload that never answers would leave the Add button disabled. It
    // only ends the waiting: the reload is not cancelled, and a late `reloaded` still refreshes
    // the rows.
    connect(_reload_deadline, &QTimer::timeout, this, [this] {
        log()->warn("Watch-folder reload did not report back in time.");
        _set_reloading(false);
    });
    _setup_ui();
}

// Meant to be called once per controller: connections to lambdas cannot be made unique, so a
// second call would run each handler twice. With null, or a controller without a watch service,
// nothing is connected.
void WatchfolderTab::set_controller(AppController* ctrl) {
    _controller = ctrl;
    if (ctrl && ctrl->watch_service()) {
        // `this` as the context object ends the connection together with the page, so the lambda
        // never runs on a deleted tab. The signal's number is not used, as the rows are read anew
        // from the settings.
        connect(ctrl->watch_service(), &WatchService::reloaded, this, [this](int) {
            _set_reloading(false);
            _load_folders();
        });
        // Entries refused for their links, and the start's skipped ones, show in the rows.
        connect(ctrl->watch_service(), &WatchService::notices_changed, this, [this] { _load_folders(); });
        // A folder whose watch ended, or that is watched again, shows so at once.
        connect(ctrl->watch_service(), &WatchService::watching_changed, this, [this] { _load_folders(); });
    }
}

void WatchfolderTab::_setup_ui() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet("QScrollArea { background: transparent; border: none; }");
    outer->addWidget(scroll);

    auto* content = new QWidget;
    content->setStyleSheet("background: transparent;");
    auto* col = new QVBoxLayout(content);
    col->setSpacing(16);
    col->setContentsMargins(20, 20, 20, 20);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel(_t("watch.title"));
    title->setStyleSheet("color: #e0e0f0; font-size: 18px; font-weight: bold; background: transparent; border: none;");
    header->addWidget(title);
    header->addStretch();
    _reload_label = new QLabel(_t("wf.reloading"));
    _reload_label->setObjectName("wfReloadLabel");
    _reload_label->setStyleSheet("color: #ffab00; font-size: 12px; background: transparent; border: none;");
    _reload_label->hide();
    header->addWidget(_reload_label);
    // The text is a placeholder; the _load_folders call at the end of the setup replaces it with
    // the real count and MAX_WATCH_FOLDERS.
    _count_label = new QLabel(QStringLiteral("0 / 10"));
    _count_label->setObjectName("wfCountLabel");
    _count_label->setStyleSheet(
        "color: #00d4ff; font-size: 14px; font-weight: bold; background: transparent; border: none;");
    header->addWidget(_count_label);
    col->addLayout(header);

    auto* subtitle = new QLabel(_t("wf.subtitle"));
    subtitle->setStyleSheet("color: #555577; font-size: 12px; background: transparent; border: none;");
    subtitle->setWordWrap(true);
    col->addWidget(subtitle);

    _folder_container = new QVBoxLayout;
    _folder_container->setSpacing(8);
    col->addLayout(_folder_container);
    col->addStretch(1);

    auto* buttons = new QHBoxLayout;
    _add_btn = new QPushButton(_t("watch.add"));
    _add_btn->setObjectName("primaryButton");
    _add_btn->setMinimumHeight(40);
    _add_btn->setCursor(Qt::PointingHandCursor);
    _add_btn->setStyleSheet(ADD_STYLE);
    connect(_add_btn, &QPushButton::clicked, this, [this] { _add_folder(); });
    buttons->addWidget(_add_btn);
    buttons->addStretch();
    col->addLayout(buttons);

    scroll->setWidget(content);
    // Has to stay last: it fills _folder_container and, through _update_count, uses _count_label
    // and _add_btn.
    _load_folders();
}

// Rebuilds everything instead of patching single rows, so any handler may call it after any
// change. The rows keep the order of the stored list.
void WatchfolderTab::_load_folders() {
    _clear_folder_rows();
    const auto folders = settings::get(_ctx.config, settings::WATCH_FOLDERS);
    if (folders.empty()) {
        auto* empty = new QLabel(_t("wf.empty"));
        empty->setAlignment(Qt::AlignCenter);
        empty->setStyleSheet("color: #555577; font-size: 13px; padding: 40px; background: transparent; border: none;");
        _folder_container->addWidget(empty);
    } else {
        for (const auto& f : folders) _folder_container->addWidget(_create_folder_row(q(f)));
    }
    _update_count(static_cast<int>(folders.size()));
}

// Often runs from inside a row, for example when its X button calls _remove_folder. The button and
// its lambda, with the path the lambda holds, must survive until that call returns, which is why
// the widgets are deleted later and only hidden now.
void WatchfolderTab::_clear_folder_rows() {
    while (_folder_container->count() > 0) {
        QLayoutItem* item = _folder_container->takeAt(0);
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        // takeAt makes the caller the owner of the item; deleting it leaves the widget alone.
        delete item;
    }
}

// Remembers the count so that _set_reloading can evaluate the button again without reading the
// settings. Add needs both conditions, room for another folder and no reload in progress.
void WatchfolderTab::_update_count(int count) {
    _count = count;
    _count_label->setText(QString::number(count) + QStringLiteral(" / ") + QString::number(MAX_WATCH_FOLDERS));
    _add_btn->setEnabled(count < MAX_WATCH_FOLDERS && !_reloading);
}

void WatchfolderTab::_set_reloading(bool on) {
    _reloading = on;
    _reload_label->setVisible(on);
    if (on) {
        // Starting a running timer restarts it, so a second reload gets the full deadline from its
        // own start.
        _reload_deadline->start(RELOAD_DEADLINE_MS);
    } else {
        _reload_deadline->stop();
    }
    // The count is unchanged; the call is there for the Add button, which depends on _reloading
    // too.
    _update_count(_count);
}

// Takes over the settings as they stand now: the rows are redrawn first and then the watcher is
// asked to follow.
void WatchfolderTab::reload_from_settings() {
    _load_folders();
    _reload_watchdog();
}

void WatchfolderTab::_reload_watchdog() {
    // Without a watch service no answer could come, and the page would show a reload until the
    // deadline.
    if (!_controller || !_controller->watch_service()) return;
    // Set before the call, so that an answer given during it is not followed by a flag that
    // nothing clears but the deadline.
    _set_reloading(true);
    _controller->reload_watchdog();
}

// Does not block: open() returns at once and the box deletes itself when closed. _last_message
// keeps the text beyond the life of the box.
void WatchfolderTab::_message(const QString& title, const QString& text, bool warning) {
    _last_message = text;
    auto* box = new QMessageBox(warning ? QMessageBox::Warning : QMessageBox::Information, title, text,
                                QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName("wfMessageBox");
    box->open();
}

void WatchfolderTab::_add_folder() {
    if (!_ctx.config) return;
    // Checked here to avoid a pointless dialog and again in _on_folder_chosen, because the list
    // may change while the dialog is open.
    if (static_cast<int>(settings::get(_ctx.config, settings::WATCH_FOLDERS).size()) >= MAX_WATCH_FOLDERS) return;
    // Keeps a second click from opening another dialog beside the first.
    if (_open_dialog) return;
    auto* dialog = new QFileDialog(this, _t("wf.dlg_select"));
    dialog->setObjectName("wfFolderDialog");
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& path) { _on_folder_chosen(path); });
    _open_dialog = dialog;
    dialog->open();
}

// The limit, the access and the duplicate are checked in this order, and each failure ends with a
// message and no change to the settings.
void WatchfolderTab::_on_folder_chosen(const QString& path) {
    if (path.isEmpty() || !_ctx.config) return;
    auto folders = settings::get(_ctx.config, settings::WATCH_FOLDERS);
    if (static_cast<int>(folders.size()) >= MAX_WATCH_FOLDERS) {
        _message(_t("wf.dlg_error"), _t("wf.dlg_too_many"), true);
        return;
    }
    const std::string text = path.toStdString();
    std::error_code ec;
    // With an error_code is_directory does not throw; a missing path just gives false. Reading a
    // directory lists its names, but reaching the files in it needs the execute right as well,
    // hence both flags.
    if (!fs::is_directory(fs::path(text), ec) || ::access(text.c_str(), R_OK | X_OK) != 0) {
        _message(_t("wf.dlg_error"), _t("wf.dlg_unreadable", {{"path", text}}), true);
        return;
    }
    // Compares the exact text, the same form that serves as the key in the other two settings.
    if (std::find(folders.begin(), folders.end(), text) != folders.end()) {
        _message(_t("wf.dlg_exists_title"), _t("wf.dlg_exists_msg"), false);
        return;
    }
    folders.push_back(text);
    // Stored before the rows are redrawn and the reload is requested, so that the redraw already
    // finds the new folder.
    settings::set(*_ctx.config, settings::WATCH_FOLDERS, folders);
    log()->info("Watch folder added: {}", text);
    _load_folders();
    _reload_watchdog();
}

// Removes the path from all three settings. If it stayed among the disabled folders or in the
// newsgroup map, adding the same folder again later would bring the old state back.
void WatchfolderTab::_remove_folder(const QString& path) {
    if (!_ctx.config) return;
    const std::string text = path.toStdString();
    auto folders = settings::get(_ctx.config, settings::WATCH_FOLDERS);
    // A path that is no longer listed, say from a row drawn before a change elsewhere, causes
    // neither a write nor a reload.
    if (std::find(folders.begin(), folders.end(), text) == folders.end()) return;
    std::erase(folders, text);
    settings::set(*_ctx.config, settings::WATCH_FOLDERS, folders);
    auto disabled = settings::get(_ctx.config, settings::WATCH_FOLDERS_DISABLED);
    // Written only if the path is in it, which spares a write in the usual case; the newsgroup map
    // below is handled the same way.
    if (std::find(disabled.begin(), disabled.end(), text) != disabled.end()) {
        std::erase(disabled, text);
        settings::set(*_ctx.config, settings::WATCH_FOLDERS_DISABLED, disabled);
    }
    Json map = settings::get(_ctx.config, settings::WATCH_FOLDER_NEWSGROUPS);
    if (map.is_object() && map.contains(text)) {
        map.erase(text);
        settings::set(*_ctx.config, settings::WATCH_FOLDER_NEWSGROUPS, map);
    }
    log()->info("Watch folder removed: {}", text);
    _load_folders();
    _reload_watchdog();
}

// Tolerates a malformed setting: no object, no entry or no array gives an empty list, and elements
// that are not strings are skipped. ["a.b.x", 5] yields just "a.b.x". NONE_MARKER is returned like
// any other name, so callers have to tell it apart.
std::vector<std::string> WatchfolderTab::_get_folder_newsgroups(const QString& folder_path) const {
    const Json map = settings::get(_ctx.config, settings::WATCH_FOLDER_NEWSGROUPS);
    std::vector<std::string> out;
    if (!map.is_object()) return out;
    auto it = map.find(folder_path.toStdString());
    if (it == map.end() || !it->is_array()) return out;
    for (const auto& g : *it) {
        if (g.is_string()) out.push_back(g.get<std::string>());
    }
    return out;
}

// Adds lines only for what the watcher has to report; without a watch service, or with all counts
// at zero, the row stays as it is.
void WatchfolderTab::_add_notices(QVBoxLayout* info, const QString& folder_path) {
    WatchService* watch = _controller ? _controller->watch_service() : nullptr;
    if (!watch) return;
    const std::string folder = folder_path.toStdString();
    const auto refused = watch->refused(folder);
    // Caps the list so that one folder cannot fill the page. With two refusals above
    // MAX_SHOWN_REFUSALS, that many lines appear and one more line carries the count 2.
    const std::size_t shown = std::min(refused.size(), MAX_SHOWN_REFUSALS);
    auto warning = [info](const QString& text) {
        auto* label = new QLabel(text);
        label->setObjectName("wfLinkWarning");
        label->setWordWrap(true);
        // The names come from the disk and may look like markup, so the label must not interpret
        // them.
        label->setTextFormat(Qt::PlainText);
        label->setStyleSheet("color: #ffab00; font-size: 11px; background: transparent; border: none;");
        info->addWidget(label);
    };
    for (std::size_t i = 0; i < shown; ++i) {
        warning(_t("wf.link_refused", {{"name", refused[i].name}, {"link", refused[i].link}}));
    }
    if (refused.size() > shown) warning(_t("wf.link_refused_more", {{"count", refused.size() - shown}}));
    if (const std::size_t skipped = watch->skipped_posted(folder); skipped > 0) {
        auto* note = new QLabel(_t("wf.skipped_posted", {{"count", skipped}}));
        note->setObjectName("wfSkippedNote");
        note->setStyleSheet(
            "color: #555577; font-size: 10px; font-style: italic; background: transparent; border: none;");
        info->addWidget(note);
    }
    if (const std::size_t dropped = watch->dropped_announcements(folder); dropped > 0) {
        warning(_t("wf.announcements_dropped", {{"count", dropped}}));
    }
}

// Builds a complete row from the settings and the watcher's state; it has no parent until the
// caller adds it to a layout. The handlers capture folder_path by value, since the reference
// refers to a temporary of _load_folders that is gone when a button is clicked.
QFrame* WatchfolderTab::_create_folder_row(const QString& folder_path) {
    auto* row = new QFrame;
    row->setObjectName("wfFolderRow");
    row->setStyleSheet("QFrame { background: #13132a; border: 1px solid #1e2a44; border-radius: 8px; }");
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(16, 12, 12, 12);

    auto* info = new QVBoxLayout;
    info->setSpacing(2);
    auto* name = new QLabel(folder_name(folder_path));
    name->setStyleSheet("color: #e0e0f0; font-size: 13px; font-weight: bold; background: transparent; border: none;");
    info->addWidget(name);
    auto* full = new QLabel(folder_path);
    full->setStyleSheet("color: #555577; font-size: 11px; background: transparent; border: none;");
    info->addWidget(full);

    const auto groups = _get_folder_newsgroups(folder_path);
    // Three cases look different here: no entry shows the note about the default newsgroups, the
    // marker shows a chip saying that there is none, and names show one chip each.
    if (!groups.empty()) {
        auto* chips = new QHBoxLayout;
        chips->setSpacing(4);
        chips->setContentsMargins(0, 0, 0, 0);
        for (const auto& g : groups) {
            const bool marker = g == NONE_MARKER;
            const QString shown = marker ? _t("wf.no_newsgroup") : q(g);
            const char* fg = marker ? "#ffab00" : "#00d4ff";
            auto* chip = new QFrame;
            chip->setObjectName("wfChip");
            chip->setStyleSheet(QString("QFrame { background: %1; border: 1px solid %2; border-radius: 4px; }")
                                    .arg(marker ? "#2a2200" : "#1a2a44", fg));
            auto* chip_layout = new QHBoxLayout(chip);
            chip_layout->setContentsMargins(6, 1, 3, 1);
            chip_layout->setSpacing(3);
            auto* label = new QLabel(shown);
            label->setStyleSheet(QString("color: %1; font-size: 10px; background: transparent; border: none;").arg(fg));
            chip_layout->addWidget(label);
            auto* x = new QPushButton(QStringLiteral("x"));
            x->setObjectName("wfChipRemove");
            x->setFixedSize(14, 14);
            x->setStyleSheet(CHIP_REMOVE_STYLE);
            x->setToolTip(_t("wf.tip_remove_ng", {{"name", shown.toStdString()}}));
            // The removal needs the stored value. For the marker the chip shows a translated text,
            // which would not be found in the settings.
            const QString stored = q(g);
            connect(x, &QPushButton::clicked, this,
                    [this, folder_path, stored] { _remove_folder_newsgroup(folder_path, stored); });
            chip_layout->addWidget(x);
            chips->addWidget(chip);
        }
        chips->addStretch();
        info->addLayout(chips);
    } else {
        auto* note = new QLabel(_t("wf.default_ng"));
        note->setStyleSheet(
            "color: #555577; font-size: 10px; font-style: italic; background: transparent; border: none;");
        info->addWidget(note);
    }
    _add_notices(info, folder_path);
    layout->addLayout(info, 1);

    auto* combo = new QComboBox;
    combo->setObjectName("wfNewsgroupCombo");
    combo->setFixedWidth(200);
    combo->setStyleSheet(COMBO_STYLE);
    // The positions are a contract with _on_ng_selected: 0 is the prompt, 1 "no newsgroup", and
    // entry i of the list stands at i + 2. A new fixed item would shift that calculation.
    combo->addItem(_t("wf.ng_assign"));
    combo->addItem(_t("wf.no_newsgroup"));
    for (const auto& g : settings::get(_ctx.config, settings::NEWSGROUPS_LIST)) combo->addItem(q(g));
    // Connected after filling, because the first addItem moves the current index from -1 to 0 and
    // would call the handler.
    connect(combo, &QComboBox::currentIndexChanged, this,
            [this, folder_path](int index) { _on_ng_selected(folder_path, index); });
    layout->addWidget(combo);

    // The state the watcher reported (never a look at the disk here): "Active" only while
    // the folder is watched.
    const auto disabled = settings::get(_ctx.config, settings::WATCH_FOLDERS_DISABLED);
    // These defaults hold for a folder that is neither disabled nor known as watched, including
    // when there is no watch service at all.
    const char* key = "wf.status_unwatched";
    const char* colour = "#ff5252";
    const char* why = nullptr;
    const std::optional<WatchFolderInfo> state = _folder_state(folder_path.toStdString());
    // Tested first, so a disabled folder is shown as disabled whatever state the watcher reports
    // for it.
    if (std::find(disabled.begin(), disabled.end(), folder_path.toStdString()) != disabled.end()) {
        key = "wf.status_disabled";
        colour = "#ffab00";
    } else if (state && state->watched) {
        key = "wf.status_active";
        colour = "#00e676";
    } else if (state && state->lost) {
        // Its watch ended, or the folder was not there (as what it is known as) when the
        // watcher was built: not watched until it is there.
        why = WatchService::loss_key(*state->lost);
    }
    auto* status = new QLabel(_t(key));
    // Only a folder with a known loss gets a tooltip; the others have no reason to give.
    if (why) status->setToolTip(_t(why));
    status->setObjectName("wfStatus");
    status->setFixedWidth(110);
    status->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    status->setStyleSheet(QString("color: ") + colour +
                          "; font-size: 11px; font-weight: bold; background: transparent; border: none; "
                          "padding-right: 8px;");
    layout->addWidget(status);

    auto* remove = new QPushButton(QStringLiteral("X"));
    remove->setObjectName("wfRemoveFolder");
    remove->setFixedSize(24, 24);
    remove->setStyleSheet(REMOVE_FOLDER_STYLE);
    remove->setToolTip(_t("wf.tip_remove_folder"));
    connect(remove, &QPushButton::clicked, this, [this, folder_path] { _remove_folder(folder_path); });
    layout->addWidget(remove);
    return row;
}

std::optional<WatchFolderInfo> WatchfolderTab::_folder_state(const std::string& folder) const {
    // No controller or no service means no state, which the row shows as not watched unless the
    // folder is disabled.
    if (!_controller || !_controller->watch_service()) return std::nullopt;
    return _controller->watch_service()->folder(folder);
}

void WatchfolderTab::_on_ng_selected(const QString& folder_path, int index) {
    // Covers the prompt at 0 and the -1 that a combo box reports when nothing is selected.
    if (index <= 0) return;
    // The choice is taken by its position: 1 is "no newsgroup", 2.. the newsgroup list.
    const auto list = settings::get(_ctx.config, settings::NEWSGROUPS_LIST);
    Json map = settings::get(_ctx.config, settings::WATCH_FOLDER_NEWSGROUPS);
    // Entries are set by key below, which needs an object; an unusable stored value is replaced by
    // an empty one.
    if (!map.is_object()) map = Json::object();
    const std::string key = folder_path.toStdString();
    bool changed = false;
    if (index == 1) {
        // The marker excludes named groups, so it replaces whatever the folder had.
        map[key] = Json::array({NONE_MARKER});
        // The bound matters because the list is read again here and may be shorter than when the
        // combo box was filled; a position beyond its end changes nothing.
        changed = true;
    } else if (static_cast<std::size_t>(index - 2) < list.size()) {
        const std::string choice = list[static_cast<std::size_t>(index - 2)];
        std::vector<std::string> groups = _get_folder_newsgroups(folder_path);
        // Recorded before the marker is erased. If the folder has [marker] and "a.b.x" is chosen,
        // the result is ["a.b.x"]; if the name is already there without a marker, nothing is
        // written.
        const bool had_marker = std::find(groups.begin(), groups.end(), NONE_MARKER) != groups.end();
        std::erase(groups, std::string(NONE_MARKER));
        const bool present = std::find(groups.begin(), groups.end(), choice) != groups.end();
        if (!present) groups.push_back(choice);
        // Dropping the marker is a change in itself and has to be stored even if the chosen name
        // was already present.
        if (!present || had_marker) {
            map[key] = groups;
            changed = true;
        }
    }
    if (changed && _ctx.config) settings::set(*_ctx.config, settings::WATCH_FOLDER_NEWSGROUPS, map);
    // Runs even without a change, since the new row's combo box starts at the prompt again, ready
    // for the next choice.
    _load_folders();
}

void WatchfolderTab::_remove_folder_newsgroup(const QString& folder_path, const QString& newsgroup) {
    Json map = settings::get(_ctx.config, settings::WATCH_FOLDER_NEWSGROUPS);
    if (!map.is_object()) map = Json::object();
    std::vector<std::string> groups = _get_folder_newsgroups(folder_path);
    auto it = std::find(groups.begin(), groups.end(), newsgroup.toStdString());
    if (it != groups.end()) {
        // Takes out one occurrence, the first that matches.
        groups.erase(it);
        if (groups.empty()) {
            // An empty list is not stored: removing "a" from ["a", "b"] leaves ["b"], and removing
            // "b" then drops the key, so the row shows the default note again.
            map.erase(folder_path.toStdString());
        } else {
            map[folder_path.toStdString()] = groups;
        }
        if (_ctx.config) settings::set(*_ctx.config, settings::WATCH_FOLDER_NEWSGROUPS, map);
    }
    // Also runs when the name was not found, which clears a chip that no longer matches the
    // settings.
    _load_folders();
}

}  // namespace corvan
