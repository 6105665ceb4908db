// The cloud backup page: layout, settings, source list and rows, history table, password
// card, restore choosers and the page log. Jobs, timers and shutdown:
// cloud_backup_tab_jobs.cpp.

#include "gui/tabs/backup/cloud_backup_tab.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QStyle>
#include <QTableView>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "app/backup/backup_units.h"
#include "app/backup/retention.h"
#include "app/backup/snapshot_store.h"
#include "app/settings_keys_app.h"
#include "core/settings/config_manager.h"
#include "core/system/logging.h"
#include "core/system/text.h"
#include "gui/background_job.h"
#include "gui/tabs/backup/backup_history_model.h"
#include "gui/gui_text.h"
#include "gui/palette.h"
#include "gui/widgets/card_frame.h"
#include "gui/widgets/placeholder_fit.h"
#include "gui/widgets/info_tooltip.h"
#include "gui/widgets/page_log.h"
#include "gui/widgets/styled_button.h"
#include "utils/secure_random.h"
#include "i18n/shown_numbers.h"

// Builds one scrolling page for folder backups and keeps the source records, the history entries
// and the widgets that show them in step. _setup_ui creates the widgets and has to run before
// _load_config, which fills them from the config. After that a change goes from a widget into the
// records, and _save_config writes them back, either at once or through the timer that
// _schedule_save restarts. Source rows and history buttons carry only a path or an id, which is
// looked up again when their signal arrives. Questions and file choosers do not block: the work
// goes on in a callback. File sizes for the history come from a background job and are kept in a
// cache on the page.
CORVAN_MODULE_LOGGER("src.gui.tabs.cloud_backup_tab")

namespace corvan {

namespace fs = std::filesystem;

namespace {

constexpr const char* ORANGE = "#ffab40";
// Holds no space, so a generated password passes through trimmed() unshortened and the stored text
// equals the one shown.
constexpr const char* PASSWORD_ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%&*_+-=";

// One entry of a combo box. The stored text is what goes into the source record and the settings,
// so it has to stay the same; the label key is only for display and follows the language.
struct Choice {
    const char* stored;
    const char* label_key;
};
// The first entry has to remain the manual choice, because _on_schedule_changed compares with
// SCHEDULES[0] to log that the schedule was switched off. The texts are UTF-8 with umlauts and are
// therefore read with fromUtf8, not as Latin-1.
constexpr Choice SCHEDULES[] = {{"Manuell", "backup.sched_manual"},
                                {"Alle 24h", "backup.sched_24h"},
                                {"Wöchentlich", "backup.sched_weekly"},
                                {"Monatlich", "backup.sched_monthly"}};
constexpr Choice MODES[] = {{"Ordner einzeln", "backup.mode_individual"}, {"Alle zusammen", "backup.mode_together"}};
constexpr Choice TYPES[] = {{"Vollbackup", "backup.type_full"}, {"Inkrementell", "backup.type_incremental"}};
constexpr Choice COMPRESSIONS[] = {
    {"Keine", "backup.comp_none"}, {"Normal", "backup.comp_normal"}, {"Ultra", "backup.comp_ultra"}};

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Passwords and paths are read through this helper, so blanks at either end never count: " abc "
// and "abc" are the same password in each comparison on this page.
std::string trimmed(const QLineEdit* edit) { return edit->text().trimmed().toStdString(); }

QString status_style(const char* colour) {
    return QStringLiteral("color: %1; font-size: 11px; font-weight: bold;").arg(QLatin1String(colour));
}

QString label_style(const char* colour, int px = 12) {
    return QStringLiteral("color: %1; font-size: %2px; background: transparent; border: none;")
        .arg(QLatin1String(colour))
        .arg(px);
}

// Shows the folder's own name, or the whole path when folder_name() finds none, so that a row or
// log line is never left without a name for a non-empty path.
QString folder_label(const std::string& path) {
    const std::string name = backup::folder_name(fs::path(path));
    return qs(name.empty() ? path : name);
}

}  // namespace

// ---- source row ----------------------------------------------------------------------------

BackupSourceRow::BackupSourceRow(QString path, QWidget* parent) : QFrame(parent), _bk_path(std::move(path)) {}

// ---- construction ----------------------------------------------------------------------------

void CloudBackupTab::_setup_ui() {
    // The cards are created without a parent; adding them to the layouts and the content widget to
    // the scroll area gives each its owner, so nothing here is deleted by hand.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet("QScrollArea { background: transparent; border: none; }");
    auto* content = new QWidget;
    content->setObjectName("bkContent");
    // The selector names this one widget. A bare "background: transparent" would be inherited by
    // the widgets inside it and would disturb the cards' own backgrounds. The source row, its
    // panel and the small buttons use named selectors for the same reason.
    content->setStyleSheet("QWidget#bkContent { background: transparent; }");
    auto* layout = new QVBoxLayout(content);
    layout->setSpacing(12);
    layout->setContentsMargins(20, 20, 20, 20);

    auto* header = new QWidget;
    auto* header_layout = new QHBoxLayout(header);
    header_layout->setContentsMargins(0, 0, 0, 0);
    auto* titles = new QVBoxLayout;
    auto* title = new QLabel(_t("backup.title"));
    title->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: bold; color: %1;").arg(palette::ACCENT));
    auto* subtitle = new QLabel(_t("backup.subtitle"));
    subtitle->setStyleSheet(QStringLiteral("font-size: 13px; color: %1;").arg(palette::TEXT_DIM));
    titles->addWidget(title);
    titles->addWidget(subtitle);
    header_layout->addLayout(titles);
    header_layout->addStretch();
    layout->addWidget(header);

    _build_sources_card(layout);
    _build_encryption_card(layout);
    // The restore card and the log stand side by side above the history, so that a restore
    // and what it writes are in view together, one screen down and not two.
    auto* restore_row = new QHBoxLayout;
    restore_row->setSpacing(12);
    _build_restore_card(restore_row);
    _build_log_card(restore_row);
    // The indices 0 and 1 are the restore card and the log card, since each builder adds exactly
    // one widget to this row. Equal stretch shares the width evenly between them; another widget
    // put in before them would shift the indices.
    restore_row->setStretch(0, 1);
    restore_row->setStretch(1, 1);
    layout->addLayout(restore_row);
    _build_history_card(layout);
    // Takes up the spare height below the last card, so that the cards keep together at the top of
    // a tall window.
    layout->addStretch();
    // The content is handed over only after its layout is filled: a QScrollArea expects the
    // widget's layout to be in place when setWidget() is called.
    scroll->setWidget(content);
    outer->addWidget(scroll);
}

void CloudBackupTab::_build_sources_card(QVBoxLayout* parent_layout) {
    Card card = make_card(_t("backup.sources_title"));
    // This layout holds nothing but the rows, or the one label for an empty list. _refresh_sources
    // empties it completely, so a widget that should survive a refresh belongs in the card's
    // layout instead.
    _sources_container = new QVBoxLayout;
    _sources_container->setSpacing(6);
    card.layout->addLayout(_sources_container);
    auto* buttons = new QHBoxLayout;
    _add_btn = styled_button(_t("backup.add_folder"), "bkAddFolder", accent_button_style("bkAddFolder"));
    connect(_add_btn, &QPushButton::clicked, this, [this] { _add_source_folder(); });
    _start_btn = styled_button(_t("backup.start_now"), "bkStartBackup", go_button_style("bkStartBackup"));
    connect(_start_btn, &QPushButton::clicked, this, [this] { _start_backup(); });
    _start_note = outcome_note("bkStartNote");
    buttons->addWidget(_add_btn);
    buttons->addStretch();
    buttons->addWidget(_start_note, 1);
    buttons->addWidget(_start_btn);
    card.layout->addLayout(buttons);
    parent_layout->addWidget(card.frame);
}

void CloudBackupTab::_build_encryption_card(QVBoxLayout* parent_layout) {
    Card card = make_card(_t("backup.encryption_title"));
    auto* columns = new QHBoxLayout;
    auto* left = new QVBoxLayout;
    auto* right = new QVBoxLayout;

    auto* head = new QHBoxLayout;
    auto* pw_label = new QLabel(_t("backup.password_label"));
    pw_label->setStyleSheet(label_style(palette::TEXT));
    head->addWidget(pw_label);
    head->addStretch();
    head->addWidget(new InfoTooltip(_t("backup.tooltip_encryption")));
    left->addLayout(head);

    auto* pw_row = new QHBoxLayout;
    _bk_password = styled_line_edit(_t("backup.password_placeholder"));
    _bk_password->setObjectName("bkPassword");
    _bk_password->setEchoMode(QLineEdit::Password);
    // editingFinished comes on Enter or when the field loses focus, not on each key. With
    // textChanged the question about a changed password would appear after the first typed
    // character. setText() does not emit it either, so code may fill the field without starting
    // the check.
    connect(_bk_password, &QLineEdit::editingFinished, this, [this] { _on_password_changed(); });
    _pw_eye_btn = new QPushButton(QString::fromUtf8("\U0001F441"));
    _pw_eye_btn->setObjectName("bkEyeBtn");
    _pw_eye_btn->setFixedSize(36, 36);
    _pw_eye_btn->setToolTip(_t("backup.show_password"));
    _pw_eye_btn->setCursor(Qt::PointingHandCursor);
    _pw_eye_btn->setStyleSheet(
        "QPushButton#bkEyeBtn { background: rgba(255,255,255,0.06); border: 1px solid rgba(255,255,255,0.15); "
        "border-radius: 6px; font-size: 15px; padding: 0; }QPushButton#bkEyeBtn:hover { background: "
        "rgba(255,255,255,0.12); border-color: rgba(255,255,255,0.3); }");
    connect(_pw_eye_btn, &QPushButton::clicked, this, [this] { _toggle_password_visibility(); });
    _pw_gen_btn = new QPushButton(QString::fromUtf8("\U0001F511"));
    _pw_gen_btn->setObjectName("bkGenPwBtn");
    _pw_gen_btn->setFixedSize(36, 36);
    _pw_gen_btn->setToolTip(_t("backup.gen_password"));
    _pw_gen_btn->setCursor(Qt::PointingHandCursor);
    _pw_gen_btn->setStyleSheet(
        "QPushButton#bkGenPwBtn { background: rgba(0,200,255,0.12); border: 1px solid rgba(0,200,255,0.3); "
        "border-radius: 6px; font-size: 16px; padding: 0; }QPushButton#bkGenPwBtn:hover { background: "
        "rgba(0,200,255,0.25); border-color: rgba(0,200,255,0.5); }");
    connect(_pw_gen_btn, &QPushButton::clicked, this, [this] { _generate_password(); });
    pw_row->addWidget(_bk_password);
    pw_row->addWidget(_pw_eye_btn);
    pw_row->addWidget(_pw_gen_btn);
    left->addLayout(pw_row);

    auto* confirm_label = new QLabel(_t("backup.password_confirm"));
    confirm_label->setStyleSheet(label_style(palette::TEXT));
    left->addWidget(confirm_label);
    _bk_password2 = styled_line_edit(_t("backup.password_confirm_placeholder"));
    _bk_password2->setObjectName("bkPassword2");
    _bk_password2->setEchoMode(QLineEdit::Password);
    connect(_bk_password2, &QLineEdit::editingFinished, this, [this] { _on_confirmation_changed(); });
    left->addWidget(_bk_password2);
    _bk_save_pw = new QCheckBox(_t("backup.save_password"));
    _bk_save_pw->setObjectName("bkSavePw");
    left->addWidget(_bk_save_pw);

    const QString check_style = label_style(palette::TEXT_DIM);
    _bk_no_ng = new QCheckBox(_t("backup.no_newsgroup"));
    _bk_no_ng->setObjectName("bkNoNg");
    // The ticks and the number of days set here are the values that stay when there is no config;
    // otherwise _load_config replaces them.
    _bk_no_ng->setChecked(true);
    _bk_retention_warn = new QCheckBox(_t("backup.retention_warn"));
    _bk_retention_warn->setObjectName("bkRetentionWarn");
    _bk_retention_warn->setChecked(true);
    for (QCheckBox* box : {_bk_save_pw, _bk_no_ng, _bk_retention_warn}) box->setStyleSheet(check_style);
    right->addWidget(_bk_no_ng);
    right->addWidget(_bk_retention_warn);
    auto* days_row = new QHBoxLayout;
    auto* days_label = new QLabel(_t("backup.retention_days"));
    days_label->setStyleSheet(label_style(palette::TEXT_DIM));
    // The spin box keeps its value between 30 and 9999, so a stored number outside that range is
    // shown, and saved later, as the nearest limit: 10 becomes 30.
    _bk_retention_days = styled_spin(30, 9999);
    _bk_retention_days->setObjectName("bkRetentionDays");
    _bk_retention_days->setValue(5000);
    days_row->addWidget(days_label);
    days_row->addWidget(_bk_retention_days);
    days_row->addWidget(new InfoTooltip(_t("backup.tooltip_retention")));
    right->addLayout(days_row);
    auto* nzb_label = new QLabel(_t("backup.nzb_location"));
    nzb_label->setStyleSheet(label_style(palette::TEXT_DIM));
    right->addWidget(nzb_label);
    auto* nzb_row = new QHBoxLayout;
    _bk_nzb_dir = styled_line_edit("~/.corvan-uploader/backup_nzb/");
    _bk_nzb_dir->setObjectName("bkNzbDir");
    auto* browse = new QPushButton;
    browse->setObjectName("bkBrowseNzbDir");
    browse->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
    browse->setFixedWidth(36);
    connect(browse, &QPushButton::clicked, this, [this] { _browse_nzb_dir(); });
    nzb_row->addWidget(_bk_nzb_dir);
    nzb_row->addWidget(browse);
    right->addLayout(nzb_row);

    // Every option is stored after a short pause once the user changed it.
    connect(_bk_save_pw, &QCheckBox::toggled, this, [this] {
        // Ticking the box while the two passwords differ has to give the same notice as leaving
        // the confirmation field. Unticking it leads to a save that writes an empty password over
        // the stored one.
        _on_confirmation_changed();
    });
    connect(_bk_no_ng, &QCheckBox::toggled, this, [this] { _schedule_save(); });
    connect(_bk_retention_warn, &QCheckBox::toggled, this, [this] { _schedule_save(); });
    connect(_bk_retention_days, &QSpinBox::valueChanged, this, [this] {
        // The status column is worked out from this number, so the rows are rebuilt at once, while
        // the write to the settings waits for the pause. These connections come after the initial
        // values above, so building the card starts no save.
        _schedule_save();
        _refresh_history_table();
    });
    connect(_bk_nzb_dir, &QLineEdit::editingFinished, this, [this] { _schedule_save(); });

    columns->addLayout(left, 1);
    columns->addSpacing(20);
    columns->addLayout(right, 1);
    card.layout->addLayout(columns);
    parent_layout->addWidget(card.frame);
}

void CloudBackupTab::_build_history_card(QVBoxLayout* parent_layout) {
    Card card = make_card(_t("backup.history_title"));
    // A model over the history; the buttons of a row are drawn by a delegate.
    _bk_model = new BackupHistoryModel({_t("backup.col_name"), _t("backup.col_size"), _t("backup.col_date"),
                                        _t("backup.col_status"), _t("backup.col_progress"), _t("backup.col_actions")},
                                       this);
    // Editing is off and the cells come from the model, so each change to a row goes through
    // _bk_model: set_rows for a new list, set_sizes for measured files, set_muted for a single
    // row.
    _bk_table = new QTableView;
    _bk_table->setObjectName("bkHistoryTable");
    _bk_table->setModel(_bk_model);
    // The table is given as the parent because setItemDelegateForColumn() does not take ownership
    // of the delegate.
    _bk_buttons = new BackupHistoryButtons(_t("backup.mute_warning"), _t("backup.unmute_warning"),
                                           _t("backup.del_entry_tooltip"), _bk_table);
    _bk_table->setItemDelegateForColumn(BackupHistoryModel::ACTIONS, _bk_buttons);
    // Without mouse tracking the view emits entered() only while a mouse button is held, and the
    // cursor change below would not follow a plain move.
    _bk_table->setMouseTracking(true);
    // Hover events make the viewport repaint as the pointer moves, which a delegate needs if it is
    // to draw a button under the pointer differently.
    _bk_table->viewport()->setAttribute(Qt::WA_Hover);
    // The pointing hand over the buttons' column, as over a button.
    connect(_bk_table, &QAbstractItemView::entered, this, [this](const QModelIndex& index) {
        if (index.column() == BackupHistoryModel::ACTIONS) {
            _bk_table->viewport()->setCursor(Qt::PointingHandCursor);
        } else {
            _bk_table->viewport()->unsetCursor();
        }
    });
    // A mute changes the row the click came from: run it after the click.
    connect(_bk_buttons, &BackupHistoryButtons::mute_clicked, this, [this](const QString& id) {
        QMetaObject::invokeMethod(this, [this, id] { _toggle_mute(id); }, Qt::QueuedConnection);
    });
    // This one can run directly from the click: it only opens a question and returns, and the row
    // goes later, when the answer arrives.
    connect(_bk_buttons, &BackupHistoryButtons::remove_clicked, this,
            [this](const QString& id) { _remove_history_entry(id); });
    _bk_table->setAlternatingRowColors(true);
    _bk_table->verticalHeader()->setVisible(false);
    _bk_table->verticalHeader()->setDefaultSectionSize(36);
    _bk_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    _bk_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    QHeaderView* header = _bk_table->horizontalHeader();
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    // Fixed widths, but never narrower than the column's header text in the chosen language.
    const int widths[] = {80, 140, 120, 140, 80};
    // Applies the style sheet to the header first, so that fontMetrics() measures the font that is
    // really drawn and not the default one.
    header->ensurePolished();
    for (int col = 1; col <= 5; ++col) {
        const QString label = _bk_model->headerData(col, Qt::Horizontal, Qt::DisplayRole).toString();
        header->setSectionResizeMode(col, QHeaderView::Fixed);
        // The wider of the two wins, with 28 pixels of room around the text. A label of 130 pixels
        // in column 1 gives max(80, 158) = 158, while one of 40 pixels gives max(80, 68) = 80.
        header->resizeSection(col, std::max(widths[col - 1], header->fontMetrics().horizontalAdvance(label) + 28));
    }
    _bk_table->setMinimumHeight(140);
    _bk_table->setMaximumHeight(220);
    card.layout->addWidget(_bk_table);
    parent_layout->addWidget(card.frame);
}

void CloudBackupTab::_build_restore_card(QBoxLayout* parent_layout) {
    Card card = make_card(_t("backup.restore_title"));
    // Adds one line of label, field and optional button to the card. The common minimum width of
    // the labels lets the three fields start at the same place. It is called only after the fields
    // and buttons exist, because it takes them as they are.
    auto row = [&](const char* label_key, QLineEdit* edit, QPushButton* button) {
        auto* line = new QHBoxLayout;
        auto* label = new QLabel(_t(label_key));
        label->setStyleSheet(label_style(palette::TEXT_DIM) + " min-width: 90px;");
        label->setMinimumWidth(90);
        line->addWidget(label);
        line->addWidget(edit);
        if (button) line->addWidget(button);
        card.layout->addLayout(line);
    };
    auto folder_button = [this](const char* name) {
        auto* b = new QPushButton;
        b->setObjectName(QLatin1String(name));
        b->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
        b->setFixedWidth(36);
        return b;
    };
    _rs_nzb = styled_line_edit(_t("backup.restore_nzb_placeholder"));
    _rs_nzb->setObjectName("bkRestoreNzb");
    _rs_password = styled_line_edit(_t("backup.restore_pw_placeholder"));
    _rs_password->setObjectName("bkRestorePassword");
    _rs_password->setEchoMode(QLineEdit::Password);
    _rs_dest = styled_line_edit(_t("backup.dest_placeholder"));
    _rs_dest->setObjectName("bkRestoreDest");
    // The card shares its row with the log: its fields keep their hints whole in every language.
    for (QLineEdit* edit : {_rs_nzb, _rs_password, _rs_dest}) keep_placeholder_whole(edit);
    QPushButton* nzb_btn = folder_button("bkBrowseRestoreNzb");
    connect(nzb_btn, &QPushButton::clicked, this, [this] { _browse_restore_nzb(); });
    QPushButton* dest_btn = folder_button("bkBrowseRestoreDest");
    connect(dest_btn, &QPushButton::clicked, this, [this] { _browse_restore_dest(); });
    row("backup.nzb_file", _rs_nzb, nzb_btn);
    row("backup.restore_password", _rs_password, nullptr);
    row("backup.dest_folder", _rs_dest, dest_btn);
    // Where the restore will land: a unit brings back its source's folder inside the target.
    _rs_landing = new QLabel;
    _rs_landing->setObjectName("bkRestoreLanding");
    _rs_landing->setTextFormat(Qt::PlainText);
    _rs_landing->setWordWrap(true);
    _rs_landing->setStyleSheet(label_style(palette::TEXT_DIM));
    card.layout->addWidget(_rs_landing);
    // In the per-subfolder mode a folder's subfolders are units of their own: the card
    // offers them with the chosen one.
    _rs_with_companions = new QCheckBox;
    _rs_with_companions->setObjectName("bkRestoreWithUnits");
    // Ticked from the start, so choosing a backup with companion units restores them as well
    // unless the user says no. The box stays hidden until _update_restore_landing finds such
    // units.
    _rs_with_companions->setChecked(true);
    _rs_with_companions->hide();
    card.layout->addWidget(_rs_with_companions);
    // The text about the target depends on the chosen file, the destination and the tick, so a
    // change to any of them rebuilds it. Both fields use textChanged, which also fires when a file
    // chooser fills them through setText().
    connect(_rs_nzb, &QLineEdit::textChanged, this, [this] { _update_restore_landing(); });
    connect(_rs_dest, &QLineEdit::textChanged, this, [this] { _update_restore_landing(); });
    connect(_rs_with_companions, &QCheckBox::toggled, this, [this] { _update_restore_landing(); });
    // The first call writes the opening hint, since no signal has come yet. The label and the box
    // it works on have been created above.
    _update_restore_landing();
    auto* buttons = new QHBoxLayout;
    _restore_btn = styled_button(_t("backup.restore_btn"), "bkRestore", accent_button_style("bkRestore"));
    connect(_restore_btn, &QPushButton::clicked, this, [this] { _start_restore(); });
    _restore_note = outcome_note("bkRestoreNote");
    buttons->addWidget(_restore_btn);
    buttons->addWidget(_restore_note, 1);
    buttons->addStretch();
    card.layout->addLayout(buttons);
    parent_layout->addWidget(card.frame);
}

void CloudBackupTab::_build_log_card(QBoxLayout* parent_layout) {
    Card card = make_card(_t("backup.log_title"));
    _log_output = new QTextEdit;
    _log_output->setObjectName("bkLog");
    // The line limit keeps the text from growing without end while the page stays open.
    setup_page_log(_log_output, LOG_MAX_LINES);
    _log_output->setMinimumHeight(120);  // as tall as the restore card beside it
    _log_output->setStyleSheet(QStringLiteral("QTextEdit { background: %1; color: %2; font-family: monospace; "
                                              "font-size: 11px; border: 1px solid %3; border-radius: 8px; "
                                              "padding: 8px; }")
                                   .arg(palette::BG_DARK, palette::TEXT_DIM, palette::BORDER));
    card.layout->addWidget(_log_output);
    parent_layout->addWidget(card.frame);
}

// ---- settings ------------------------------------------------------------------------------

void CloudBackupTab::_load_config() {
    // Without a config there is nothing to read, but the source list still has to be drawn once,
    // so that it shows its notice for an empty list.
    if (!_ctx.config) {
        _refresh_sources();
        return;
    }
    const Json doc = _ctx.config->get_all();
    // The records are replaced first and the rows built from them afterwards; the rows copy path
    // and settings out of the records. The values of all the fields below come from the one
    // document read above.
    _backup_sources = backup::sources_from_json(settings::get_in(doc, settings::BACKUP_SOURCES));
    _refresh_sources();
    _backup_history = backup::history_from_json(settings::get_in(doc, settings::BACKUP_HISTORY));
    // Filling the widgets must not look like a user's change.
    const QSignalBlocker b1(_bk_no_ng), b2(_bk_retention_warn), b3(_bk_retention_days), b4(_bk_save_pw);
    // The blockers cover the boxes and the spin box, whose signals would schedule a save or
    // rebuild the table in the middle of loading. The line edits need none: setText() does not
    // emit editingFinished, the signal their saves hang on.
    _bk_no_ng->setChecked(settings::get_in(doc, settings::BACKUP_NO_NEWSGROUP));
    _bk_retention_warn->setChecked(settings::get_in(doc, settings::BACKUP_RETENTION_WARN));
    _bk_retention_days->setValue(settings::get_in(doc, settings::BACKUP_RETENTION_DAYS));
    _bk_nzb_dir->setText(qs(settings::get_in(doc, settings::BACKUP_NZB_DIR)));
    const std::string password = settings::get_in(doc, settings::BACKUP_PASSWORD);
    // A stored password fills both fields, so they match and the next save keeps it, and also the
    // restore field, so an own backup can be restored without typing. With none stored, the fields
    // and the tick are left as they are.
    if (!password.empty()) {
        _bk_password->setText(qs(password));
        _bk_password2->setText(qs(password));
        _rs_password->setText(qs(password));
        _bk_save_pw->setChecked(true);
    }
    // Cleared before the table is rebuilt, because _refresh_history_table starts the measuring and
    // skips each file already in this map.
    _nzb_sizes.clear();  // a fresh look at every NZB file
    _refresh_history_table();
    _update_source_status_labels();
}

std::string CloudBackupTab::_stored_password() const {
    // Reads the config and not the field, so callers can compare what the user typed with what was
    // last saved. Empty means that no password is stored or there is no config.
    return _ctx.config ? settings::get(_ctx.config, settings::BACKUP_PASSWORD) : std::string();
}

void CloudBackupTab::_save_config() {
    // A direct save includes whatever a delayed one would have written, so the waiting timer and
    // its mark are dropped first and the same change is not written twice.
    if (_save_timer) _save_timer->stop();
    _save_pending = false;
    if (!_ctx.config) return;
    // A password is stored only when its confirmation matches; otherwise the stored one stays.
    std::string password;
    // With the box unticked the password stays empty, and writing it below removes the stored one.
    // With the box ticked and the fields "abc" and "abd", the stored password is written back
    // unchanged. Two matching empty fields store an empty password.
    if (_bk_save_pw->isChecked()) {
        const std::string pw = trimmed(_bk_password);
        password = pw == trimmed(_bk_password2) ? pw : _stored_password();
    }
    Json updates = Json::object();
    settings::put(updates, settings::BACKUP_SOURCES, backup::sources_to_json(_backup_sources));
    settings::put(updates, settings::BACKUP_NO_NEWSGROUP, _bk_no_ng->isChecked());
    settings::put(updates, settings::BACKUP_RETENTION_WARN, _bk_retention_warn->isChecked());
    settings::put(updates, settings::BACKUP_RETENTION_DAYS, _bk_retention_days->value());
    settings::put(updates, settings::BACKUP_NZB_DIR, trimmed(_bk_nzb_dir));
    settings::put(updates, settings::BACKUP_PASSWORD, password);
    try {
        // The history map is replaced whole (update() merges maps, which would keep removed
        // entries); the other keys go in one merged write.
        settings::set(*_ctx.config, settings::BACKUP_HISTORY, backup::history_to_json(_backup_history));
        _ctx.config->update(updates);
    } catch (const std::exception& e) {
        log()->error("Backup settings could not be saved: {}", e.what());
    }
}

void CloudBackupTab::_schedule_save() {
    // After shutdown has begun no new save is marked or started; the same holds while the timer
    // does not exist.
    if (!_save_timer || _shut_down) return;
    // Remembered apart from the timer: the window stops every page timer before it
    // shuts the page down, and the change must still be written then.
    _save_pending = true;
    // Starting a running QTimer begins its interval again, so a series of quick changes ends in
    // one write after the last of them.
    _save_timer->start();
}

void CloudBackupTab::_browse_nzb_dir() {
    _open_folder_dialog(_t("backup.select_nzb_dir"), [this](const QString& dir) {
        // setText() emits no editingFinished, so the save connected to this field would not run;
        // it is called here directly.
        _bk_nzb_dir->setText(dir);
        _save_config();
    });
}

void CloudBackupTab::_open_folder_dialog(const QString& title, std::function<void(const QString&)> chosen, bool file,
                                         const QString& start) {
    // Only one chooser is open at a time, whichever button asked for it. A second request brings
    // the open one to the front, and its own callback is dropped.
    if (_open_dialog) {
        _open_dialog->raise();
        return;
    }
    auto* dialog = new QFileDialog(this, title, start);
    dialog->setObjectName("bkFileDialog");
    // Qt's own dialog is used instead of the platform's, so the object name, the filter with
    // hidden files and the directory options apply to it.
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    if (file) {
        dialog->setFileMode(QFileDialog::ExistingFile);
        dialog->setNameFilter(_t("unit.filter_nzb"));
        // Index files named after a hidden folder by earlier versions are listed too.
        dialog->setFilter(dialog->filter() | QDir::Hidden);
    } else {
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly, true);
    }
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // fileSelected comes only when the user accepts, so cancelling leaves everything as it was.
    // The callback is moved into the connection because the dialog is still open after this
    // function has returned.
    connect(dialog, &QFileDialog::fileSelected, this, [chosen = std::move(chosen)](const QString& path) {
        if (!path.isEmpty()) chosen(path);
    });
    _open_dialog = dialog;
    // open() returns at once and keeps the event loop of the page running, unlike exec(). Code
    // after the call must not count on a choice having been made.
    dialog->open();
}

void CloudBackupTab::_browse_restore_nzb() {
    // The chooser starts in the folder given for the index files, taken from the field as it
    // stands, saved or not.
    _open_folder_dialog(
        _t("backup.select_restore_nzb"), [this](const QString& file) { _rs_nzb->setText(file); }, true,
        _bk_nzb_dir->text().trimmed());
}

std::optional<backup::RestoreSet> CloudBackupTab::_restore_set() const {
    return backup::restore_set(_backup_history, trimmed(_rs_nzb));
}

void CloudBackupTab::_update_restore_landing() {
    // The history refresh calls this too, so it has to do nothing while the restore card has not
    // been built.
    if (!_rs_landing) return;
    // A backup of the history names its source and its units; any other brings the folder it holds.
    const std::optional<backup::RestoreSet> set = _restore_set();
    const bool with_companions = _rs_with_companions && _rs_with_companions->isChecked();
    if (_rs_with_companions) {
        // The box names its units, so the user sees what the tick adds. With no companions, or
        // with a file the history does not know, it is hidden; its tick then changes nothing,
        // because there are no names to add.
        QStringList names;
        if (set) {
            for (const auto& [e, b] : set->companions) names << qs(e->name);
        }
        _rs_with_companions->setText(_t("backup.restore_with_units", {{"units", names.join(", ").toStdString()}}));
        _rs_with_companions->setVisible(!names.isEmpty());
    }
    QString covers;
    if (set) {
        // The chosen unit comes first and its companions follow only if ticked. Unit A with
        // companions B and C gives "A, B, C" with the tick and "A" without it.
        QStringList units{qs(set->unit->name)};
        if (with_companions) {
            for (const auto& [e, b] : set->companions) units << qs(e->name);
        }
        covers = "\n" + _t("backup.restore_covers", {{"units", units.join(", ").toStdString()}});
        // Units the set lists as missing are named only when companions are wanted; someone
        // restoring just the chosen unit does not need them.
        if (with_companions && !set->missing.empty()) {
            QStringList missing;
            for (const backup::HistoryEntry* e : set->missing) missing << qs(e->name);
            covers += "\n" + _t("backup.restore_missing", {{"units", missing.join(", ").toStdString()}});
        }
    }
    const std::string dest = trimmed(_rs_dest);
    // Without a destination no path can be shown, so the hint takes its place, but the list of
    // covered units still follows it.
    if (dest.empty()) {
        _rs_landing->setText(_t("backup.restore_landing_hint") + covers);
        return;
    }
    const std::string source = set ? set->unit->source : std::string();
    const fs::path base(dest);
    _rs_landing->setText((source.empty()
                              ? _t("backup.restore_landing_any", {{"dest", base.string()}})
                              : _t("backup.restore_landing", {{"path", (base / backup::folder_name(fs::path(source))).string()}})) +
                         covers);
}

void CloudBackupTab::_browse_restore_dest() {
    _open_folder_dialog(_t("backup.select_restore_dest"), [this](const QString& dir) { _rs_dest->setText(dir); });
}

// ---- source list ---------------------------------------------------------------------------

std::vector<fs::path> CloudBackupTab::_work_folders() const {
    // These are the folders the backup itself writes to. _on_folder_chosen passes them to
    // check_new_source, so that a backup does not take in its own output. A new place for working
    // files has to be added here as well.
    std::vector<fs::path> out{_work_dir() / "backup_temp", _default_nzb_dir()};
    if (const std::string dir = trimmed(_bk_nzb_dir); !dir.empty()) out.emplace_back(dir);
    if (_snapshots) out.push_back(_snapshots->folder());
    return out;
}

// The backup's working folder: the setting data_dir with "~" expanded.
fs::path CloudBackupTab::_work_dir() const {
    std::string dir = settings::get(_ctx.config, settings::DATA_DIR);
    if (dir.empty()) dir = settings::default_data_dir();
    // Only "~" alone or "~/" at the start is expanded. With HOME set to /home/u, "~/data" loses
    // its first character and becomes "/home/u" + "/data"; a name such as "~other/data" stays as
    // written.
    if (dir == "~" || dir.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        dir = std::string(home ? home : "") + dir.substr(1);
    }
    return fs::path(dir);
}

fs::path CloudBackupTab::_default_nzb_dir() const { return _work_dir() / "backup_nzb"; }

void CloudBackupTab::_add_source_folder() {
    _open_folder_dialog(_t("backup.select_folder"), [this](const QString& path) { _on_folder_chosen(path); });
}

void CloudBackupTab::_on_folder_chosen(const QString& chosen) {
    const std::string path = chosen.trimmed().toStdString();
    // The check covers both the list and the folders of _work_folders. Each refusal but the empty
    // path leaves a line in the page log, and in none of these cases are the records or the
    // settings touched. Only None goes on to the code below.
    switch (backup::check_new_source(path, _backup_sources, _work_folders())) {
        case backup::SourceRefusal::Empty:
            return;
        case backup::SourceRefusal::AlreadyListed:
            _log(_t("bk.folder_exists"));
            return;
        case backup::SourceRefusal::Missing:
            _log(_t("bk.folder_missing", {{"path", path}}));
            return;
        case backup::SourceRefusal::InsideWorkFolder:
            _log(_t("bk.folder_inside_work", {{"path", path}}));
            return;
        case backup::SourceRefusal::None:
            break;
    }
    // Only the path is set; schedule, mode, type and the rest keep the defaults of SourceRecord,
    // and the new row shows those.
    backup::SourceRecord rec;
    rec.path = path;
    // Appending may move the vector's storage, so pointers got from _get_source_data before this
    // line are no longer valid. The rows are not affected, since they remember paths.
    _backup_sources.push_back(rec);
    _refresh_sources();
    _save_config();
    log()->info("Backup source added: {}", path);
    _log(_t("bk.folder_added", {{"path", path}}));
}

void CloudBackupTab::_remove_source(const QString& qpath) {
    // The path is copied before the row is taken down, because the argument belongs to the
    // connection of that row's own button.
    const std::string path = qpath.toStdString();
    std::erase_if(_backup_sources, [&](const backup::SourceRecord& r) { return r.path == path; });
    // Drops what the scheduler remembers under this path, so that nothing old is applied if the
    // same folder is added again later.
    _scheduler->forget(path);
    // Its snapshot goes with it (a run still backing it up drops it again when it ends).
    if (_snapshots) _snapshots->remove(path);
    _refresh_sources();
    _save_config();
    log()->info("Backup source removed: {}", path);
    _log(_t("bk.folder_removed", {{"path", path}}));
}

void CloudBackupTab::_refresh_sources() {
    // takeAt() hands over the layout item but not its widget, so the two are released separately.
    // The row is only hidden now and deleted later, because this can run inside the click of that
    // row's own remove button, and deleting the sender at once would pull it away under the
    // signal.
    while (QLayoutItem* item = _sources_container->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    if (_backup_sources.empty()) {
        auto* empty = new QLabel(_t("backup.no_sources"));
        empty->setObjectName("bkNoSources");
        empty->setAlignment(Qt::AlignCenter);
        empty->setStyleSheet(
            QStringLiteral("color: %1; font-size: 13px; padding: 20px; background: transparent; border: none;")
                .arg(palette::TEXT_DIM));
        _sources_container->addWidget(empty);
        return;
    }
    // Rows follow the order of the records. They are built anew, so each starts ticked and with
    // its settings panel closed.
    for (const backup::SourceRecord& rec : _backup_sources) _sources_container->addWidget(_create_source_row(rec));
}

BackupSourceRow* CloudBackupTab::_create_source_row(const backup::SourceRecord& rec) {
    const QString path = qs(rec.path);
    auto* row = new BackupSourceRow(path);
    row->setObjectName("bkSourceRow");
    row->setStyleSheet(QStringLiteral("QFrame#bkSourceRow { background: #13132a; border: 1px solid %1; border-radius: "
                                      "8px; } QFrame#bkSourceRow QLabel { border: none; background: transparent; }")
                           .arg(palette::BORDER));
    auto* layout = new QVBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QWidget;
    header->setStyleSheet("background: transparent; border: none;");
    auto* hl = new QHBoxLayout(header);
    hl->setContentsMargins(12, 8, 12, 8);
    row->_bk_checkbox = new QCheckBox;
    row->_bk_checkbox->setObjectName("bkSourceCheck");
    // The tick is not part of the record and is never saved. It only tells _get_selected_sources
    // which folders to report.
    row->_bk_checkbox->setChecked(true);
    row->_bk_checkbox->setStyleSheet("background: transparent;");
    hl->addWidget(row->_bk_checkbox);
    auto* info = new QVBoxLayout;
    auto* name = new QLabel(folder_label(rec.path));
    // Folder names come from the disk and may look like markup; plain text shows them as they are
    // instead of as formatting.
    name->setTextFormat(Qt::PlainText);
    name->setStyleSheet(QStringLiteral("color: %1; font-size: 13px; font-weight: bold;").arg(palette::TEXT));
    auto* full = new QLabel(path);
    full->setTextFormat(Qt::PlainText);
    full->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(palette::TEXT_DIM));
    info->addWidget(name);
    info->addWidget(full);
    hl->addLayout(info, 1);

    // The translated label is shown and the stored text travels as item data, so changing the
    // language does not change what is saved. A stored value that matches no choice gives the
    // index -1 and is passed over: the record keeps it until the user picks another.
    auto fill = [this](QComboBox* box, const auto& choices, const std::string& current) {
        for (const Choice& c : choices) box->addItem(_t(c.label_key), QString::fromUtf8(c.stored));
        const int index = box->findData(qs(current));
        if (index >= 0) box->setCurrentIndex(index);
    };
    row->_bk_schedule = styled_combo();
    row->_bk_schedule->setObjectName("bkSchedule");
    row->_bk_schedule->setFixedWidth(140);
    fill(row->_bk_schedule, SCHEDULES, rec.schedule);
    hl->addWidget(row->_bk_schedule);
    row->_bk_status = new QLabel(_t("backup.status_ready"));
    row->_bk_status->setObjectName("bkStatus");
    row->_bk_status->setFixedWidth(120);
    row->_bk_status->setTextFormat(Qt::PlainText);
    _apply_status(row->_bk_status, &rec);
    hl->addWidget(row->_bk_status);
    auto* gear = new QPushButton(QString::fromUtf8("\u2699"));
    gear->setObjectName("bkGearBtn");
    gear->setFixedSize(24, 24);
    gear->setCursor(Qt::PointingHandCursor);
    gear->setToolTip(_t("backup.folder_settings"));
    gear->setStyleSheet("QPushButton#bkGearBtn { background: transparent; border: none; color: #8888aa; font-size: "
                        "14px; padding: 0; } QPushButton#bkGearBtn:hover { color: #00d4ff; }");
    hl->addWidget(gear);
    auto* remove = new QPushButton(QString::fromUtf8("\u2715"));
    remove->setObjectName("bkRemoveSource");
    remove->setFixedSize(24, 24);
    remove->setToolTip(_t("backup.remove_source"));
    remove->setStyleSheet("QPushButton#bkRemoveSource { background: transparent; color: #555577; border: 1px solid "
                          "#2a2a44; border-radius: 12px; font-size: 11px; font-weight: bold; padding: 0; } "
                          "QPushButton#bkRemoveSource:hover { background: #ff5252; color: white; border-color: "
                          "#ff5252; }");
    hl->addWidget(remove);
    layout->addWidget(header);

    row->_bk_panel = new QWidget;
    row->_bk_panel->setObjectName("bkPanel");
    row->_bk_panel->setStyleSheet(QStringLiteral("QWidget#bkPanel { background: #0f0f1e; border: none; border-top: 1px "
                                                 "solid %1; }")
                                      .arg(palette::BORDER));
    auto* pl = new QHBoxLayout(row->_bk_panel);
    pl->setContentsMargins(16, 8, 16, 10);
    pl->setSpacing(16);
    auto column = [&](const char* caption_key, QWidget* control) {
        auto* col = new QVBoxLayout;
        auto* caption = new QLabel(_t(caption_key));
        caption->setStyleSheet(label_style(palette::TEXT_DIM, 11));
        col->addWidget(caption);
        col->addWidget(control);
        pl->addLayout(col);
    };
    row->_bk_mode = styled_combo();
    row->_bk_mode->setObjectName("bkMode");
    fill(row->_bk_mode, MODES, rec.mode);
    row->_bk_type = styled_combo();
    row->_bk_type->setObjectName("bkType");
    fill(row->_bk_type, TYPES, rec.type);
    row->_bk_compression = styled_combo();
    row->_bk_compression->setObjectName("bkCompression");
    fill(row->_bk_compression, COMPRESSIONS, rec.compression);
    row->_bk_volume = styled_spin(10, 2000);
    row->_bk_volume->setObjectName("bkVolume");
    row->_bk_volume->setSuffix(QString::fromStdString(" " + shown_numbers().unit(ByteUnit::MB)));
    // A volume outside 10 to 2000 is shown as the nearest limit. The record keeps its own number
    // until the user changes the box, because the signal is connected only further down.
    row->_bk_volume->setValue(rec.volume_mb);
    column("backup.backup_mode", row->_bk_mode);
    column("backup.backup_type", row->_bk_type);
    column("backup.compression", row->_bk_compression);
    column("backup.volume_size", row->_bk_volume);
    pl->addStretch();
    row->_bk_panel->hide();
    layout->addWidget(row->_bk_panel);

    // Connected after the initial values, so building a row writes nothing.
    QWidget* panel = row->_bk_panel;
    // The row is the receiver here, so this connection ends with it. The other connections go to
    // the page and carry the path instead of a pointer to the record, because records move or
    // vanish when the list changes.
    connect(gear, &QPushButton::clicked, row, [panel] { panel->setVisible(!panel->isVisible()); });
    connect(remove, &QPushButton::clicked, this, [this, path] { _remove_source(path); });
    QComboBox* schedule = row->_bk_schedule;
    connect(schedule, &QComboBox::currentIndexChanged, this,
            [this, path, schedule] { _on_schedule_changed(path, schedule->currentData().toString()); });
    // The keys are string literals, which live as long as the program, so the lambdas may keep the
    // bare pointer. They have to match the names that _update_source_setting compares with.
    for (auto [box, key] : {std::pair{row->_bk_mode, "mode"}, std::pair{row->_bk_type, "type"},
                            std::pair{row->_bk_compression, "compression"}}) {
        QComboBox* b = box;
        const char* k = key;
        connect(b, &QComboBox::currentIndexChanged, this,
                [this, path, b, k] { _update_source_setting(path, k, b->currentData()); });
    }
    connect(row->_bk_volume, &QSpinBox::valueChanged, this,
            [this, path](int mb) { _update_source_setting(path, "volume_mb", mb); });
    return row;
}

backup::SourceRecord* CloudBackupTab::_get_source_data(const std::string& path) {
    // Returns a pointer into the vector, good only until a source is added or removed; callers use
    // it at once and do not keep it. Null means that the source is no longer listed.
    for (backup::SourceRecord& rec : _backup_sources) {
        if (rec.path == path) return &rec;
    }
    return nullptr;
}

void CloudBackupTab::_update_source_setting(const QString& path, const char* key, const QVariant& value) {
    // A signal for a source that has been removed finds no record and changes nothing. A key that
    // is not one of the four is ignored too, so a new control needs its own branch here.
    if (backup::SourceRecord* rec = _get_source_data(path.toStdString())) {
        const std::string k = key;
        if (k == "mode") rec->mode = value.toString().toStdString();
        else if (k == "type") rec->type = value.toString().toStdString();
        else if (k == "compression") rec->compression = value.toString().toStdString();
        else if (k == "volume_mb") rec->volume_mb = value.toInt();
    }
    // A spin box steps once per click: the settings are written once the user paused.
    _schedule_save();
}

QString CloudBackupTab::_schedule_text(const QString& stored) const {
    // The stored value is German in every language; the log names the choice as the list shows it.
    for (const Choice& c : SCHEDULES) {
        // A value that is not in the table falls through and is returned as stored, so the log
        // line still names something.
        if (stored == QString::fromUtf8(c.stored)) return _t(c.label_key);
    }
    return stored;
}

void CloudBackupTab::_on_schedule_changed(const QString& path, const QString& schedule) {
    if (backup::SourceRecord* rec = _get_source_data(path.toStdString())) {
        rec->schedule = schedule.toStdString();
        // A new schedule starts with a clean count: the scheduler's memory of this path, the
        // number of failed runs and the last failure go together. last_error stays, so the row
        // goes on showing a failed run until a later one clears it.
        _scheduler->forget(rec->path);
        rec->failed_runs = 0;
        rec->last_failure.clear();
    }
    // A choice in a list is a single step, unlike the clicks of a spin box, so it is written at
    // once. This also takes along any change still waiting for the timer.
    _save_config();
    QString label = _schedule_text(schedule);
    // Choosing the manual entry is logged as the schedule being switched off instead of by its
    // label in the list.
    if (schedule == QString::fromUtf8(SCHEDULES[0].stored)) label = _t("bk.sched_disabled");
    _log(_t("bk.schedule_changed", {{"name", folder_label(path.toStdString()).toStdString()},
                                    {"label", label.toStdString()}}));
}

std::vector<std::string> CloudBackupTab::_get_selected_sources() const {
    std::vector<std::string> out;
    for (int i = 0; i < _sources_container->count(); ++i) {
        QLayoutItem* item = _sources_container->itemAt(i);
        // The layout may hold the label for an empty list instead of rows; the cast gives null for
        // it, and it is skipped. The paths come out in the order shown on the page.
        auto* row = item ? qobject_cast<BackupSourceRow*>(item->widget()) : nullptr;
        if (row && row->_bk_checkbox && row->_bk_checkbox->isChecked()) out.push_back(row->_bk_path.toStdString());
    }
    return out;
}

void CloudBackupTab::_apply_status(QLabel* label, const backup::SourceRecord* rec) const {
    // A source in the running backup shows the run until it ends: its first finished unit
    // says nothing about the others.
    if (rec && _backup_running && std::find(_run_folders.begin(), _run_folders.end(), rec->path) != _run_folders.end()) {
        // The branches run by priority: a run in progress hides an old error, an error hides
        // pending changes, and changes hide an earlier successful backup. Moving one of them up
        // would cover a more urgent state.
        label->setText(_t("backup.status_running"));
        label->setToolTip(_t("backup.tooltip_running"));
        label->setStyleSheet(status_style(palette::ACCENT));
    } else if (rec && !rec->last_error.empty()) {
        // Its last run failed it: that stays in view until a later run backs it up.
        label->setText(_t("backup.status_failed"));
        label->setToolTip(_t("backup.tooltip_failed", {{"reason", _shown(qs(rec->last_error)).toStdString()}}));
        label->setStyleSheet(status_style(palette::RED));
    } else if (rec && rec->has_changes) {
        // With known subfolders the label counts folders and the tooltip lists them with the
        // number of files. Seven changed files in two subfolders show a count of 2 on the label
        // and 7 in the tooltip. Without subfolders the label counts the files.
        if (!rec->changed_subs.empty()) {
            label->setText(_t("bk.folder_count", {{"count", static_cast<long long>(rec->changed_subs.size())}}));
            QStringList lines;
            for (const std::string& sub : rec->changed_subs) lines << QString::fromUtf8("  \u2022 ") + qs(sub);
            label->setToolTip(_t("backup.tooltip_changes_in") + "\n" + lines.join("\n") + "\n\n" +
                              _t("backup.tooltip_files_total", {{"count", rec->change_count}}));
        } else {
            label->setText(_t("bk.change_count", {{"count", rec->change_count}}));
            label->setToolTip(_t("backup.tooltip_files_changed", {{"count", rec->change_count}}));
        }
        label->setStyleSheet(status_style(ORANGE));
    } else if (rec && !rec->last_backup.empty()) {
        // Reached only when the source is in no run, has no error and no known changes, so an
        // earlier backup counts as up to date.
        label->setText(_t("backup.status_backed_up"));
        label->setToolTip(_t("backup.tooltip_no_changes"));
        label->setStyleSheet(status_style(palette::GREEN));
    } else {
        // Covers a source that has never been backed up and also a null record, so callers may
        // pass the result of _get_source_data without checking it.
        label->setText(_t("backup.status_ready"));
        label->setToolTip(_t("backup.tooltip_no_backup_yet"));
        label->setStyleSheet(status_style(palette::GREEN));
    }
}

void CloudBackupTab::_update_source_status_labels() {
    for (int i = 0; i < _sources_container->count(); ++i) {
        QLayoutItem* item = _sources_container->itemAt(i);
        auto* row = item ? qobject_cast<BackupSourceRow*>(item->widget()) : nullptr;
        if (!row || row->_bk_path.isEmpty() || !row->_bk_status) continue;
        // Works on the existing labels and does not rebuild the rows, so ticks and open settings
        // panels stay as the user left them.
        _apply_status(row->_bk_status, _get_source_data(row->_bk_path.toStdString()));
    }
}

// ---- log -------------------------------------------------------------------------------------

void CloudBackupTab::_refuse(QLabel* note, const QString& text) {
    // The same text goes to the log, where it remains, and to the note beside the button, where
    // the user is looking.
    _log(text);
    show_outcome(note, text, Outcome::Failed);
}

void CloudBackupTab::_log(const QString& msg) {
    // The colour depends only on the first character of the message: a cross or a warning sign
    // gives red, a check mark green, anything else the dim colour. A translated text has to keep
    // its sign in front to keep its colour.
    const char* colour = palette::TEXT_DIM;
    if (msg.startsWith(QString::fromUtf8("\u274C")) || msg.startsWith(QString::fromUtf8("\u26A0"))) {
        colour = palette::RED;
    } else if (msg.startsWith(QString::fromUtf8("\u2705"))) {
        colour = palette::GREEN;
    }
    append_page_log_line(_log_output, msg, colour);
}

QString CloudBackupTab::log_text() const { return _log_output->toPlainText(); }

// A worker text that names a translation key ("__KEY__bk.x") or is a message of the
// download engine (tr_message) is shown translated; anything else as it stands (the
// log shows it as plain text).
QString CloudBackupTab::_shown(const QString& worker_text) const {
    static const QString marker = QStringLiteral("__KEY__");
    // The marker is cut off and the rest is used as the key: "__KEY__bk.x" looks up "bk.x". The
    // temporary byte array lives until the call has ended, so the pointer into it stays valid.
    if (worker_text.startsWith(marker)) return _t(worker_text.mid(marker.size()).toUtf8().constData());
    return render_text(_ctx.tr, worker_text);
}

// ---- history ---------------------------------------------------------------------------------

void CloudBackupTab::_refresh_history_table() {
    const int retention_days = _bk_retention_days->value();
    // The time is taken once, so that all the rows are judged against the same moment.
    const QDateTime now = _now();
    // Newest first, by the stored time (read once per entry); entries without a readable time last.
    struct Keyed {
        // Points into _backup_history, which is not changed while this function runs. Sorting
        // these small records leaves the history itself in its stored order.
        const backup::HistoryEntry* entry;
        std::optional<QDateTime> when;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(_backup_history.size());
    for (const backup::HistoryEntry& e : _backup_history) keyed.push_back({&e, backup::parse_backup_time(e.date)});
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        // Two readable times compare by date; otherwise the entry with a time goes first. Two
        // entries without one count as equal, and the stable sort keeps their stored order. 3 May,
        // unreadable, 5 May becomes 5 May, 3 May, unreadable.
        if (a.when && b.when) return *a.when > *b.when;
        return a.when.has_value() && !b.when.has_value();
    });
    std::vector<BackupHistoryModel::Row> rows;
    rows.reserve(keyed.size());
    for (const auto& [e, when] : keyed) {
        BackupHistoryModel::Row row;
        row.id = qs(e->id);
        row.name = qs(e->name);
        row.source = qs(e->source);
        row.nzb = e->nzb;
        row.muted = e->muted;
        row.date = when ? when->toString("dd.MM.yyyy HH:mm") : QString("?");
        const backup::RetentionStatus status =
            when ? backup::retention_status(*when, now, retention_days) : backup::retention_status(e->date, now, retention_days);
        // Set before the switch, so that Unknown, which adds no text, shows a question mark like
        // an unreadable date.
        row.status = "?";
        switch (status.kind) {
            case backup::RetentionStatus::Kind::Expired:
                row.status = _t("backup.status_expired");
                break;
            case backup::RetentionStatus::Kind::Warning:
                row.status = _t("bk.days_left", {{"days", status.days}});
                break;
            case backup::RetentionStatus::Kind::Safe:
                row.status = _t("backup.status_safe");
                break;
            case backup::RetentionStatus::Kind::Future:
                row.status = _t("backup.status_future");
                break;
            case backup::RetentionStatus::Kind::Unknown:
                break;
        }
        rows.push_back(std::move(row));
    }
    _bk_model->set_rows(std::move(rows));
    // The sizes already known are shown at once; measuring then looks only for the files not in
    // the map, so a refresh does not blank the column while the job runs.
    _bk_model->set_sizes(_nzb_sizes);
    _measure_history_sizes();
    // The restore text is built from the history as well, so a removed or newly added entry can
    // change the units it names.
    _update_restore_landing();
}

// Also true while a further round is only noted, so a caller waiting for the sizes does not stop
// between two rounds.
bool CloudBackupTab::history_sizes_pending() const { return (_size_job && _size_job->running()) || _sizes_again; }

// The sizes of the NZB files the page has not measured yet, on the worker; the rows show
// them when it reports.
void CloudBackupTab::_measure_history_sizes() {
    if (!_size_job || _shut_down) return;
    if (_size_job->running()) {
        // The running job has its list already and cannot take more. The note makes its report
        // start another round, which picks up the entries added meanwhile.
        _sizes_again = true;
        return;
    }
    _sizes_again = false;
    std::vector<std::string> wanted;
    for (const backup::HistoryEntry& e : _backup_history) {
        // Entries without a file are left out, and so are files already measured. A missing file
        // counts as measured too, since NO_FILE is stored for it; _load_config clears the map for
        // a fresh look.
        if (!e.nzb.empty() && !_nzb_sizes.count(e.nzb)) wanted.push_back(e.nzb);
    }
    if (wanted.empty()) return;
    _size_job->start(
        [wanted = std::move(wanted)](std::stop_token stop) {
            std::map<std::string, std::int64_t> sizes;
            for (const std::string& nzb : wanted) {
                // Checked before each file, so a stop request waits for one file at most and not
                // for the whole list.
                if (stop.stop_requested()) break;
                std::error_code ec;
                // NO_FILE stands until a size has really been read. The calls with an error code
                // do not throw, so one unreadable path costs only its own size and the remaining
                // files are still measured.
                std::int64_t bytes = BackupHistoryModel::NO_FILE;
                if (fs::is_regular_file(fs::path(nzb), ec)) {
                    const auto size = fs::file_size(fs::path(nzb), ec);
                    if (!ec) bytes = static_cast<std::int64_t>(size);
                }
                sizes[nzb] = bytes;
            }
            return sizes;
        },
        [this](std::map<std::string, std::int64_t> sizes) {
            // Adds to the map and does not replace it, because the job measured only the files
            // that were new to the page.
            for (auto& [nzb, bytes] : sizes) _nzb_sizes[nzb] = bytes;
            _bk_model->set_sizes(_nzb_sizes);
            if (_sizes_again) _measure_history_sizes();
        },
        [this](const std::string& error) {
            log()->warn("Backup history sizes not measured: {}", error);
            // Without this the page would report pending sizes although no job is left to deliver
            // them. Nothing was added to the map, so the next refresh tries the same files again.
            _sizes_again = false;
        });
}

void CloudBackupTab::_toggle_mute(const QString& qid) {
    const std::string id = qid.toStdString();
    auto it = std::find_if(_backup_history.begin(), _backup_history.end(),
                           [&](const backup::HistoryEntry& e) { return e.id == id; });
    // The click is handled later through the event queue, so the entry may be gone by then; in
    // that case nothing happens.
    if (it == _backup_history.end()) return;
    it->muted = !it->muted;
    const bool muted = it->muted;
    const std::string name = it->name;
    _save_config();
    _bk_model->set_muted(qid, muted);  // only that row changes
    _log(_t(muted ? "bk.muted" : "bk.unmuted", {{"name", name}}));
}

void CloudBackupTab::_remove_history_entry(const QString& qid) {
    const std::string id = qid.toStdString();
    auto it = std::find_if(_backup_history.begin(), _backup_history.end(),
                           [&](const backup::HistoryEntry& e) { return e.id == id; });
    if (it == _backup_history.end()) return;
    const std::string name = it->name;
    // The answer comes after this function has returned, so the callback keeps copies of the id
    // and the name and not the iterator, which a change to the history would make invalid.
    _ask(_t("backup.remove_entry"), _t("bk.remove_confirm_msg", {{"name", name}}), false, [this, id, name](bool yes) {
        if (!yes) return;
        // Searches again by id, as the history may have changed while the question was open. Only
        // the entry is removed; the index file on disk is not touched here.
        std::erase_if(_backup_history, [&](const backup::HistoryEntry& e) { return e.id == id; });
        _save_config();
        _refresh_history_table();
        _log(_t("bk.entry_removed", {{"name", name}}));
    });
}

void CloudBackupTab::_ask(const QString& title, const QString& text, bool default_yes,
                          std::function<void(bool)> answered) {
    // A request made while another question is open is dropped, and its callback is never called.
    // Callers must not leave anything half done that only the answer would finish.
    if (_question) return;  // one question at a time
    auto* box = new QMessageBox(QMessageBox::Warning, title, text, QMessageBox::Yes | QMessageBox::No, this);
    box->setObjectName("bkQuestion");
    box->setDefaultButton(default_yes ? QMessageBox::Yes : QMessageBox::No);
    // Escape and closing the window count as No, whichever button is the default, so the callback
    // still gets an answer.
    box->setEscapeButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this,
            [answered = std::move(answered)](int result) { answered(result == QMessageBox::Yes); });
    _question = box;
    box->open();
}

// ---- password card ---------------------------------------------------------------------------

void CloudBackupTab::_toggle_password_visibility() {
    // The field's echo mode is itself the state, so no separate flag has to be kept. Only the
    // first password field is switched; the confirmation stays hidden.
    if (_bk_password->echoMode() == QLineEdit::Password) {
        _bk_password->setEchoMode(QLineEdit::Normal);
        _pw_eye_btn->setText(QString::fromUtf8("\U0001F512"));
        _pw_eye_btn->setToolTip(_t("backup.hide_password"));
    } else {
        _bk_password->setEchoMode(QLineEdit::Password);
        _pw_eye_btn->setText(QString::fromUtf8("\U0001F441"));
        _pw_eye_btn->setToolTip(_t("backup.show_password"));
    }
}

void CloudBackupTab::_generate_password() {
    // Captures nothing but the page, so it can be copied into the callback below and run after
    // this function has returned.
    auto generate = [this] {
        std::string pw;
        try {
            pw = secure_random::choose(PASSWORD_ALPHABET, PASSWORD_LENGTH);
        } catch (const std::exception& e) {
            log()->error("Password generator failed: {}", e.what());
            // On failure the fields keep their old content, because nothing has been written to
            // them up to this point.
            return;
        }
        _bk_password->setText(qs(pw));
        // The empty confirmation no longer matches, so a save keeps the old password until the
        // user has typed the new one a second time.
        _bk_password2->clear();
        _bk_password->setEchoMode(QLineEdit::Normal);
        _log(_t("bk.pw_generated"));
        // Shows the new password for REHIDE_MS so that it can be noted down. The page is the
        // timer's context object, so the call is dropped if the page is destroyed first.
        QTimer::singleShot(REHIDE_MS, this, [this] { _bk_password->setEchoMode(QLineEdit::Password); });
    };
    const std::string stored = _stored_password();
    // A question is needed only if a password is stored and the history has entries that may
    // depend on it. If either is lacking, a new password is made at once.
    if (stored.empty() || _backup_history.empty()) {
        generate();
        return;
    }
    _ask(_t("bk.pw_change_title"), _t("bk.pw_change_msg", {{"count", static_cast<long long>(_backup_history.size())}}),
         false, [this, generate](bool yes) {
             if (!yes) {
                 _log(_t("bk.pw_change_cancelled"));
                 return;
             }
             generate();
             // Remembers the password the user has just agreed to, so that _on_password_changed
             // does not ask about it again when the field loses focus.
             _confirmed_change = trimmed(_bk_password);
         });
}

void CloudBackupTab::_on_password_changed() {
    const std::string typed = trimmed(_bk_password);
    if (typed.empty()) return;
    // The save can be scheduled before the question is answered: until the confirmation matches,
    // _save_config writes the stored password back.
    _schedule_save();
    const std::string stored = _stored_password();
    // Asks only if a different password is stored, backups exist and this one has not been
    // accepted yet. With "old" stored, "new" typed and three entries the question appears; after a
    // No, "new" is remembered, and leaving the field again stays quiet.
    if (stored.empty() || stored == typed || _backup_history.empty() || typed == _confirmed_change) return;
    _ask(_t("bk.pw_changed_title"),
         _t("bk.pw_changed_msg", {{"count", static_cast<long long>(_backup_history.size())}}), true,
         [this, stored, typed](bool yes) {
             // Yes means going back to the stored password and is the default, so a hasty Enter
             // keeps the one the earlier backups were made under. Both fields are filled, so that
             // they match again.
             if (yes) {
                 _bk_password->setText(qs(stored));
                 _bk_password2->setText(qs(stored));
                 _log(_t("bk.pw_restored"));
             } else {
                 // Only this exact text is accepted; typing yet another password brings the
                 // question back.
                 _confirmed_change = typed;
                 _log(_t("bk.pw_warn_remember"));
             }
         });
}

void CloudBackupTab::_on_confirmation_changed() {
    const std::string pw = trimmed(_bk_password);
    const std::string pw2 = trimmed(_bk_password2);
    // An empty confirmation is not reported, as the user may simply not have reached that field
    // yet. The save below runs in either case, since the other options may have changed, and it
    // does its own comparison of the passwords.
    if (_bk_save_pw->isChecked() && !pw2.empty() && pw != pw2) {
        _log(_t("bk.pw_not_saved"));  // the stored password stays as it was
    }
    _schedule_save();
}

}  // namespace corvan
