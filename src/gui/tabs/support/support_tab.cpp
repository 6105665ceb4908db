/*
 * Builds the support page: system information cards, a live view of the end of the log, and
 * buttons that copy details or start other programs. Log data goes from _load_log, which compares
 * file stamps and reads the tail into _log_lines, to _filter_log, which redraws the viewer from
 * those lines. The timer, the show event and the refresh button enter at _load_log, while the
 * search box and the level list enter at _filter_log and touch no file. The quick actions run
 * through _run_action, which turns an exception into a log entry and a message box.
 */
#include "gui/tabs/support/support_tab.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QPlainTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include "constants/constants.h"
#include "core/system/logging.h"
#include "gui/gui_text.h"
#include "gui/tabs/support/system_info.h"
#include "i18n/translator.h"
#include "gui/widgets/folder_opener.h"
#include "gui/widgets/scroll_page.h"
#include "utils/system_utils.h"

CORVAN_MODULE_LOGGER("src.gui.tabs.support_tab")

namespace corvan {

namespace {

// These are QString objects, not character arrays, so that the style sheets below can be joined
// with +; two plain string literals cannot be added.
const QString _ACCENT = QStringLiteral("#00d4ff");
const QString _BG_DARK = QStringLiteral("#0d0d14");
const QString _BG_CARD = QStringLiteral("#12121e");
const QString _BG_CARD_HOVER = QStringLiteral("#16162a");
const QString _BORDER = QStringLiteral("#2a2a44");
const QString _TEXT = QStringLiteral("#e8e8f0");
const QString _TEXT_DIM = QStringLiteral("#8888aa");
const QString _GRADIENT_START = QStringLiteral("#0f3460");
const QString _GRADIENT_END = QStringLiteral("#00d4ff");
const QString _RED = QStringLiteral("#ff1744");
const QString _GREEN = QStringLiteral("#00e676");

// Milliseconds, so ten seconds between looks. A look at an unchanged log ends after one stat in
// _load_log.
constexpr int AUTO_REFRESH_MS = 10000;
constexpr const char* BUG_SUBJECT = "Corvan Bug Report";
// The level choices after "all levels"; CRITICAL is a choice of its own.
const char* const LEVELS[] = {"INFO", "WARNING", "ERROR", "CRITICAL", "DEBUG"};

QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// Returns bare declarations without a selector. The caller has to wrap them in a rule that names
// the widget, as the log card does.
QString _card_style() {
    return "background-color: " + _BG_CARD + ";border: 1px solid " + _BORDER + ";border-radius: 10px;padding: 16px;";
}

// An empty data_dir becomes ".", which makes the log paths relative to the working directory. _ctx
// and _data_dir must be set before _setup_ui runs, because it translates texts through _t and ends
// with a first _load_log.
SupportTab::SupportTab(const TabContext& ctx, QWidget* parent)
    : QWidget(parent), _ctx(ctx), _data_dir(ctx.data_dir.empty() ? std::filesystem::path(".") : ctx.data_dir) {
    // startDetached reports only whether the program was started, and the program then lives on
    // independently of this one. _open turns a false result into an exception.
    _opener = [](const QString& program, const QStringList& args) { return QProcess::startDetached(program, args); };
    _setup_ui();
    _auto_timer = new QTimer(this);
    _auto_timer->setObjectName(QStringLiteral("_auto_timer"));
    connect(_auto_timer, &QTimer::timeout, this, &SupportTab::_on_timer);
    _auto_timer->start(AUTO_REFRESH_MS);
}

QString SupportTab::_t(std::string_view key, const TrArgs& values) const { return _ctx.t(key, values); }

std::filesystem::path SupportTab::log_dir() const { return _data_dir / logging::LOG_DIR_NAME; }
std::filesystem::path SupportTab::log_file() const { return log_dir() / logging::LOG_FILENAME; }

// Builds the page from top to bottom and loads the log last, since _load_log and _filter_log use
// the search box, level list, labels and viewer without checking that they exist.
void SupportTab::_setup_ui() {
    const ScrollPage page = make_scroll_page(this);
    QVBoxLayout* layout = page.layout;

    // Header
    auto* header = new QWidget;
    auto* header_lay = new QHBoxLayout(header);
    header_lay->setContentsMargins(0, 0, 0, 0);
    auto* title_col = new QVBoxLayout;
    auto* title = new QLabel(_t("sup.title"));
    title->setStyleSheet("font-size: 22px; font-weight: bold; color: " + _ACCENT + ";");
    auto* subtitle = new QLabel(_t("sup.subtitle"));
    subtitle->setStyleSheet("font-size: 13px; color: " + _TEXT_DIM + ";");
    title_col->addWidget(title);
    title_col->addWidget(subtitle);
    header_lay->addLayout(title_col);
    header_lay->addStretch();
    auto* version_badge = new QLabel(QStringLiteral("v") + QString::fromLatin1(APP_VERSION));
    version_badge->setStyleSheet("background: " + _GRADIENT_START + "; color: " + _ACCENT + ";border: 1px solid " +
                                 _ACCENT + "; border-radius: 12px;padding: 4px 14px; font-size: 12px; font-weight: bold;");
    header_lay->addWidget(version_badge, 0, Qt::AlignTop);
    layout->addWidget(header);

    // Information row
    auto* info_row = new QHBoxLayout;
    info_row->setSpacing(12);
    const unsigned cpus = support_info::cpu_count();
    _os_card = _make_info_card(QStringLiteral("🖥"), _t("sup.os"), qs(_get_os_info()));
    _runtime_card = _make_info_card(QStringLiteral("🧩"), QString::fromLatin1(support_info::RUNTIME_NAME),
                                    qs(support_info::runtime_version()));
    _ram_card = _make_info_card(QStringLiteral("💾"), _t("sup.ram"), QStringLiteral("..."));
    // A count of 0 means the number is not known and is shown as "?".
    _cpu_card = _make_info_card(QStringLiteral("⚡"), _t("sup.cpu"), cpus ? QString::number(cpus) : QStringLiteral("?"));
    for (QFrame* card : {_os_card, _runtime_card, _ram_card, _cpu_card}) info_row->addWidget(card);
    layout->addLayout(info_row);
    // Replaces the "..." placeholder of the memory card, so it has to come after _ram_card has
    // been created.
    _update_system_info();

    // Log card
    auto* log_card = new QFrame;
    // The card's own look only: unscoped, the border and padding would frame every label in it.
    log_card->setObjectName(QStringLiteral("supLogCard"));
    log_card->setStyleSheet("QFrame#supLogCard { " + _card_style() + " }");
    auto* log_lay = new QVBoxLayout(log_card);
    log_lay->setSpacing(10);
    auto* log_header = new QHBoxLayout;
    auto* log_title = new QLabel(_t("sup.log_title"));
    log_title->setStyleSheet("font-size: 15px; font-weight: bold; color: " + _ACCENT + ";");
    log_header->addWidget(log_title);
    log_header->addStretch();
    _log_search = new QLineEdit;
    _log_search->setObjectName(QStringLiteral("supLogSearch"));
    _log_search->setPlaceholderText(_t("sup.search"));
    _log_search->setFixedWidth(220);
    _log_search->setStyleSheet("background: " + _BG_DARK + "; border: 1px solid " + _BORDER +
                               ";border-radius: 14px; padding: 5px 12px; font-size: 12px;");
    // Each change of the text filters the lines already in memory; the file is not read again.
    connect(_log_search, &QLineEdit::textChanged, this, [this] { _filter_log(); });
    log_header->addWidget(_log_search);
    _log_level_filter = new QComboBox;
    _log_level_filter->setObjectName(QStringLiteral("supLevelFilter"));
    // Index 0 has to stay the "all levels" entry: its text is translated, so _filter_log
    // recognises it by position, and _toggle_errors_only returns to it by position.
    _log_level_filter->addItem(_t("sup.all_levels"));
    // These names stay untranslated because passes() compares the chosen text with the level field
    // of each line, and _toggle_errors_only selects "ERROR" by its text.
    for (const char* level : LEVELS) _log_level_filter->addItem(QString::fromLatin1(level));
    _log_level_filter->setFixedWidth(160);
    // Connected only after the entries are in. Adding the first entry changes the current text,
    // which would otherwise run _filter_log before the count label, the window label and the
    // viewer exist.
    connect(_log_level_filter, &QComboBox::currentTextChanged, this, [this] { _filter_log(); });
    log_header->addWidget(_log_level_filter);
    _line_count_label = new QLabel(_t("sup.lines", {{"n", 0}}));
    _line_count_label->setObjectName(QStringLiteral("supLineCount"));
    _line_count_label->setStyleSheet("color: " + _TEXT_DIM + "; font-size: 11px;");
    log_header->addWidget(_line_count_label);
    log_lay->addLayout(log_header);
    // The view holds the log's last lines only: while a filter is on, this line says how
    // far back it looks, so missing older matches are not read as "none happened".
    _log_window_label = new QLabel;
    _log_window_label->setObjectName(QStringLiteral("supLogWindow"));
    _log_window_label->setTextFormat(Qt::PlainText);
    _log_window_label->setWordWrap(true);
    _log_window_label->setStyleSheet("color: " + _TEXT_DIM + "; font-size: 11px;");
    _log_window_label->hide();
    log_lay->addWidget(_log_window_label);

    _log_viewer = new QPlainTextEdit;
    _log_viewer->setObjectName(QStringLiteral("supLogViewer"));
    _log_viewer->setReadOnly(true);
    // The text is read-only and rebuilt whole at each render, so an undo history would only take
    // memory.
    _log_viewer->setUndoRedoEnabled(false);
    _log_viewer->setLineWrapMode(QPlainTextEdit::NoWrap);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(11);
    _log_viewer->setFont(mono);
    // The format used in _filter_log sets a colour but no font, so the inserted lines take the
    // document's default font.
    _log_viewer->document()->setDefaultFont(mono);
    _log_viewer->setStyleSheet("background-color: " + _BG_DARK + ";border: 1px solid " + _BORDER +
                               ";border-radius: 8px;padding: 10px;color: " + _TEXT +
                               ";selection-background-color: " + _GRADIENT_START + ";");
    _log_viewer->setMinimumHeight(320);
    log_lay->addWidget(_log_viewer);

    auto* log_actions = new QHBoxLayout;
    log_actions->setSpacing(8);
    auto* refresh = _make_action_btn(QStringLiteral("🔄"), _t("sup.refresh"));
    refresh->setObjectName(QStringLiteral("supRefreshBtn"));
    connect(refresh, &QPushButton::clicked, this, [this] {
        _shown_stamp.reset();  // a click reads again even when the file looks unchanged
        // Clears the second condition under which _load_log returns early, so that a click also
        // looks again when the last read found no file.
        _missing_shown = false;
        _load_log();
    });
    auto* top = _make_action_btn(QStringLiteral("⬆"), _t("sup.scroll_top"));
    connect(top, &QPushButton::clicked, this, [this] { _log_viewer->verticalScrollBar()->setValue(0); });
    auto* bottom = _make_action_btn(QStringLiteral("⬇"), _t("sup.scroll_bottom"));
    // The maximum is read at the click, not when connecting, because it changes with each render.
    connect(bottom, &QPushButton::clicked, this,
            [this] { _log_viewer->verticalScrollBar()->setValue(_log_viewer->verticalScrollBar()->maximum()); });
    auto* copy = _make_action_btn(QStringLiteral("📋"), _t("sup.copy_log"));
    copy->setObjectName(QStringLiteral("supCopyLogBtn"));
    connect(copy, &QPushButton::clicked, this, [this] { _copy_log_content(); });
    _errors_btn = new QPushButton(_t("sup.errors_only"));
    _errors_btn->setObjectName(QStringLiteral("supErrorsBtn"));
    _errors_btn->setCursor(Qt::PointingHandCursor);
    _errors_btn->setCheckable(true);
    _errors_btn->setStyleSheet("QPushButton {  background: " + _BG_DARK + "; color: " + _TEXT_DIM +
                               ";  border: 1px solid " + _BORDER +
                               "; border-radius: 6px;  padding: 5px 12px; font-size: 11px;}QPushButton:hover {  color: " +
                               _RED + "; border-color: " + _RED + ";}QPushButton:checked {  background: #3a0a0a; color: " +
                               _RED + ";  border-color: " + _RED + "; font-weight: bold;}");
    // toggled passes the new checked state, which decides between the two branches of
    // _toggle_errors_only.
    connect(_errors_btn, &QPushButton::toggled, this, &SupportTab::_toggle_errors_only);
    for (QPushButton* b : {refresh, top, bottom, copy, _errors_btn}) log_actions->addWidget(b);
    log_actions->addStretch();
    auto* auto_label = new QLabel(_t("sup.auto_refresh"));
    auto_label->setStyleSheet("color: " + _GREEN + "; font-size: 11px;");
    log_actions->addWidget(auto_label);
    log_lay->addLayout(log_actions);
    layout->addWidget(log_card);

    // Quick actions
    auto* actions_title = new QLabel(_t("sup.actions"));
    actions_title->setStyleSheet("font-size: 15px; font-weight: bold; color: " + _ACCENT + "; margin-top: 4px;");
    layout->addWidget(actions_title);
    auto* actions_row = new QHBoxLayout;
    actions_row->setSpacing(12);
    struct Card {
        const char* icon;
        const char* key;
        const char* style;
        const char* name;
        void (SupportTab::*action)();
    };
    const Card cards[] = {
        {"🐛", "bug", "primary", "supBugBtn", &SupportTab::_report_bug},
        {"📂", "folder", "default", "supFolderBtn", &SupportTab::_open_log_folder},
        {"📋", "path", "default", "supPathBtn", &SupportTab::_copy_log_path},
        {"📊", "sysinfo", "default", "supSysinfoBtn", &SupportTab::_copy_system_info},
    };
    for (const auto& c : cards) {
        // The key is the middle part of three text names: "bug" gives sup.bug_title, sup.bug_desc
        // and sup.bug_btn. A new card needs all three.
        const std::string k = std::string("sup.") + c.key;
        // The member pointer is copied because the lambda outlives the local table that c refers
        // to.
        auto action = c.action;
        QFrame* card = _make_action_card(QString::fromUtf8(c.icon), _t(k + "_title"), _t(k + "_desc"), _t(k + "_btn"),
                                         QString::fromLatin1(c.style), [this, action] { (this->*action)(); });
        // _make_action_card puts exactly one push button in the card, so the search finds it and
        // its result is used unchecked. _confirm_copied later looks up some of these names.
        card->findChild<QPushButton*>()->setObjectName(QString::fromLatin1(c.name));
        actions_row->addWidget(card);
    }
    layout->addLayout(actions_row);

    auto* footer = new QLabel(_t("sup.footer", {{"email", SUPPORT_EMAIL}}));
    footer->setObjectName(QStringLiteral("supFooter"));
    footer->setStyleSheet("color: " + _TEXT_DIM + "; font-size: 11px;padding: 10px 0; border-top: 1px solid " + _BORDER +
                          ";");
    footer->setAlignment(Qt::AlignCenter);
    footer->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(footer);

    // The scroll area makes the content fill its background with the desktop's window
    // colour; the page stack's dark background is to show through.
    page.content->setAutoFillBackground(false);
    page.scroll->viewport()->setAutoFillBackground(false);
    // The first load. When the page is shown, showEvent looks again, but an unchanged stamp then
    // saves a second read.
    _load_log();
}

QFrame* SupportTab::_make_info_card(const QString& icon, const QString& title, const QString& value) {
    auto* card = new QFrame;
    // QLabel derives from QFrame, so the first rule matches the labels in the card too. The second
    // rule takes their border and background away again.
    card->setStyleSheet("QFrame {  background-color: " + _BG_CARD + ";  border: 1px solid " + _BORDER +
                        ";  border-radius: 10px;  padding: 12px;}QFrame > QLabel {  border: none;  background: transparent;}");
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* lay = new QVBoxLayout(card);
    lay->setContentsMargins(8, 8, 8, 8);
    lay->setSpacing(4);
    auto* icon_label = new QLabel(icon);
    icon_label->setStyleSheet(QStringLiteral("font-size: 22px;"));
    icon_label->setAlignment(Qt::AlignCenter);
    auto* title_label = new QLabel(title);
    title_label->setStyleSheet("font-size: 11px; color: " + _TEXT_DIM + "; font-weight: bold;");
    title_label->setAlignment(Qt::AlignCenter);
    auto* value_label = new QLabel(value);
    // Every information card uses this same name for its value, so a search for it must start at
    // one card and not at the page.
    value_label->setObjectName(QStringLiteral("infoValue"));
    value_label->setStyleSheet("font-size: 14px; color: " + _TEXT + "; font-weight: bold;");
    value_label->setAlignment(Qt::AlignCenter);
    value_label->setWordWrap(true);
    // The values come from the system; plain text keeps a "<" in them from being read as markup.
    value_label->setTextFormat(Qt::PlainText);
    for (QLabel* l : {icon_label, title_label, value_label}) lay->addWidget(l);
    return card;
}

QPushButton* SupportTab::_make_action_btn(const QString& icon, const QString& text) {
    auto* b = new QPushButton(icon + "  " + text);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet("QPushButton {  background: " + _BG_DARK + "; color: " + _TEXT_DIM + ";  border: 1px solid " +
                     _BORDER + "; border-radius: 6px;  padding: 5px 12px; font-size: 11px;}QPushButton:hover {  color: " +
                     _ACCENT + "; border-color: " + _ACCENT + ";}");
    return b;
}

// Builds a card with one button that runs the callback. Any btn_style other than "primary" gets
// the plain look, so a mistyped style raises no error.
QFrame* SupportTab::_make_action_card(const QString& icon, const QString& title, const QString& description,
                                      const QString& btn_text, const QString& btn_style, std::function<void()> callback) {
    auto* card = new QFrame;
    card->setStyleSheet("QFrame {  background-color: " + _BG_CARD + ";  border: 1px solid " + _BORDER +
                        ";  border-radius: 10px;}QFrame:hover {  border-color: " + _ACCENT + ";  background-color: " +
                        _BG_CARD_HOVER + ";}QFrame > QLabel, QFrame > QWidget {  border: none;  background: transparent;}");
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* lay = new QVBoxLayout(card);
    lay->setContentsMargins(16, 16, 16, 16);
    lay->setSpacing(8);
    auto* icon_label = new QLabel(icon);
    icon_label->setStyleSheet(QStringLiteral("font-size: 28px;"));
    auto* title_label = new QLabel(title);
    title_label->setStyleSheet("font-size: 14px; font-weight: bold; color: " + _TEXT + ";");
    auto* desc = new QLabel(description);
    desc->setStyleSheet("font-size: 11px; color: " + _TEXT_DIM + "; line-height: 1.4;");
    desc->setWordWrap(true);
    lay->addWidget(icon_label);
    lay->addWidget(title_label);
    lay->addWidget(desc);
    lay->addStretch(0);
    auto* button = new QPushButton(btn_text);
    button->setCursor(Qt::PointingHandCursor);
    if (btn_style == QLatin1String("primary")) {
        button->setStyleSheet("QPushButton {  background: qlineargradient(x1:0,y1:0,x2:1,y2:0,    stop:0 " + _GRADIENT_START +
                              ", stop:1 " + _GRADIENT_END +
                              ");  color: white; border: none; border-radius: 6px;  padding: 8px 16px; font-weight: bold; "
                              "font-size: 12px;}QPushButton:hover {  background: qlineargradient(x1:0,y1:0,x2:1,y2:0,    "
                              "stop:0 #1a4a80, stop:1 #00e8ff);}");
    } else {
        button->setStyleSheet("QPushButton {  background: " + _BG_DARK + "; color: " + _TEXT + ";  border: 1px solid " +
                              _BORDER + "; border-radius: 6px;  padding: 8px 16px; font-size: 12px;}QPushButton:hover {  "
                              "border-color: " + _ACCENT + "; color: " + _ACCENT + ";}");
    }
    // The connection owns the callback from here on. The wrapping lambda drops the checked flag
    // that clicked carries, as the callback takes no argument.
    connect(button, &QPushButton::clicked, this, [callback = std::move(callback)] { callback(); });
    lay->addWidget(button);
    return card;
}

// --- log viewer ------------------------------------------------------------------------

void SupportTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    _load_log();  // catch up with what was written while the page was hidden
}

void SupportTab::_on_timer() {
    if (!isVisible()) return;  // a hidden page reads nothing
    _load_log();
}

// Brings the viewer up to date, reading the file only when needed. _shown_stamp holds a value only
// while lines from a successful read are shown; _missing_shown is true only after a read that
// found no log file. The read runs on the calling thread, which the limits of read_tail keep
// short.
void SupportTab::_load_log() {
    try {
        const auto file = log_file();
        const auto stamp = support_log::stamp_of(file);
        // Both stamps must exist to be compared, so the first load always goes on to read. A log
        // that grew from 500 to 620 bytes has another stamp and is read again.
        if (stamp && _shown_stamp && *stamp == *_shown_stamp) return;  // nothing new
        // stamp_of also gives nothing for a folder or a path it may not look at. Only a path that
        // does not exist is skipped here; exists() may throw when access is denied, which the
        // handler below turns into the error text.
        if (!stamp && _missing_shown && !std::filesystem::exists(file)) return;  // still no file
        const auto read = support_log::read_tail(file);
        // Counts actual reads; looks that ended at one of the two returns above are not included.
        ++_reads;
        _missing_shown = read.status == support_log::LogRead::Status::Missing;
        if (read.status == support_log::LogRead::Status::Missing) {
            _shown_stamp.reset();
            // Without this, the next change of the filter would draw the lines of the vanished
            // file again.
            _log_lines.clear();
            _log_viewer->setPlainText(_t("sup.no_log"));
            return;
        }
        if (read.status == support_log::LogRead::Status::Error) {
            // Forgetting the stamp makes the next look try again. If it were kept, a file that
            // became readable with its old stamp would count as already shown, and the error text
            // would stay.
            _shown_stamp.reset();
            _log_lines.clear();
            _log_viewer->setPlainText(_t("sup.load_error", {{"err", read.error.toStdString()}}));
            return;
        }
        _log_lines = read.lines;
        // Keeps the stamp taken from the opened file, not the one from the look above. If the log
        // grew from 500 to 620 bytes between the two, storing 500 would cause a needless second
        // read at the next tick.
        _shown_stamp = read.stamp;
        _filter_log();
    } catch (const std::exception& e) {
        // This method runs from timer and button signals, and an exception must not escape into
        // Qt's event loop. The state is reset as after a failed read, so the next look tries
        // again.
        _shown_stamp.reset();
        _log_lines.clear();
        _log_viewer->setPlainText(_t("sup.load_error", {{"err", std::string(e.what())}}));
    }
}

// Redraws the whole viewer from _log_lines with the current search text and level. It reads no
// file, so it can run at each key press.
void SupportTab::_filter_log() {
    // passes() expects the search text already in lower case and trimmed; it lowers only the line.
    const QString search = _log_search->text().toLower().trimmed();
    QString level = _log_level_filter->currentText();
    // Index 0 is "all levels" and -1 means no entry is selected. Both become an empty level, which
    // passes() takes as no restriction.
    if (_log_level_filter->currentIndex() <= 0) level.clear();
    ++_renders;
    QTextDocument* doc = _log_viewer->document();
    doc->clear();
    QTextCursor cursor(doc);
    // Groups all insertions into one edit, so the document reports its change once at the end and
    // not for each of up to 1000 lines.
    cursor.beginEditBlock();
    QTextCharFormat fmt;
    int shown = 0;
    for (const QString& line : std::as_const(_log_lines)) {
        if (!support_log::passes(line, level, search)) continue;
        // The cleared document already has one empty block, which takes the first line. A break
        // goes only between lines, so three shown lines need two breaks and no blank line follows
        // the last.
        if (shown > 0) cursor.insertBlock();
        fmt.setForeground(QColor(support_log::colour_of(line)));
        cursor.insertText(line, fmt);  // plain text: markup in a line is never read as such
        ++shown;
    }
    cursor.endEditBlock();
    // This is the number of lines that passed. The window text below gives the number of lines
    // searched: with 12 matches in 1000 lines, the two show 12 and 1000.
    _line_count_label->setText(_t("sup.lines", {{"n", shown}}));
    const bool filtered = !level.isEmpty() || !search.isEmpty();
    if (filtered && !_log_lines.isEmpty()) {
        // The time stamp of the oldest record read ("2026-01-31 12:00:00 [LEVEL] ...").
        QString since;
        for (const QString& line : std::as_const(_log_lines)) {
            // Lines without a level field, such as the later lines of a message that spans
            // several, have no time stamp to take. The window may begin with such lines.
            if (support_log::level_of(line).isEmpty()) continue;
            // level_of has accepted this line, so its first 19 characters are known to have the
            // form "2026-01-31 12:00:00".
            since = line.left(19);
            break;
        }
        _log_window_label->setText(
            since.isEmpty() ? _t("sup.filter_window", {{"count", static_cast<long long>(_log_lines.size())}})
                            : _t("sup.filter_window_since",
                                 {{"count", static_cast<long long>(_log_lines.size())}, {"time", since.toStdString()}}));
    }
    _log_window_label->setVisible(filtered && !_log_lines.isEmpty());
    // The lines are in order from oldest to newest, so the end shows the latest. A look that finds
    // nothing new does not get here and leaves the reader's scroll position alone.
    _log_viewer->verticalScrollBar()->setValue(_log_viewer->verticalScrollBar()->maximum());
}

// Only moves the level list; its change signal then runs _filter_log. Switching off goes back to
// all levels, not to the level chosen before. With "ERROR" selected, passes() also lets CRITICAL
// lines through.
void SupportTab::_toggle_errors_only(bool checked) {
    if (checked) {
        _log_level_filter->setCurrentText(QStringLiteral("ERROR"));
    } else {
        _log_level_filter->setCurrentIndex(0);
    }
}

// --- system information -------------------------------------------------------------------

std::string SupportTab::_get_os_info() { return support_info::os_text(support_info::read_os_facts()); }

void SupportTab::_update_system_info() {
    if (auto* value = _ram_card->findChild<QLabel*>(QStringLiteral("infoValue"))) {
        value->setText(qs(support_info::memory_text(support_info::read_memory())));
    }
}

// Memory is read afresh here, so the copied figure can differ from the one on the card.
void SupportTab::_copy_system_info() {
    _run_action("System info", [this] {
        const std::string text =
            support_info::summary(_get_os_info(), support_info::runtime_version(),
                                  _t("sup.cores", {{"count", support_info::cpu_count()}}).toStdString(),
                                  support_info::memory_text(support_info::read_memory()),
                                  log_dir().string());
        QApplication::clipboard()->setText(qs(text));
        log()->info("System info copied to clipboard.");
        _confirm_copied("supSysinfoBtn");
    });
}

// --- quick actions ---------------------------------------------------------------------------

void SupportTab::_show_message(const QString& text) {
    // open() returns at once, so the box must outlive this method: it is created on the heap and
    // deletes itself when closed.
    auto* box = new QMessageBox(QMessageBox::Warning, _t("sup.title"), text, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    box->open();
}

// Runs one button's work and keeps its exceptions out of Qt's event loop. A throw skips the rest
// of the action, so a success entry or a "copied" confirmation placed last appears only if all
// before it worked. The name goes to the log only and is not translated.
void SupportTab::_run_action(const char* name, const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        // A reason may be a message: English in the log, the user's language on the page.
        log()->warn("{} failed: {}", name, log_text(e.what()));
        _show_message(_t("sup.action_failed", {{"err", render_text(_ctx.tr, QString::fromStdString(e.what())).toStdString()}}));
    } catch (...) {
        log()->warn("{} failed.", name);
        _show_message(_t("sup.action_failed", {{"err", "?"}}));
    }
}

void SupportTab::_open(const QString& target) {
#if defined(__APPLE__)
    const QString program = QStringLiteral("open");
#else
    const QString program = QStringLiteral("xdg-open");
#endif
    // An empty _opener counts as a failed start. Success means that the program started, not that
    // it could open the target. The target is one list element, so spaces in a path need no
    // quoting.
    if (!_opener || !_opener(program, {target})) {
        throw std::runtime_error(tr_message("sup.cannot_start", {{"program", program.toStdString()}}));
    }
}

// Tries to open the log folder and, if that fails, tells the user where it is. The failure is not
// passed on, so _report_bug can still go on to the mail.
void SupportTab::_open_folder_or_tell() {
    try {
        _open(qs(log_dir().string()));
        return;
    } catch (const std::exception& e) {
        log()->warn("Open log folder failed: {}", log_text(e.what()));
    }
    tell_folder_location(this, _t("sup.title"), _t("sup.folder_not_opened", {{"path", log_dir().string()}}));
}

void SupportTab::_confirm_copied(const char* button_name) {
    auto* button = findChild<QPushButton*>(QString::fromLatin1(button_name));
    if (!button) return;
    // The button shows the confirmation for two seconds, then its own text again.
    if (!button->property("plainText").isValid()) button->setProperty("plainText", button->text());
    // The button's own text has been saved by now, and only the first time. Saving it on each call
    // would, on a quick second click, store the confirmation as the text to go back to.
    button->setText(_t("sup.copied"));
    // Numbers the confirmations, so that only the latest timer restores the text. With clicks at 0
    // s and 1 s, the timer of the first finds 2 instead of 1 at 2 s and does nothing; the second
    // restores the text at 3 s. A property not yet set reads as 0.
    const int shown = button->property("confirmations").toInt() + 1;
    button->setProperty("confirmations", shown);
    // With the button as the context object, the call is dropped if the button is destroyed within
    // the two seconds.
    QTimer::singleShot(2000, button, [button, shown] {
        if (button->property("confirmations").toInt() == shown) button->setText(button->property("plainText").toString());
    });
}

void SupportTab::_open_log_folder() {
    _run_action("Open log folder", [this] {
        // Does nothing when the folder exists. Creating it first gives the file manager something
        // to open before any log was written; a failure throws and is shown by _run_action.
        std::filesystem::create_directories(log_dir());
        _open_folder_or_tell();
    });
}

void SupportTab::_copy_log_path() {
    _run_action("Copy log path", [this] {
        // Copies the path of the folder, not of the log file in it.
        QApplication::clipboard()->setText(qs(log_dir().string()));
        log()->info("Log path copied: {}", log_dir().string());
        _confirm_copied("supPathBtn");
    });
}

void SupportTab::_copy_log_content() {
    _run_action("Copy log", [this] {
        // Takes the text from the viewer, so an active search or level choice also limits what is
        // copied.
        QApplication::clipboard()->setText(_log_viewer->toPlainText());
        log()->info("Log content copied to clipboard.");
        _confirm_copied("supCopyLogBtn");
    });
}

// The steps go from the least to the most likely to depend on other programs: the folder path is
// on the clipboard before anything is opened. A folder that does not open leaves the mail step to
// run, while a mail program that cannot be started ends the action with a message.
void SupportTab::_report_bug() {
    _run_action("Bug report", [this] {
        QApplication::clipboard()->setText(qs(log_dir().string()));
        std::filesystem::create_directories(log_dir());
        _open_folder_or_tell();
        const std::string body = _t("sup.bug_body", {{"os", _get_os_info()},
                                                     {"runtime", support_info::runtime_version()},
                                                     {"cpu", support_info::cpu_count()}})
                                     .toStdString();
        // The mail draft goes through the same opener as the folder, as a mailto address that
        // carries the subject and the body.
        _open(qs(system_utils::build_mailto(SUPPORT_EMAIL, BUG_SUBJECT, body)));
        log()->info("Bug report initiated.");
    });
}

}  // namespace corvan
