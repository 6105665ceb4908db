/*
 * Builds the settings page, ties its widgets to settings keys and writes the store when a widget
 * changes. The constructor has to create the widgets, add the binding rows and load the values in
 * that order, and connects the automatic save last. A change travels through SettingsForm's
 * save_requested to _save_all, which collects all rows into one update and then emits saved().
 * While _loading is set, _save_all does nothing, so code can set widgets without writing. Include
 * files, the newsgroup list and the expert snapshot are also written to the store directly, beside
 * that path.
 */
#include "gui/tabs/settings/settings_tab.h"

#include <algorithm>
#include <exception>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QVBoxLayout>

#include "constants/constants.h"
#include "core/settings/admin_lock.h"
#include "core/settings/config_manager.h"
#include "core/system/logging.h"
#include "core/system/queued_handover.h"
#include "gui/tabs/settings/chip_list.h"
#include "gui/widgets/counted_unit.h"
#include "gui/widgets/line_icons.h"
#include "gui/widgets/reflow_grid.h"
#include "gui/tabs/settings/settings_form.h"
#include "gui/widgets/info_tooltip.h"
#include "gui/widgets/placeholder_fit.h"
#include "gui/palette.h"
#include "i18n/translator.h"
#include "utils/nzb_handler.h"
#include "utils/system_utils.h"
#include "wrappers/parpar_wrapper.h"
#include "wrappers/seven_zip.h"
#include "i18n/shown_numbers.h"

namespace corvan {

namespace {

using namespace settings;

constexpr const char* LOGGER = "src.gui.tabs.settings_tab";
constexpr const char* STANDARD_NEWSGROUP = "alt.binaries.boneless";

const char* const SPIN_ENABLED =
    "QSpinBox { background: #1a1a2e; color: #e0e0f0; border: 1px solid #2a2a44; border-radius: 4px; padding: 2px 4px; }";
const char* const SPIN_DISABLED =
    "QSpinBox { background: #0d0d1a; color: #333355; border: 1px solid #1a1a2e; border-radius: 4px; padding: 2px 4px; }";
const char* const COMBO_ENABLED =
    "QComboBox { background: #1a1a2e; color: #e0e0f0; border: 1px solid #2a2a44; border-radius: 4px; padding: 2px 4px; }";
const char* const COMBO_DISABLED =
    "QComboBox { background: #0d0d1a; color: #333355; border: 1px solid #1a1a2e; border-radius: 4px; padding: 2px 4px; }";

// Niceness of the priority items low, normal, high, maximum.
constexpr int NICENESS[] = {10, 0, -5, -10};

// Forwards the arguments to the widget's constructor and sets the object name, by which style
// sheets and findChild select. Unless a parent is among the arguments the widget has none yet; it
// gets one when its layout is installed on a widget.
template <class W, class... A>
W* named(const char* name, A&&... args) {
    auto* w = new W(std::forward<A>(args)...);
    w->setObjectName(name);
    return w;
}

// The row is returned without a parent, and the caller has to add it to a form or column layout,
// which takes it over. The field and the tooltip icon then become children of the widget that owns
// that layout.
QHBoxLayout* info_row(QWidget* field, const QString& tip) {
    auto* row = new QHBoxLayout;
    row->addWidget(field);
    row->addWidget(new InfoTooltip(tip));
    return row;
}

// The sheets contain no rule for the disabled state, so the look does not follow setEnabled by
// itself. State and sheet are therefore switched together here.
void set_enabled_styled(QWidget* w, bool on, const char* enabled, const char* disabled) {
    w->setEnabled(on);
    w->setStyleSheet(on ? enabled : disabled);
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

// A size of a list ("128 KB", as the settings store it) as the interface writes sizes
// ("128 КБ" in Russian); a text that is not a size stays as it is.
QString shown_size(const QString& stored) {
    // "128 KB" splits into "128" and "KB" and is written through shown_numbers(). "Auto" has only
    // one part, so the number is never parsed and the text comes back unchanged; a unit other than
    // KB or MB also falls through to the last return.
    const QStringList parts = stored.split(' ');
    bool whole = false;
    const double n = parts.size() == 2 ? parts[0].toDouble(&whole) : 0;
    if (!whole) return stored;
    if (parts[1] == QLatin1String("KB")) return qs(shown_numbers().amount(n, 0, ByteUnit::KB));
    if (parts[1] == QLatin1String("MB")) return qs(shown_numbers().amount(n, 0, ByteUnit::MB));
    return stored;
}

// Fills a list of sizes: each entry shows its size as the interface writes it and keeps
// the stored text as its value.
void add_sizes(QComboBox* box, const QStringList& stored) {
    // The stored text goes in as item data, so matching and saving go on reading "128 KB" through
    // item_value even where the list shows a translated unit.
    for (const QString& size : stored) box->addItem(shown_size(size), size);
}

// The combo item matching `value` under `same` (the wrapper's reading of both), or -1.
// What a list entry stands for: the value it keeps when its shown text is translated
// ("Auto" for the block size's first entry), else its text.
QString item_value(const QComboBox* box, int i) {
    const QVariant value = box->itemData(i);
    return value.isValid() ? value.toString() : box->itemText(i);
}

// Hands the stored value of each entry, not its shown text, to `same` and returns the first index
// it accepts. The result is -1 when nothing matches, which callers pass on to select_if_found.
template <class F>
int find_item(const QComboBox* box, F same) {
    for (int i = 0; i < box->count(); ++i) {
        if (same(item_value(box, i).toStdString())) return i;
    }
    return -1;
}

// A stored value that matches no entry leaves the current choice standing. setCurrentIndex(-1)
// would blank the box instead, and the next save would store the empty text of a box without a
// choice.
void select_if_found(QComboBox* box, int index) {
    if (index >= 0) box->setCurrentIndex(index);
}

// Letter case is ignored, so a stored "lzma2" selects the entry "LZMA2". The next save then writes
// the entry's own spelling.
int method_index(const QComboBox* box, const std::string& value) {
    return find_item(box, [&](const std::string& item) { return QString::fromStdString(item).compare(qs(value), Qt::CaseInsensitive) == 0; });
}
// "32 MB", "32mb", "32 mb" and "32m" are one size: compared as 7-Zip will read them.
int dictionary_index(const QComboBox* box, const std::string& value) {
    const std::string want = SevenZip::normalise_dictionary_size(value);
    // An empty reading counts as no match at once, so it cannot equal an entry that would also be
    // read as empty.
    if (want.empty()) return -1;
    return find_item(box, [&](const std::string& item) { return SevenZip::normalise_dictionary_size(item) == want; });
}
// A block size compared by the tool arguments it becomes; none is "Auto".
int block_size_index(const QComboBox* box, const std::optional<std::string>& value) {
    // Index 0 is the "Auto" entry, which _build_par adds before the sizes. Both a missing value
    // and an empty text select it.
    if (!value || value->empty()) return 0;
    const auto want = ParPar::block_size_args(*value);
    return find_item(box, [&](const std::string& item) { return ParPar::block_size_args(item) == want; });
}
// Older words ("balanced") select the distribution the tool gets for them.
int distribution_index(const QComboBox* box, const std::string& value) {
    // Only the stored value goes through slice_dist; the entries are compared as they are.
    // PAR_DISTRIBUTIONS therefore has to spell its words exactly as slice_dist returns them, or
    // the entry is not found.
    const std::string want = ParPar::slice_dist(value);
    return find_item(box, [&](const std::string& item) { return item == want; });
}

// Turns a list value into the form kept in the store: "32 MB" becomes "32mb" and "1024 MB" becomes
// "1024mb". dictionary_index finds the entry again because it compares normalised sizes, not
// texts.
std::string dictionary_stored(const QString& item) { return item.toLower().remove(' ').toStdString(); }

}  // namespace

// The first entry is also the standard method: _apply_standard_values selects index 0, and
// _restore_snapshot falls back to the name "LZMA2". A new order here has to be followed there.
const QStringList& SettingsTab::COMPRESSION_METHODS() {
    static const QStringList v{"LZMA2", "LZMA", "PPMd", "BZip2"};
    return v;
}
// Position 6, counted from 0, is "32 MB". _build_archive and _apply_standard_values select it by
// that number, so an entry inserted before it would silently change the standard size.
const QStringList& SettingsTab::DICTIONARY_SIZES() {
    static const QStringList v{"64 KB",  "256 KB", "1 MB",   "4 MB",   "8 MB",    "16 MB",  "32 MB",
                               "64 MB",  "128 MB", "256 MB", "512 MB", "1024 MB", "1536 MB"};
    return v;
}
// "Auto" has to stay first: _build_par adds it by hand with a translated text and takes the sizes
// from mid(1), which skips exactly this entry.
const QStringList& SettingsTab::PAR_BLOCK_SIZES() {
    static const QStringList v{"Auto", "128 KB", "256 KB", "512 KB", "1 MB", "2 MB", "4 MB"};
    return v;
}
// These words are shown, compared and stored as they stand, without translation. Index 0, "pow2",
// is what _apply_standard_values selects and what _restore_snapshot assumes when the snapshot
// names none.
const QStringList& SettingsTab::PAR_DISTRIBUTIONS() {
    static const QStringList v{"pow2", "uniform", "equal"};
    return v;
}

// Returns the translation key of the first problem, or an empty string for a usable name. The
// first offending character decides: "a,b c" yields the comma key although a blank follows. Adding
// a group, loading the document and restoring a snapshot all use this one check.
QString SettingsTab::newsgroup_problem(const QString& name) {
    if (name.isEmpty()) return QStringLiteral("fx.ng_empty");
    for (const QChar c : name) {
        if (c == ',') return QStringLiteral("fx.ng_comma");
        // Tested before the control characters because a tab is both: it is reported as a blank.
        if (c.isSpace()) return QStringLiteral("fx.ng_blank");
        // The format category covers invisible characters such as the zero-width space, which
        // isSpace does not report. Without this test two names could look alike on their chips and
        // still differ.
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            return QStringLiteral("fx.ng_control");
    }
    return {};
}

SettingsTab::SettingsTab(const TabContext& ctx, QWidget* parent)
    : QWidget(parent), _ctx(ctx), _config(ctx.config), _form(new SettingsForm(this)) {
    // Held from the building of the widgets to the end of the first load. Setting the widgets
    // fires their signals, and with the flag down the expert switch would take a snapshot and save
    // a page that is only half filled.
    _loading = true;
    _setup_ui();
    _bind();
    _load_values();
    _loading = false;
    // Connected after the load on purpose. Had the spin boxes been watched earlier, the loaded
    // values would have started the delay timer, and its save would have run once _loading was
    // false again.
    _connect_auto_save();
    if (_config) {
        // Any save (this page's, a backup's or the forum's stamps) that the file could not
        // take, and the background write that caught up, show here. The report runs on the
        // thread that wrote; the page's destructor takes it back before it goes.
        _config->set_save_report([this](bool ok, const std::string& error) {
            // The text is copied into the inner function because `error` is a reference that need
            // not outlive the report call. Only the posted function touches the label, since
            // widgets belong to the interface thread.
            handover::post_to(this, [this, ok, error] { _show_save_state(ok, QString::fromStdString(error)); });
        });
        // The report tells of later saves only, so a write that failed before this page existed is
        // asked for once and shown straight away.
        if (const auto reason = _config->unsaved_reason()) _show_save_state(false, QString::fromStdString(*reason));
    }
}

SettingsTab::~SettingsTab() {
    // The report holds a plain `this`, so it has to be withdrawn before the object goes.
    if (_config) _config->set_save_report(nullptr);
    // _form is a child object and is deleted by the base class only after this body has ended.
    // Without the disconnect, a signal it emits in between, for example when a field loses the
    // focus, would still call _save_all on a page that is partly destroyed. A delayed save still
    // waiting is not run here; save_all is the call that runs it.
    disconnect(_form, nullptr, this, nullptr);
}

void SettingsTab::_show_save_state(bool saved, const QString& reason) {
    // _save_all calls this only with a failure; the success text comes by way of the save report.
    // Once shown, the label stays visible and just changes its text and colour.
    if (!_save_status) return;
    if (saved) {
        _save_status->setText(_t("set.save_caught_up"));
        _save_status->setStyleSheet("color: #00e676;");
    } else {
        _save_status->setText(_ctx.t("set.save_failed", {{"reason", reason.toStdString()}}));
        _save_status->setStyleSheet("color: #ff5252;");
    }
    _save_status->setVisible(true);
}

QString SettingsTab::_t(const char* key) const { return _ctx.t(key); }

// ---- layout -----------------------------------------------------------------------------

void SettingsTab::_setup_ui() {
    // The builders create the widgets that _bind, _load_values and _connect_auto_save use
    // afterwards, so each of them has to run here, also for the boxes that stay hidden while
    // expert mode is off.
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet("QScrollArea { background: transparent; } QWidget#settingsScrollContent { background: transparent; }");
    scroll->viewport()->setAutoFillBackground(false);
    auto* container = new QWidget;
    container->setObjectName("settingsScrollContent");
    auto* layout = new QVBoxLayout(container);
    layout->setSpacing(16);
    // Narrow side margins: the three columns of boxes fit a 1366 px wide screen; where their
    // texts run longer (other languages) the boxes wrap into fewer columns instead of the
    // page scrolling sideways.
    layout->setContentsMargins(12, 20, 12, 20);

    auto* top_bar = new QHBoxLayout;
    _expert_cb = named<QCheckBox>("_expert_cb", _t("settings.enable_expert"));
    _expert_cb->setStyleSheet("font-size: 13px; font-weight: bold; color: #00d4ff;");
    top_bar->addWidget(_expert_cb);
    _save_status = named<QLabel>("_save_status", QString());
    _save_status->setWordWrap(true);
    // Hidden until there is something to tell; _show_save_state makes it visible.
    _save_status->setVisible(false);
    top_bar->addWidget(_save_status, 1);
    top_bar->addStretch();
    _reset_btn = named<QPushButton>("dangerButton", _t("set.btn_reset"));
    connect(_reset_btn, &QPushButton::clicked, this, &SettingsTab::_factory_reset);
    top_bar->addWidget(_reset_btn);
    layout->addLayout(top_bar);

    auto* std_grid = new ReflowGrid(3, 12);
    std_grid->setObjectName("settingsBoxes");
    std_grid->add(_build_general());
    std_grid->add(_build_processing());
    std_grid->add(_build_disk());
    std_grid->add(_build_cleanup());
    std_grid->add(_build_resources());
    layout->addWidget(std_grid);

    _expert_widget = new QWidget;
    _expert_widget->setStyleSheet(
        "QWidget#expertContainer {  background-color: rgba(30, 20, 50, 0.6);  border: 1px solid #2a1a44;  "
        "border-radius: 10px;  padding: 8px;}");
    // The style sheet above selects by this name, so the tint and the border apply to the
    // container alone and not to each widget inside it.
    _expert_widget->setObjectName("expertContainer");
    auto* expert_layout = new QVBoxLayout(_expert_widget);
    expert_layout->setContentsMargins(12, 12, 12, 12);
    auto* expert_grid = new ReflowGrid(3, 12);
    expert_grid->setObjectName("expertBoxes");
    expert_grid->add(_build_archive());
    expert_grid->add(_build_par());
    expert_grid->add(_build_posting());
    expert_layout->addWidget(expert_grid);
    layout->addWidget(_expert_widget);

    connect(_expert_cb, &QCheckBox::stateChanged, this, &SettingsTab::_toggle_expert_mode);
    // A check box emits stateChanged only when its state changes, so the starting state is applied
    // by hand. _loading is still set at this point, so the call only shows or hides the container
    // and neither takes a snapshot nor saves.
    _toggle_expert_mode(static_cast<int>(_expert_cb->checkState()));
    layout->addStretch();
    // Done after the layout is complete: QScrollArea requires the widget's layout to exist before
    // setWidget, otherwise the contents do not show. The scroll area owns the container from here
    // on.
    scroll->setWidget(container);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);
}

QGroupBox* SettingsTab::_build_general() {
    auto* group = new QGroupBox(_t("settings.general"));
    auto* form = new QFormLayout(group);

    auto* lang_row = new QHBoxLayout;
    _lang_combo = named<QComboBox>("_lang_combo");
    // The language code is the item's data. The binding finds and stores the language by that
    // code, so the displayed name can be written in its own language.
    for (const auto& [code, name] : SUPPORTED_LANGUAGES) _lang_combo->addItem(QString::fromUtf8(name), QString(code));
    lang_row->addWidget(_lang_combo);
    _reload_btn = named<QPushButton>("_reload_btn", _t("settings.reload_app"));
    connect(_reload_btn, &QPushButton::clicked, this, &SettingsTab::_reload_app);
    lang_row->addWidget(_reload_btn);
    form->addRow(_t("settings.lbl_language"), lang_row);

    _autostart_cb = named<QCheckBox>("_autostart_cb", _t("settings.autostart"));
    _tray_cb = named<QCheckBox>("_tray_cb", _t("settings.minimize_tray"));
    _start_min_cb = named<QCheckBox>("_start_min_cb", _t("settings.start_minimized"));
    form->addRow(_autostart_cb);
    form->addRow(_tray_cb);
    form->addRow(_start_min_cb);

    // Adds one folder field with its browse button and returns the line edit for the member that
    // keeps it. The placeholder only shows while the field is empty; it is never stored, and an
    // empty field is stored as an empty text.
    auto folder_row = [&](const char* name, const char* label, const char* placeholder) {
        auto* edit = named<QLineEdit>(name);
        edit->setPlaceholderText(placeholder);
        keep_placeholder_whole(edit);  // the default folder is read whole
        auto* row = new QHBoxLayout;
        row->addWidget(edit);
        auto* browse = make_folder_button(_t("set.dlg_folder"));
        // Captures the edit by value, since the click comes long after this function and its local
        // variables are gone.
        connect(browse, &QPushButton::clicked, this, [this, edit] { _browse_dir(edit); });
        row->addWidget(browse);
        form->addRow(_t(label), row);
        return edit;
    };
    _nzb_dir_input = folder_row("_nzb_dir_input", "set.nzb_output", "~/.corvan-uploader/nzb/");
    _mapping_dir_input = folder_row("_mapping_dir_input", "set.mapping_output", "~/.corvan-uploader/mappings/");
    _tmp_dir_input = folder_row("_tmp_dir_input", "set.temp_dir", "~/.corvan-uploader/tmp/");
    return group;
}

QGroupBox* SettingsTab::_build_processing() {
    auto* group = new QGroupBox(_t("settings.processing"));
    auto* form = new QFormLayout(group);
    _mode_combo = named<QComboBox>("_mode_combo");
    _mode_combo->addItems({_t("set.mode_sequential"), _t("set.mode_pipelined")});
    // Connected after addItems: adding the first entry moves the index to 0 and emits the signal,
    // and the handler touches the order box, the spin box and the note, which are created further
    // down.
    connect(_mode_combo, &QComboBox::currentIndexChanged, this, &SettingsTab::_on_pipeline_mode_changed);
    form->addRow(_t("settings.processing_mode_label"), info_row(_mode_combo, _t("set.tip_mode")));

    _upload_order_combo = named<QComboBox>("_upload_order_combo");
    _upload_order_combo->addItems({_t("set.order_fifo"), _t("set.order_first_ready")});
    // Matches the first entry, sequential mode, where the order does not apply.
    // _on_pipeline_mode_changed enables the box at index 1.
    _upload_order_combo->setEnabled(false);
    form->addRow(_t("set.upload_order"), info_row(_upload_order_combo, _t("set.tip_order")));

    _concurrency_spin = named<QSpinBox>("_concurrency_spin");
    _concurrency_spin->setRange(1, 20);
    form->addRow(_t("settings.concurrent_label"), info_row(_concurrency_spin, _t("set.tip_concurrent")));
    _concurrency_note = named<QLabel>("_concurrency_note", _t("set.concurrent_pipelined"));
    _concurrency_note->setWordWrap(true);
    _concurrency_note->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(palette::TEXT_DIM));
    _concurrency_note->setVisible(false);
    form->addRow(QString(), _concurrency_note);

    _force_reupload_cb = named<QCheckBox>("_force_reupload_cb", _t("settings.force_reupload"));
    form->addRow(info_row(_force_reupload_cb, _t("set.tip_reupload")));

    auto* include_col = new QVBoxLayout;
    auto* include_btn_row = new QHBoxLayout;
    _include_file_btn = named<QPushButton>("_include_file_btn", _t("set.btn_add_include"));
    _include_file_btn->setFixedHeight(28);
    connect(_include_file_btn, &QPushButton::clicked, this, &SettingsTab::_add_include_file);
    include_btn_row->addWidget(_include_file_btn);
    include_btn_row->addWidget(new InfoTooltip(_t("set.tip_include")));
    include_btn_row->addStretch();
    include_col->addLayout(include_btn_row);
    _include_tags = named<ChipList>("_include_tag_container");
    connect(_include_tags, &ChipList::remove_clicked, this, &SettingsTab::remove_include_file);
    include_col->addWidget(_include_tags);
    form->addRow(_t("set.include_files"), include_col);
    return group;
}

QGroupBox* SettingsTab::_build_disk() {
    auto* group = new QGroupBox(_t("settings.disk_guard_group"));
    auto* form = new QFormLayout(group);
    _disk_guard_cb = named<QCheckBox>("_disk_guard_cb", _t("settings.enable_disk_guard"));
    form->addRow(_disk_guard_cb);
    _min_free_spin = named<QDoubleSpinBox>("_min_free_spin");
    _min_free_spin->setRange(1, 500);
    _min_free_spin->setSuffix(QString::fromStdString(" " + shown_numbers().unit(ByteUnit::GB)));
    form->addRow(_t("settings.min_free_space"), info_row(_min_free_spin, _t("set.tip_disk_free")));
    _emergency_spin = named<QSpinBox>("_emergency_spin");
    _emergency_spin->setRange(50, 99);
    show_percent_unit(_emergency_spin);
    form->addRow(_t("settings.emergency_threshold"), info_row(_emergency_spin, _t("set.tip_emergency")));
    _ram_mode_cb = named<QCheckBox>("_ram_mode_cb", _t("settings.ram_mode"));
    form->addRow(_ram_mode_cb);
    _ram_only_cb = named<QCheckBox>("_ram_only_cb", _t("set.ram_only"));
    _ram_only_cb->setToolTip(_t("set.tip_ram_only"));
    // Starts disabled to match the unchecked box above, because toggled is emitted only on a
    // change. Turning RAM mode off later only greys this box out; its check mark stays and is
    // still saved.
    _ram_only_cb->setEnabled(false);
    connect(_ram_mode_cb, &QCheckBox::toggled, _ram_only_cb, &QCheckBox::setEnabled);
    form->addRow(_ram_only_cb);
    _io_protection_cb = named<QCheckBox>("_io_protection_cb", _t("set.io_protection"));
    // The value shown when the page has no store; otherwise _load_values replaces it. The same
    // holds for the start values the other builders set.
    _io_protection_cb->setChecked(true);
    form->addRow(_io_protection_cb);
    return group;
}

QGroupBox* SettingsTab::_build_cleanup() {
    auto* group = new QGroupBox(_t("settings.cleanup"));
    auto* form = new QFormLayout(group);
    _cleanup_archives_cb = named<QCheckBox>("_cleanup_archives_cb", _t("settings.delete_archives"));
    _cleanup_originals_cb = named<QCheckBox>("_cleanup_originals_cb", _t("settings.delete_originals"));
    _auto_remove_ul_cb = named<QCheckBox>("_auto_remove_ul_cb", _t("set.auto_remove"));
    form->addRow(_cleanup_archives_cb);
    form->addRow(_cleanup_originals_cb);
    form->addRow(_auto_remove_ul_cb);
    _cleanup_days_spin = named<QSpinBox>("_cleanup_days_spin");
    // The range also applies to what is loaded: a stored 0 is shown as 1, and the next save of the
    // page writes 1.
    _cleanup_days_spin->setRange(1, 365);
    show_counted_unit(_cleanup_days_spin, _ctx.tr, "set.cleanup_days");
    form->addRow(_t("settings.log_ttl"), _cleanup_days_spin);
    return group;
}

QGroupBox* SettingsTab::_build_resources() {
    auto* group = new QGroupBox(_t("settings.resources"));
    auto* form = new QFormLayout(group);
    _niceness_combo = named<QComboBox>("_niceness_combo");
    // The order has to follow NICENESS, which is indexed by the position chosen here: entry 1 is
    // normal and stands for niceness 0.
    _niceness_combo->addItems(
        {_t("set.priority_low"), _t("set.priority_normal"), _t("set.priority_high"), _t("set.priority_max")});
    _niceness_combo->setCurrentIndex(1);
    form->addRow(_t("set.lbl_priority"), info_row(_niceness_combo, _t("set.tip_priority")));
    return group;
}

QGroupBox* SettingsTab::_build_archive() {
    _zip_group = new QGroupBox(_t("ex.zip_title"));
    auto* form = new QFormLayout(_zip_group);
    _pw_mode_combo = named<QComboBox>("_pw_mode_combo");
    _pw_mode_combo->addItems({_t("ex.pw_auto"), _t("ex.pw_manual")});
    // Connected after the entries are added, since the handler shows and hides the password
    // widgets that are only created below.
    connect(_pw_mode_combo, &QComboBox::currentIndexChanged, this, &SettingsTab::_on_pw_mode_changed);
    form->addRow(_t("ex.pw_mode"), info_row(_pw_mode_combo, _t("ex.tip_pw_mode")));

    _pw_auto_widget = named<QWidget>("_pw_auto_widget");
    auto* pw_auto_layout = new QVBoxLayout(_pw_auto_widget);
    pw_auto_layout->setContentsMargins(0, 0, 0, 0);
    pw_auto_layout->setSpacing(6);
    auto* pw_len_row = new QHBoxLayout;
    pw_len_row->addWidget(new QLabel(_t("ex.pw_length")));
    _pw_length_spin = named<QSpinBox>("_pw_length_spin");
    _pw_length_spin->setRange(4, 16);
    _pw_length_spin->setValue(16);
    pw_len_row->addWidget(_pw_length_spin);
    pw_len_row->addStretch();
    pw_auto_layout->addLayout(pw_len_row);
    auto* pw_chars_row = new QHBoxLayout;
    _pw_letters_cb = named<QCheckBox>("_pw_letters_cb", _t("ex.pw_letters"));
    _pw_letters_cb->setChecked(true);
    _pw_digits_cb = named<QCheckBox>("_pw_digits_cb", _t("ex.pw_digits"));
    _pw_digits_cb->setChecked(true);
    _pw_special_cb = named<QCheckBox>("_pw_special_cb", _t("ex.pw_special"));
    pw_chars_row->addWidget(_pw_letters_cb);
    pw_chars_row->addWidget(_pw_digits_cb);
    pw_chars_row->addWidget(_pw_special_cb);
    pw_chars_row->addStretch();
    pw_auto_layout->addLayout(pw_chars_row);
    form->addRow(QString(), _pw_auto_widget);

    _manual_pw_input = named<QLineEdit>("_manual_pw_input");
    _manual_pw_input->setPlaceholderText(_t("ex.pw_placeholder"));
    add_reveal_toggle(_manual_pw_input, _t("fx.reveal_password"));
    form->addRow(_t("ex.pw_label"), _manual_pw_input);
    // The form created this label from the row's text. It is kept so that _on_pw_mode_changed can
    // hide it together with the field; hiding the field alone would leave a label with nothing
    // beside it.
    _manual_pw_label = form->labelForField(_manual_pw_input);
    // Why a typed password is not saved: it goes into every NZB file name, so what a
    // file name cannot hold is refused here rather than at the upload.
    _manual_pw_problem = named<QLabel>("_manual_pw_problem");
    _manual_pw_problem->setWordWrap(true);
    _manual_pw_problem->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(palette::RED));
    _manual_pw_problem->hide();
    form->addRow(QString(), _manual_pw_problem);
    // Checks at each change of the text, including the setText of a load, so the reason appears
    // while typing. The store is not touched until the field is finished.
    connect(_manual_pw_input, &QLineEdit::textChanged, this, [this] { _show_manual_pw_problem(); });

    _comp_method = named<QComboBox>("_comp_method");
    _comp_method->addItems(COMPRESSION_METHODS());
    form->addRow(_t("ex.compression"), info_row(_comp_method, _t("ex.tip_compression")));
    _comp_level = named<QSpinBox>("_comp_level");
    _comp_level->setRange(0, 9);
    form->addRow(_t("ex.level"), info_row(_comp_level, _t("ex.tip_level")));
    _dict_size = named<QComboBox>("_dict_size");
    add_sizes(_dict_size, DICTIONARY_SIZES());
    // Entry 6 of DICTIONARY_SIZES, "32 MB".
    _dict_size->setCurrentIndex(6);
    form->addRow(_t("ex.dictionary"), info_row(_dict_size, _t("ex.tip_dictionary")));
    _word_size = named<QSpinBox>("_word_size");
    _word_size->setRange(8, 273);
    _word_size->setValue(32);
    form->addRow(_t("ex.word_size"), info_row(_word_size, _t("ex.tip_word_size")));
    _solid_cb = named<QCheckBox>("_solid_cb", _t("ex.solid_archive"));
    _solid_cb->setChecked(true);
    form->addRow(_solid_cb);

    _part_size_mode = named<QComboBox>("_part_size_mode");
    // The positions 0 automatic, 1 custom size and 2 divider are used as numbers in
    // _on_part_mode_changed, in the binding and in the expert snapshot, so the order must stay.
    _part_size_mode->addItems({_t("ex.part_auto"), _t("ex.part_custom"), _t("ex.part_divider")});
    connect(_part_size_mode, &QComboBox::currentIndexChanged, this, &SettingsTab::_on_part_mode_changed);
    form->addRow(_t("ex.part_size"), info_row(_part_size_mode, _t("ex.tip_part")));
    _custom_part_size = named<QSpinBox>("_custom_part_size");
    _custom_part_size->setRange(10, 4096);
    // Set after the range: a new spin box ends at 99 and would cut 100 down to 99.
    _custom_part_size->setValue(100);
    _custom_part_size->setSuffix(QString::fromStdString(" " + shown_numbers().unit(ByteUnit::MB)));
    _custom_part_size->setEnabled(false);
    form->addRow(_t("ex.custom_size"), info_row(_custom_part_size, _t("ex.tip_custom_size")));
    _part_count_divider = named<QSpinBox>("_part_count_divider");
    _part_count_divider->setRange(2, 999);
    _part_count_divider->setValue(40);
    show_counted_unit(_part_count_divider, _ctx.tr, "ex.divider_parts");
    _part_count_divider->setEnabled(false);
    form->addRow(_t("ex.divider"), info_row(_part_count_divider, _t("ex.tip_divider")));
    // Headers are always encrypted (the packer always asks for it): shown, not a setting.
    _encrypt_headers_cb = named<QCheckBox>("_encrypt_headers_cb", _t("ex.encrypt_headers"));
    _encrypt_headers_cb->setChecked(true);
    _encrypt_headers_cb->setEnabled(false);
    form->addRow(_encrypt_headers_cb);
    return _zip_group;
}

QGroupBox* SettingsTab::_build_par() {
    _par_group = new QGroupBox(_t("ex.par_title"));
    auto* form = new QFormLayout(_par_group);
    _par_redundancy = named<QSpinBox>("_par_redundancy");
    _par_redundancy->setRange(1, 100);
    _par_redundancy->setValue(10);
    show_percent_unit(_par_redundancy);
    form->addRow(_t("ex.redundancy"), info_row(_par_redundancy, _t("ex.tip_redundancy")));
    _par_block_size = named<QComboBox>("_par_block_size");
    // The shown text is translated, so "Auto" is kept as item data; the store step and the
    // snapshot recognise the entry by that word.
    _par_block_size->addItem(_t("ex.auto"), QStringLiteral("Auto"));
    add_sizes(_par_block_size, PAR_BLOCK_SIZES().mid(1));
    form->addRow(_t("ex.block_size"), info_row(_par_block_size, _t("ex.tip_block")));
    _par_distribution = named<QComboBox>("_par_distribution");
    _par_distribution->addItems(PAR_DISTRIBUTIONS());
    form->addRow(_t("ex.distribution"), info_row(_par_distribution, _t("ex.tip_distribution")));
    _par_threads = named<QSpinBox>("_par_threads");
    _par_threads->setRange(0, 32);
    // A spin box shows this text in place of its minimum, so the value 0 reads as automatic while
    // 0 is what gets stored.
    _par_threads->setSpecialValueText(_t("ex.auto"));
    form->addRow(_t("ex.threads"), info_row(_par_threads, _t("ex.tip_threads")));
    return _par_group;
}

QGroupBox* SettingsTab::_build_posting() {
    _nntp_group = new QGroupBox(_t("ex.nntp_title"));
    auto* form = new QFormLayout(_nntp_group);
    _article_size = named<QSpinBox>("_article_size");
    _article_size->setRange(100000, 800000);
    // The range has to come first, because under the default limit of 99 this value would be cut
    // to 99.
    _article_size->setValue(768000);
    _article_size->setSuffix(" " + qs(shown_numbers().unit(ByteUnit::B)));
    form->addRow(_t("ex.article_size"), info_row(_article_size, _t("ex.tip_article")));

    auto* ng_col = new QVBoxLayout;
    _newsgroups_input = named<QLineEdit>("_newsgroups_input");
    _newsgroups_input->setPlaceholderText(_t("ex.ng_placeholder"));
    connect(_newsgroups_input, &QLineEdit::returnPressed, this, [this] {
        // The field is cleared only when the group was taken. After a refusal the text stays, so
        // it can be corrected next to the message.
        if (add_newsgroup(_newsgroups_input->text().trimmed())) _newsgroups_input->clear();
    });
    ng_col->addLayout(info_row(_newsgroups_input, _t("ex.tip_newsgroups")));
    _ng_problem_label = named<QLabel>("_ng_problem_label");
    _ng_problem_label->setStyleSheet("color: #ff6b6b; font-size: 11px;");
    _ng_problem_label->setTextFormat(Qt::PlainText);
    _ng_problem_label->hide();
    ng_col->addWidget(_ng_problem_label);
    _ng_tags = named<ChipList>("_ng_tag_container");
    connect(_ng_tags, &ChipList::remove_clicked, this, &SettingsTab::remove_newsgroup);
    ng_col->addWidget(_ng_tags);
    form->addRow(_t("ex.newsgroups"), ng_col);

    _header_obf_cb = named<QCheckBox>("_header_obf_cb", _t("ex.header_obf"));
    _header_obf_cb->setChecked(true);
    form->addRow(_header_obf_cb);
    _nntp_check_conns = named<QSpinBox>("_nntp_check_conns");
    _nntp_check_conns->setRange(0, 10);
    form->addRow(_t("ex.check_conns"), info_row(_nntp_check_conns, _t("ex.tip_check")));

    auto* email_col = new QVBoxLayout;
    _email_auto_cb = named<QCheckBox>("_email_auto_cb", _t("ex.email_random"));
    _email_auto_cb->setChecked(true);
    email_col->addWidget(_email_auto_cb);
    _email_input = named<QLineEdit>("_email_input");
    _email_input->setPlaceholderText("poster@example.com");
    // Matches the checked box above: while the address is random, this field and the poster name
    // are disabled. _toggle_email_field switches both from then on.
    _email_input->setEnabled(false);
    email_col->addLayout(info_row(_email_input, _t("ex.tip_email")));
    form->addRow(_t("ex.email_from"), email_col);
    _poster_name_input = named<QLineEdit>("_poster_name_input");
    _poster_name_input->setPlaceholderText(_t("ex.poster_placeholder"));
    _poster_name_input->setEnabled(false);
    form->addRow(_t("ex.poster_name"), info_row(_poster_name_input, _t("ex.tip_poster")));
    connect(_email_auto_cb, &QCheckBox::stateChanged, this, &SettingsTab::_toggle_email_field);
    return _nntp_group;
}

// ---- binding ----------------------------------------------------------------------------

void SettingsTab::_bind() {
    // The rows load and store in the order in which they are added here. Rows that set dependent
    // fields come after the rows of the widgets they read, so a new row has to keep that order.
    SettingsForm& f = *_form;
    // The choice shows the language the window speaks: the one in force until the next
    // start, whatever the store holds meanwhile (a reset to the defaults), so a save keeps it.
    f.add([this](const Json& d) {
              // findData returns -1 for a language the list does not offer. The stored language is
              // tried next, and if that is not listed either the box keeps its choice.
              int shown = _ctx.tr ? _lang_combo->findData(qs(_ctx.tr->language())) : -1;
              if (shown < 0) shown = _lang_combo->findData(qs(get_in(d, LANGUAGE)));
              select_if_found(_lang_combo, shown);
          },
          [this](Json& u) { put(u, LANGUAGE, _lang_combo->currentData().toString().toStdString()); });
    f.check(_autostart_cb, AUTOSTART);
    f.check(_tray_cb, MINIMIZE_TO_TRAY);
    f.check(_start_min_cb, START_MINIMIZED);
    // Any stored word other than "sequential" is shown as pipelined, and the next save writes it
    // back as "pipelined". The upload order below works the same way around "fifo".
    f.add([this](const Json& d) { _mode_combo->setCurrentIndex(get_in(d, PROCESSING_MODE) == "sequential" ? 0 : 1); },
          [this](Json& u) {
              put(u, PROCESSING_MODE, std::string(_mode_combo->currentIndex() == 0 ? "sequential" : "pipelined"));
          });
    f.add([this](const Json& d) { _upload_order_combo->setCurrentIndex(get_in(d, UPLOAD_ORDER_MODE) == "fifo" ? 0 : 1); },
          [this](Json& u) {
              put(u, UPLOAD_ORDER_MODE, std::string(_upload_order_combo->currentIndex() == 0 ? "fifo" : "first_ready"));
          });
    f.spin(_concurrency_spin, CONCURRENCY);
    f.check(_force_reupload_cb, FORCE_REUPLOAD);
    // Loading this box can fire _toggle_expert_mode. Loads run with _loading set, so that call
    // only changes the visibility and leaves the snapshot alone.
    f.check(_expert_cb, EXPERT_MODE);
    f.check(_disk_guard_cb, DISK_GUARD_ENABLED);
    f.add([this](const Json& d) { _min_free_spin->setValue(get_in(d, DISK_GUARD_MIN_FREE_GB).value); },
          [this](Json& u) { put(u, DISK_GUARD_MIN_FREE_GB, SettingNumber{_min_free_spin->value(), false}); });
    f.spin(_emergency_spin, settings::DISK_EMERGENCY_PERCENT);
    f.check(_ram_mode_cb, RAM_MODE_ENABLED);
    f.check(_ram_only_cb, RAM_ONLY_MODE);
    f.check(_io_protection_cb, IO_PROTECTION_ENABLED);
    f.check(_cleanup_archives_cb, CLEANUP_ARCHIVES);
    f.check(_cleanup_originals_cb, CLEANUP_ORIGINALS);
    f.check(_auto_remove_ul_cb, AUTO_REMOVE_COMPLETED_UPLOADS);
    f.spin(_cleanup_days_spin, CLEANUP_LOGS_DAYS);
    f.add(
        [this](const Json& d) {
            const int v = get_in(d, PROCESS_NICENESS);
            const auto it = std::find(std::begin(NICENESS), std::end(NICENESS), v);
            // The position in the array is the position in the list: -5 is found at 2 and selects
            // high. A niceness without an entry, such as 5, is shown as normal, and the next save
            // then stores 0.
            _niceness_combo->setCurrentIndex(it == std::end(NICENESS) ? 1 : static_cast<int>(it - std::begin(NICENESS)));
        },
        [this](Json& u) { put(u, PROCESS_NICENESS, NICENESS[std::clamp(_niceness_combo->currentIndex(), 0, 3)]); });
    // The three folder fields differ only in widget and key, so one pair of functions serves them.
    // The key is held as a pointer to the namespace constant, which outlives the form.
    for (auto [edit, key] : {std::pair{_nzb_dir_input, &NZB_OUTPUT_DIR}, std::pair{_mapping_dir_input, &MAPPING_OUTPUT_DIR},
                             std::pair{_tmp_dir_input, &TEMP_DIR}}) {
        f.add([edit, key](const Json& d) { edit->setText(qs(get_in(d, *key))); },
              [this, edit, key](Json& u) { _store_folder(edit, *key, u); });
    }
    // Password
    f.add(
        [this](const Json& d) {
            const std::string mode = get_in(d, PASSWORD_MODE);
            _pw_mode_combo->setCurrentIndex(mode == "manual" ? 1 : 0);
        },
        [this](Json& u) {
            // A manual password that is refused is not stored, and neither is the switch to
            // it: the uploads keep the mode and password saved before (a stored "manual"
            // without its password would post with a random one).
            if (_pw_mode_combo->currentIndex() == 1 && _manual_pw_problem_text()) return;
            put(u, PASSWORD_MODE, std::string(_pw_mode_combo->currentIndex() == 1 ? "manual" : "auto"));
        });
    f.add([this](const Json& d) { _manual_pw_input->setText(qs(get_in(d, MANUAL_PASSWORD))); },
          [this](Json& u) {
              // A refused password is left out of the update map, so the key is not part of the
              // write and the stored password remains.
              if (!_manual_pw_problem_text()) put(u, MANUAL_PASSWORD, _manual_pw_input->text().toStdString());
          });
    f.spin(_pw_length_spin, PW_AUTO_LENGTH);
    f.check(_pw_letters_cb, PW_AUTO_LETTERS);
    f.check(_pw_digits_cb, PW_AUTO_DIGITS);
    f.check(_pw_special_cb, PW_AUTO_SPECIAL);
    // A row without a value of its own. When the stored mode equals the one already selected, the
    // combo box emits nothing, so the visibility of the password fields is settled here after mode
    // and password are loaded.
    f.add([this](const Json&) { _on_pw_mode_changed(_pw_mode_combo->currentIndex()); }, [](Json&) {});
    // Archive
    f.add([this](const Json& d) { select_if_found(_comp_method, method_index(_comp_method, get_in(d, COMPRESSION_METHOD))); },
          [this](Json& u) { put(u, COMPRESSION_METHOD, _comp_method->currentText().toStdString()); });
    f.spin(_comp_level, COMPRESSION_LEVEL);
    f.add([this](const Json& d) { select_if_found(_dict_size, dictionary_index(_dict_size, get_in(d, DICTIONARY_SIZE))); },
          [this](Json& u) { put(u, DICTIONARY_SIZE, dictionary_stored(item_value(_dict_size, _dict_size->currentIndex()))); });
    f.spin(_word_size, WORD_SIZE);
    f.check(_solid_cb, SOLID_ARCHIVE);
    f.add(
        [this](const Json& d) {
            const auto custom = get_in(d, CUSTOM_PART_SIZE_MB);
            const auto divider = get_in(d, PART_COUNT_DIVIDER);
            // The divider wins if a document holds both numbers: a divider of 40 with a custom
            // size of 100 selects entry 2. The custom size is then not loaded into its box.
            if (divider) {
                _part_count_divider->setValue(*divider);
                _part_size_mode->setCurrentIndex(2);
            } else if (custom) {
                _custom_part_size->setValue(*custom);
                _part_size_mode->setCurrentIndex(1);
            } else {
                _part_size_mode->setCurrentIndex(0);
            }
            // Called directly because an unchanged index emits no signal: a document with the
            // automatic part size and sequential mode leaves both boxes at 0, and the fields that
            // depend on them would keep the state of the builder.
            _on_part_mode_changed(_part_size_mode->currentIndex());
            _on_pipeline_mode_changed(_mode_combo->currentIndex());
        },
        [this](Json& u) {
            const int mode = _part_size_mode->currentIndex();
            // At most one of the two numbers is stored, the one whose mode is selected, and the
            // other is set to none. In the automatic mode both are none, and that is how the load
            // step recognises it.
            put(u, CUSTOM_PART_SIZE_MB, mode == 1 ? std::optional<int>(_custom_part_size->value()) : std::nullopt);
            put(u, PART_COUNT_DIVIDER, mode == 2 ? std::optional<int>(_part_count_divider->value()) : std::nullopt);
        });
    // PAR2
    f.spin(_par_redundancy, PAR_REDUNDANCY);
    f.add([this](const Json& d) { select_if_found(_par_block_size, block_size_index(_par_block_size, get_in(d, PAR_BLOCK_SIZE))); },
          [this](Json& u) {
              const QString text = item_value(_par_block_size, _par_block_size->currentIndex());
              // "Auto" is stored as no value at all. The comparison uses the item data, so it also
              // holds when the list shows a translated word.
              put(u, PAR_BLOCK_SIZE, text == "Auto" ? std::nullopt : std::optional<std::string>(text.toStdString()));
          });
    f.add([this](const Json& d) { select_if_found(_par_distribution, distribution_index(_par_distribution, get_in(d, PAR_DISTRIBUTION))); },
          [this](Json& u) { put(u, PAR_DISTRIBUTION, _par_distribution->currentText().toStdString()); });
    f.spin(_par_threads, PAR_THREADS);
    // Posting
    f.spin(_article_size, ARTICLE_SIZE);
    f.add(
        [this](const Json& d) {
            // Keeps the stored order but drops unusable names and repeats: "a.b", "a.b", "x y"
            // leaves just "a.b". The chips thus start from names that add_newsgroup would accept
            // as well.
            std::vector<std::string> groups;
            for (const auto& g : get_in(d, NEWSGROUPS_LIST)) {
                if (newsgroup_problem(qs(g)).isEmpty() && std::find(groups.begin(), groups.end(), g) == groups.end())
                    groups.push_back(g);
            }
            if (groups.empty()) {
                // Older documents keep the groups only in "newsgroups" (a list or comma text).
                for (const auto& raw : get_in(d, NEWSGROUPS)) {
                    // Trimmed here, unlike the newer list, because splitting a text such as "a.b,
                    // c.d" at its commas can leave a blank in front of a name, and the check would
                    // refuse that name.
                    const std::string g = QString::fromStdString(raw).trimmed().toStdString();
                    if (newsgroup_problem(qs(g)).isEmpty() && std::find(groups.begin(), groups.end(), g) == groups.end())
                        groups.push_back(g);
                }
                if (groups.empty()) groups.push_back(STANDARD_NEWSGROUP);
                // Writes the adopted list back during the load, so the next load finds it in
                // NEWSGROUPS_LIST and does not have to fall back again.
                if (_config) set(*_config, NEWSGROUPS_LIST, groups);
            }
            _rebuild_ng_tags(groups);
        },
        [this](Json& u) {
            // Both keys get the same list, so whatever reads the older key sees the same groups as
            // this page.
            const auto groups = _newsgroups();
            put(u, NEWSGROUPS, groups);
            put(u, NEWSGROUPS_LIST, groups);
        });
    f.check(_header_obf_cb, HEADER_OBFUSCATION);
    f.spin(_nntp_check_conns, NYUU_CHECK_CONNECTIONS);
    f.check(_email_auto_cb, NYUU_RANDOM_EMAIL);
    f.add(
        [this](const Json& d) {
            _email_input->setText(qs(get_in(d, NYUU_FROM_EMAIL)));
            _poster_name_input->setText(qs(get_in(d, NYUU_POSTER_NAME)));
            // Passes the numbers of Qt::Checked and Qt::Unchecked, since the function takes the
            // state of a check box. Called directly because loading an unchanged check mark emits
            // no signal.
            _toggle_email_field(_email_auto_cb->isChecked() ? 2 : 0);
        },
        [this](Json& u) {
            put(u, NYUU_FROM_EMAIL, _email_input->text().trimmed().toStdString());
            put(u, NYUU_POSTER_NAME, _poster_name_input->text().trimmed().toStdString());
        });
    // Load only: add_include_files and remove_include_file write this list themselves, so the
    // store step has nothing to add.
    f.add([this](const Json& d) { _rebuild_include_tags(get_in(d, INCLUDE_FILES)); }, [](Json&) {});
    // The single way from the form to the store. Immediate and delayed requests both arrive here.
    connect(_form, &SettingsForm::save_requested, this, &SettingsTab::_save_all);
}

void SettingsTab::_load_values() {
    // Without a store the widgets keep the values the builders gave them.
    if (!_config) return;
    _form->load(_config->get_all());
}

// A widget needs an entry here to be saved on change; its row in _bind alone only has it stored
// along with a save that something else started.
void SettingsTab::_connect_auto_save() {
    for (QComboBox* c : {_lang_combo, _mode_combo, _upload_order_combo, _pw_mode_combo, _comp_method, _dict_size,
                         _part_size_mode, _par_block_size, _par_distribution, _niceness_combo})
        _form->watch(c);
    // _expert_cb is missing on purpose: its own handler changes many widgets and saves once when
    // it is done. _encrypt_headers_cb is missing because it only displays a fixed fact and has no
    // row.
    for (QCheckBox* c : {_autostart_cb, _tray_cb, _start_min_cb, _force_reupload_cb, _disk_guard_cb, _ram_mode_cb,
                         _ram_only_cb, _io_protection_cb, _cleanup_archives_cb, _cleanup_originals_cb, _auto_remove_ul_cb,
                         _pw_letters_cb, _pw_digits_cb, _pw_special_cb, _solid_cb, _header_obf_cb, _email_auto_cb})
        _form->watch(c);
    for (QSpinBox* s : {_concurrency_spin, _emergency_spin, _cleanup_days_spin, _pw_length_spin, _comp_level, _word_size,
                        _custom_part_size, _part_count_divider, _par_redundancy, _par_threads, _article_size,
                        _nntp_check_conns})
        _form->watch(s);
    _form->watch(_min_free_spin);
    for (QLineEdit* e : {_nzb_dir_input, _tmp_dir_input, _mapping_dir_input, _manual_pw_input, _email_input, _poster_name_input})
        _form->watch(e);
}

// Runs inside collect, so the store still holds the folder from before this save, and the field is
// compared with that one. A refused folder adds nothing to the update map, and the other settings
// of the same save go through.
void SettingsTab::_store_folder(QLineEdit* edit, const Key<std::string>& key, Json& updates) {
    QString problem;
    if (auto folder = folder_to_store(edit->text(), get(_config, key), &problem, _ctx.tr)) {
        put(updates, key, *folder);
        // Shows the folder as it is stored, for example the home path in place of "~". setText
        // does not emit editingFinished, the signal the form watches, so this does not start
        // another save.
        if (edit->text() != qs(*folder)) edit->setText(qs(*folder));
        return;
    }
    // Refused: the stored folder stays, and the field shows it again.
    edit->setText(qs(get(_config, key)));
    // The message box opens without waiting for an answer, so the running save carries on behind
    // it.
    _show_problem(problem);
}

void SettingsTab::save_all() {
    // Runs a waiting delayed save first, so its timer does not fire after this call. The save
    // below takes place even when nothing was waiting; it picks up text in a field that still has
    // the focus and has not reported its change yet.
    _form->flush();
    _save_all();
}

void SettingsTab::reload() {
    // Loading sets the widgets, and their immediate save requests must not write a half loaded
    // page back.
    _loading = true;
    try {
        _load_values();
    } catch (...) {
        // Cleared on failure too: a flag left set would turn each later save of the page into a
        // silent no-op.
        _loading = false;
        throw;
    }
    _loading = false;
}

// Stores all rows in one update. When collecting or updating throws, the error is logged, the
// autostart entry is left alone and saved() is not emitted. A write the file could not take is not
// such a failure: the values apply, so the remaining steps run.
void SettingsTab::_save_all() {
    if (!_config || _loading) return;
    const auto log = logging::get(LOGGER);
    Json updates;
    // Read before the update replaces it, since the comparison below needs the old value.
    const bool autostart_before = get(*_config, AUTOSTART);
    try {
        updates = _form->collect();
        _config->update(updates);
    } catch (const std::exception& e) {
        log->error("Failed to save settings: {}", e.what());
        return;
    }
    // The values hold in memory (and apply); the file may not have taken them.
    const auto unsaved = _config->unsaved_reason();
    if (unsaved) _show_save_state(false, QString::fromStdString(*unsaved));
    const bool autostart = _autostart_cb->isChecked();
    // The desktop entry is touched only when the setting has changed, not at each save of some
    // other field. If that fails it is logged, and the settings stay saved.
    if (autostart != autostart_before) {
        try {
            system_utils::set_autostart(autostart);
        } catch (const std::exception& e) {
            log->debug("Autostart config: {}", e.what());
        }
    }
    if (unsaved) {
        log->warn("Settings changed but not written ({}); kept and written again once there is room.", *unsaved);
    } else {
        log->debug("Settings saved.");
    }
    emit saved();
}

// ---- expert mode ------------------------------------------------------------------------

Json SettingsTab::_take_snapshot() const {
    // Records the expert fields so that _restore_snapshot can bring them back. The manual
    // password, the sender address and the poster name are not included; _apply_standard_values
    // does not change those fields either.
    Json s = Json::object();
    s["password_mode"] = _pw_mode_combo->currentIndex() == 1 ? "manual" : "auto";
    s["pw_auto_length"] = _pw_length_spin->value();
    s["pw_auto_letters"] = _pw_letters_cb->isChecked();
    s["pw_auto_digits"] = _pw_digits_cb->isChecked();
    s["pw_auto_special"] = _pw_special_cb->isChecked();
    s["compression_method"] = _comp_method->currentText().toStdString();
    s["compression_level"] = _comp_level->value();
    s["dictionary_size"] = dictionary_stored(item_value(_dict_size, _dict_size->currentIndex()));
    s["word_size"] = _word_size->value();
    s["solid_archive"] = _solid_cb->isChecked();
    // The snapshot keeps the mode and both numbers, whereas the settings themselves keep only the
    // number in use. The number of an unselected mode therefore survives switching expert mode off
    // and on.
    s["part_size_mode"] = _part_size_mode->currentIndex();
    s["custom_part_size_mb"] = _custom_part_size->value();
    s["part_count_divider"] = _part_count_divider->value();
    s["par_redundancy"] = _par_redundancy->value();
    // Here "Auto" is kept as a word, unlike in the settings, where it means no value;
    // _restore_snapshot turns it back.
    s["par_block_size"] = item_value(_par_block_size, _par_block_size->currentIndex()).toStdString();
    s["par_distribution"] = _par_distribution->currentText().toStdString();
    s["par_threads"] = _par_threads->value();
    s["article_size"] = _article_size->value();
    s["header_obfuscation"] = _header_obf_cb->isChecked();
    s["nyuu_check_connections"] = _nntp_check_conns->value();
    s["newsgroups_list"] = encode(_newsgroups());
    return s;
}

// Sets the fields recorded by _take_snapshot to the standard upload settings, which then apply
// while the expert boxes are hidden. The caller has to store the snapshot first and hold _loading,
// or the old values are lost and the widget signals save in between. The numbers repeat the
// fallbacks in _restore_snapshot, so both places have to change together.
void SettingsTab::_apply_standard_values() {
    _pw_mode_combo->setCurrentIndex(0);
    _pw_length_spin->setValue(16);
    _pw_letters_cb->setChecked(true);
    _pw_digits_cb->setChecked(true);
    _pw_special_cb->setChecked(false);
    _comp_method->setCurrentIndex(0);
    _comp_level->setValue(0);
    _dict_size->setCurrentIndex(6);
    _word_size->setValue(32);
    _solid_cb->setChecked(true);
    _part_size_mode->setCurrentIndex(0);
    _custom_part_size->setValue(100);
    _part_count_divider->setValue(40);
    _par_redundancy->setValue(10);
    _par_block_size->setCurrentIndex(0);
    _par_distribution->setCurrentIndex(0);
    _par_threads->setValue(0);
    _article_size->setValue(768000);
    _header_obf_cb->setChecked(true);
    _nntp_check_conns->setValue(0);
    _set_newsgroups({STANDARD_NEWSGROUP});
}

// Sets the widgets from the snapshot and writes nothing but the newsgroup list; the caller saves
// the rest. A key absent from an older snapshot reaches decode as a null value together with the
// standard value.
void SettingsTab::_restore_snapshot(const Json& snap) {
    auto num = [&](const char* k, int def) { return decode(snap.contains(k) ? snap[k] : Json(), def); };
    auto flag = [&](const char* k, bool def) { return decode(snap.contains(k) ? snap[k] : Json(), def); };
    auto text = [&](const char* k, const std::string& def) { return decode(snap.contains(k) ? snap[k] : Json(), def); };
    _pw_mode_combo->setCurrentIndex(text("password_mode", "auto") == "manual" ? 1 : 0);
    _pw_length_spin->setValue(num("pw_auto_length", 16));
    _pw_letters_cb->setChecked(flag("pw_auto_letters", true));
    _pw_digits_cb->setChecked(flag("pw_auto_digits", true));
    _pw_special_cb->setChecked(flag("pw_auto_special", false));
    // Called directly because the combo box emits nothing when the snapshot holds the mode already
    // selected. The call for the part size below has the same reason.
    _on_pw_mode_changed(_pw_mode_combo->currentIndex());
    select_if_found(_comp_method, method_index(_comp_method, text("compression_method", "LZMA2")));
    _comp_level->setValue(num("compression_level", 0));
    select_if_found(_dict_size, dictionary_index(_dict_size, text("dictionary_size", "32 mb")));
    _word_size->setValue(num("word_size", 32));
    _solid_cb->setChecked(flag("solid_archive", true));
    const int part_mode = num("part_size_mode", 0);
    // The number comes from stored data, so it is limited to the three modes that exist: 7 becomes
    // 2 and -1 becomes 0.
    _part_size_mode->setCurrentIndex(std::clamp(part_mode, 0, 2));
    _custom_part_size->setValue(num("custom_part_size_mb", 100));
    _part_count_divider->setValue(num("part_count_divider", 40));
    _on_part_mode_changed(_part_size_mode->currentIndex());
    _par_redundancy->setValue(num("par_redundancy", 10));
    const std::string block = text("par_block_size", "Auto");
    select_if_found(_par_block_size, block_size_index(_par_block_size, block == "Auto" ? std::nullopt : std::optional(block)));
    select_if_found(_par_distribution, distribution_index(_par_distribution, text("par_distribution", "pow2")));
    _par_threads->setValue(num("par_threads", 0));
    _article_size->setValue(num("article_size", 768000));
    _header_obf_cb->setChecked(flag("header_obfuscation", true));
    _nntp_check_conns->setValue(num("nyuu_check_connections", 0));
    std::vector<std::string> groups;
    for (const auto& g : decode(snap.contains("newsgroups_list") ? snap["newsgroups_list"] : Json(),
                                TextList{STANDARD_NEWSGROUP})) {
        if (newsgroup_problem(qs(g)).isEmpty()) groups.push_back(g);
    }
    // The list is never left empty: if no name passes the check, the standard group takes its
    // place.
    if (groups.empty()) groups.push_back(STANDARD_NEWSGROUP);
    _set_newsgroups(groups);
}

void SettingsTab::_toggle_expert_mode(int state) {
    // The state is that of the check box, where 0 is unchecked.
    const bool on = state != 0;
    _expert_widget->setVisible(on);
    // During building and loading only the visibility follows the box. A snapshot taken then would
    // replace the user's stored one with values from a page that is not fully loaded.
    if (_loading) return;
    // The changes below save once, at the end.
    const bool was_loading = std::exchange(_loading, true);
    _form->flush();
    if (!on) {
        // Taken and stored before the standard values overwrite the widgets, because it is the
        // only record of the expert settings from then on.
        const Json snap = _take_snapshot();
        if (_config) set(*_config, EXPERT_SNAPSHOT, snap);
        _apply_standard_values();
    } else {
        const Json snap = _config ? get(*_config, EXPERT_SNAPSHOT) : Json::object();
        // Before the first switch-off there is no snapshot, and the widgets then keep the values
        // they show.
        if (snap.is_object() && !snap.empty()) _restore_snapshot(snap);
    }
    _loading = was_loading;
    // Setting the spin boxes has started the delay timer. The save on the next line takes all
    // those values, so the delayed one is dropped.
    _form->cancel();
    _save_all();
}

// ---- dependent fields -------------------------------------------------------------------

void SettingsTab::_on_part_mode_changed(int index) {
    // At most one of the two fields is enabled: the custom size at index 1, the divider at index
    // 2. At index 0 both are disabled but keep their numbers.
    set_enabled_styled(_custom_part_size, index == 1, SPIN_ENABLED, SPIN_DISABLED);
    set_enabled_styled(_part_count_divider, index == 2, SPIN_ENABLED, SPIN_DISABLED);
}

// The order box and the task number exclude each other: index 0, sequential, enables the number,
// and index 1, pipelined, enables the order. The disabled one keeps its value and is still saved.
void SettingsTab::_on_pipeline_mode_changed(int index) {
    set_enabled_styled(_upload_order_combo, index == 1, COMBO_ENABLED, COMBO_DISABLED);
    set_enabled_styled(_concurrency_spin, index == 0, SPIN_ENABLED, SPIN_DISABLED);
    // Pipelined mode packs one task while it posts the one before: the number is not its own.
    _concurrency_spin->setToolTip(index == 0 ? QString() : _t("set.concurrent_pipelined"));
    _concurrency_note->setVisible(index != 0);
}

// Shows either the widgets for random passwords or the field for a manual one. The problem line is
// worked out again at the end because it belongs to the manual mode and depends on the selected
// index.
void SettingsTab::_on_pw_mode_changed(int index) {
    _pw_auto_widget->setVisible(index == 0);
    _manual_pw_input->setVisible(index != 0);
    if (_manual_pw_label) _manual_pw_label->setVisible(index != 0);
    _show_manual_pw_problem();
}

// Returns none for a password that can be stored, otherwise a translated sentence for the user.
// The two password rows in _bind rely on it to decide whether they store anything, so it is more
// than a display helper.
std::optional<QString> SettingsTab::_manual_pw_problem_text() const {
    using Kind = NZBHandler::PasswordNameFlaw::Kind;
    const auto flaw = NZBHandler::password_name_flaw(_manual_pw_input->text().toStdString());
    if (!flaw) return std::nullopt;
    if (flaw->kind == Kind::TooLong) {
        return _ctx.t("ex.pw_too_long_for_name", {{"max", static_cast<long long>(NZBHandler::MAX_PASSWORD_NAME_BYTES)}});
    }
    // A NUL cannot be displayed and ".." is two characters long, so both are spelled out; for the
    // remaining kinds the refused character itself is inserted.
    const std::string part = flaw->kind == Kind::Nul      ? std::string("NUL")
                             : flaw->kind == Kind::DotDot ? std::string("..")
                                                          : std::string(1, flaw->character);
    return _ctx.t("ex.pw_not_in_name", {{"part", part}});
}

void SettingsTab::_show_manual_pw_problem() {
    if (!_manual_pw_problem || !_manual_pw_input) return;  // not built yet
    const std::optional<QString> problem = _manual_pw_problem_text();
    // Refused while the saved mode is not "manual": the switch to it waits for a password
    // that can be stored, and the line says what the uploads use meanwhile.
    const bool switch_withheld = problem && get(_config, PASSWORD_MODE) != "manual";
    _manual_pw_problem->setText(!problem ? QString()
                                : switch_withheld ? *problem + " " + _ctx.t("ex.pw_kept_previous")
                                                  : *problem);
    // The text is kept up to date in the automatic mode as well, but the line only shows while the
    // manual mode is selected.
    _manual_pw_problem->setVisible(problem && _pw_mode_combo->currentIndex() != 0);
}

// Both sender fields are open only when the box for a random address is unchecked, which is state
// 0. Their texts stay in place while disabled.
void SettingsTab::_toggle_email_field(int state) {
    _email_input->setEnabled(state == 0);
    _poster_name_input->setEnabled(state == 0);
}

// ---- chip editors -----------------------------------------------------------------------

std::vector<std::string> SettingsTab::_newsgroups() const {
    // The chips are the source of the list while the page is open. The result always holds at
    // least one group: with no chips it is the standard one.
    std::vector<std::string> groups;
    for (const auto& g : _ng_tags->items()) groups.push_back(g.toStdString());
    if (groups.empty()) groups.push_back(STANDARD_NEWSGROUP);
    return groups;
}

// Writes the list to the store at once and then shows it, without _save_all. Both callers run
// inside the expert switch, whose save at the end brings the older NEWSGROUPS key into line.
void SettingsTab::_set_newsgroups(const std::vector<std::string>& groups) {
    if (_config) set(*_config, NEWSGROUPS_LIST, groups);
    _rebuild_ng_tags(groups);
}

void SettingsTab::_rebuild_ng_tags(const std::vector<std::string>& groups) {
    QStringList items;
    for (const auto& g : groups) items << qs(g);
    _ng_tags->set_items(items);
}

void SettingsTab::_rebuild_include_tags(const std::vector<std::string>& files) {
    QStringList items;
    for (const auto& f : files) items << qs(f);
    _include_tags->set_items(items);
}

// Returns true only when the group was added and a save was requested. A refusal leaves chips and
// store unchanged and shows the reason; a success clears an earlier message.
bool SettingsTab::add_newsgroup(const QString& raw) {
    const QString name = raw.trimmed();
    QString problem = newsgroup_problem(name);
    // Looked up only for a name that passed the other checks. The comparison is case sensitive, so
    // "Alt.test" and "alt.test" count as two groups.
    if (problem.isEmpty() && _ng_tags->items().contains(name)) problem = QStringLiteral("fx.ng_duplicate");
    // Up to here `problem` holds a translation key, from here on the text for the user.
    if (!problem.isEmpty()) problem = _t(problem.toUtf8().constData());
    _ng_problem_label->setText(problem);
    _ng_problem_label->setVisible(!problem.isEmpty());
    if (!problem.isEmpty()) return false;
    auto groups = _newsgroups();
    groups.push_back(name.toStdString());
    _rebuild_ng_tags(groups);
    _save_all();
    return true;
}

bool SettingsTab::remove_newsgroup(int index) {
    auto items = _ng_tags->items();
    // Checked before use because the method can be called with any index; one outside the list
    // changes nothing.
    if (index < 0 || index >= items.size()) return false;
    // The last group stays, because _newsgroups replaces an empty list with the standard group and
    // the save would then store a group that no chip shows.
    if (items.size() == 1) {
        _ng_problem_label->setText(_t("fx.ng_last"));
        _ng_problem_label->show();
        return false;
    }
    items.removeAt(index);
    _ng_problem_label->hide();
    _ng_tags->set_items(items);
    _save_all();
    return true;
}

void SettingsTab::add_include_files(const QStringList& paths) {
    // Starts from the stored list rather than from the chips and writes the result straight back.
    // Empty paths and exact repeats are skipped, also repeats within `paths`, since each accepted
    // path joins the list before the next one is tested.
    auto files = get(_config, INCLUDE_FILES);
    for (const QString& p : paths) {
        const std::string path = p.toStdString();
        if (!path.empty() && std::find(files.begin(), files.end(), path) == files.end()) files.push_back(path);
    }
    if (_config) set(*_config, INCLUDE_FILES, files);
    _rebuild_include_tags(files);
}

void SettingsTab::remove_include_file(int index) {
    // Reads the stored list again and relies on the chips having the same order, which holds
    // because they are rebuilt after each change made here.
    auto files = get(_config, INCLUDE_FILES);
    if (index < 0 || index >= static_cast<int>(files.size())) return;
    files.erase(files.begin() + index);
    if (_config) set(*_config, INCLUDE_FILES, files);
    _rebuild_include_tags(files);
}

void SettingsTab::_add_include_file() {
    auto* dialog = new QFileDialog(this, _t("set.dlg_include"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    // The dialog is opened without blocking, so the chosen files arrive by this signal after the
    // function has returned. A cancelled dialog does not emit it.
    connect(dialog, &QFileDialog::filesSelected, this, &SettingsTab::add_include_files);
    _open_dialog = dialog;
    dialog->open();
}

void SettingsTab::_browse_dir(QLineEdit* target) {
    auto* dialog = new QFileDialog(this, _t("set.dlg_folder"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    connect(dialog, &QFileDialog::fileSelected, this, [this, target](const QString& dir) {
        if (dir.isEmpty()) return;
        target->setText(dir);
        // setText does not count as a finished edit, so the save is started here. It sends the
        // folder through _store_folder, which treats it like a typed one.
        _save_all();
    });
    _open_dialog = dialog;
    dialog->open();
}

// Uses open() instead of exec(), so no nested event loop runs inside a save that reports a refused
// folder. The box deletes itself when closed.
void SettingsTab::_show_problem(const QString& text) {
    auto* box = new QMessageBox(QMessageBox::Warning, _t("set.dlg_folder"), text, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    _open_dialog = box;
    box->open();
}

// ---- factory reset and restart ----------------------------------------------------------

void SettingsTab::_factory_reset() {
    auto* box = new QMessageBox(QMessageBox::Warning, _t("set.dlg_reset_title"), _t("set.dlg_reset_msg"),
                                QMessageBox::Yes | QMessageBox::No, this);
    box->setObjectName("resetConfirm");
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [this, box](int) {
        // Compares the clicked button instead of the result number, so closing the box in any
        // other way than with Yes leaves the settings alone.
        if (box->clickedButton() != box->button(QMessageBox::Yes) || !_config) return;
        _confirm_admin_then_reset();
    });
    _open_dialog = box;
    box->open();
}

// Needs a store; the caller has checked for one. Without an admin password the reset follows at
// once, otherwise it waits for the dialog below.
void SettingsTab::_confirm_admin_then_reset() {
    if (!AdminLock(*_config).has_password()) {
        _do_factory_reset();
        return;
    }
    auto* ask = new QInputDialog(this);
    ask->setObjectName("resetPassword");
    ask->setAttribute(Qt::WA_DeleteOnClose);
    ask->setWindowTitle(_t("set.dlg_reset_title"));
    ask->setLabelText(_t("set.dlg_reset_admin_pw"));
    ask->setTextEchoMode(QLineEdit::Password);
    // Emitted only when the dialog is accepted, so cancelling leaves the settings as they are. A
    // wrong password ends the attempt with a message, and the reset has to be started again.
    connect(ask, &QInputDialog::textValueSelected, this, [this](const QString& pw) {
        if (!_config) return;
        if (!AdminLock(*_config).verify_password(pw.toStdString())) {
            logging::get(LOGGER)->warn("Factory reset refused: wrong admin password.");
            _show_problem(_t("set.dlg_reset_wrong_pw"));
            return;
        }
        _do_factory_reset();
    });
    _open_dialog = ask;
    ask->open();
}

void SettingsTab::_do_factory_reset() {
    // Runs a waiting delayed save before the reset, so that its timer does not go off later and
    // write the page over the new defaults.
    _form->flush();
    // Read after the flush, which may itself store a new autostart value, and before the reset
    // replaces it.
    const bool autostart_before = get(*_config, AUTOSTART);
    _config->factory_reset();
    // The entry on the desktop follows the reset value; the next save compares with the
    // reset value and would leave it behind.
    if (autostart_before != get(*_config, AUTOSTART)) {
        try {
            system_utils::set_autostart(get(*_config, AUTOSTART));
        } catch (const std::exception& e) {
            logging::get(LOGGER)->warn("Autostart entry not changed: {}", e.what());
        }
    }
    // Brings the widgets to the reset values before settings_reset is emitted, so that whoever
    // receives the signal finds page and store in agreement.
    reload();
    logging::get(LOGGER)->info("Factory reset completed.");
    emit settings_reset();
}

void SettingsTab::_reload_app() {
    // Saved before the signal goes out, so the language just chosen is in the store when the
    // restart is requested.
    save_all();
    logging::get(LOGGER)->info("Reloading app to apply language change...");
    emit restart_requested();
}

}  // namespace corvan
