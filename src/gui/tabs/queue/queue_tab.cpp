/*
 * Connects the upload queue's controller with its page in both directions. Clicks, row requests,
 * file choosers and drops become AppController calls; the controller's signals come back as table
 * rows, statistics labels and log lines. The page is built without a controller and stays usable
 * so, because each action tests the pointer before calling it. _is_paused and _has_started decide
 * the look and the next effect of the toggle button, while _removing keeps the page's own batch
 * removals from being logged by the signal handler as well.
 */
#include "gui/tabs/queue/queue_tab.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>
#include <filesystem>
#include <system_error>

#include "app/app_controller.h"
#include "core/settings/settings_keys.h"
#include "core/system/app_paths.h"
#include "core/system/logging.h"
#include "engine/tasks/queue_manager.h"
#include "gui/gui_text.h"
#include "gui/palette.h"
#include "gui/status_texts.h"
#include "gui/widgets/folder_opener.h"
#include "gui/widgets/page_log.h"
#include "gui/widgets/queue_table.h"
#include "gui/widgets/speed_indicator.h"
#include "gui/widgets/styled_button.h"
#include "i18n/shown_numbers.h"

CORVAN_MODULE_LOGGER("src.gui.tabs.queue_tab")

namespace corvan {
namespace fs = std::filesystem;

namespace {

// QLabel derives from QFrame, so the first rule would also draw a box around each label in the
// card; the second rule takes border and background away from labels again.
const QString CARD_STYLE = QStringLiteral(
    "QFrame { background: #12121e; border: 1px solid #2a2a44; border-radius: 10px; }"
    "QLabel { border: none; background: transparent; }");
const QString CARD_TITLE_STYLE = QStringLiteral("font-size: 14px; font-weight: bold; color: #00d4ff;");
const QString MENU_STYLE = QStringLiteral(
    "QMenu { background: #16213e; border: 1px solid #2a2a44; border-radius: 6px; padding: 4px; }"
    "QMenu::item { color: #e0e0f0; padding: 8px 20px; }"
    "QMenu::item:selected { background: #0f3460; border-radius: 4px; }");
const QString LOG_STYLE = QStringLiteral(
    "QTextEdit { background: #0d0d14; color: #8888aa; font-family: monospace; font-size: 11px; "
    "border: 1px solid #2a2a44; border-radius: 8px; padding: 8px; }");

// The look of the dim buttons at the right of the button row: `colour` text on the dark
// background, `border` around it, `hover` behind it when the pointer is over it.
QString outline_button_style(const char* name, const char* padding, const char* colour, const char* border,
                             const char* hover, const char* hover_border, const char* extra = "") {
    // The arguments are filled in by one arg() call, in a single pass, and %1 is used twice, so
    // both rules name the same button. The last value lands inside the hover block: with " color:
    // #ff1744;" the text changes colour only while the pointer is over the button. An empty value
    // adds nothing.
    return QStringLiteral("QPushButton#%1 {  font-size: 13px; font-weight: bold; padding: %2;  "
                          "background: #0d0d14; color: %3;  border: 1px solid %4; border-radius: 6px;}"
                          "QPushButton#%1:hover {  background: %5;  border-color: %6;%7}")
        .arg(QLatin1String(name), QLatin1String(padding), QLatin1String(colour), QLatin1String(border),
             QLatin1String(hover), QLatin1String(hover_border), QLatin1String(extra));
}

// The gradient look of the toggle button; `selector` is "QPushButton" or with its name.
QString gradient_button_style(const QString& selector, const char* from, const char* to, const char* hover_from,
                              const char* hover_to) {
    // The selector stands in both rules, so "QPushButton#ulStartQueueBtn" yields that rule and its
    // ":hover" twin. The gradient runs from left (x 0) to right (x 1), with the first colour of
    // each pair at the left.
    return QStringLiteral("%1 {  font-size: 13px; font-weight: bold; padding: 6px 20px;  "
                          "background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 %2, stop:1 %3);  "
                          "color: white; border: none; border-radius: 6px;}"
                          "%1:hover {  background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 %4, stop:1 %5);}")
        .arg(selector, QLatin1String(from), QLatin1String(to), QLatin1String(hover_from), QLatin1String(hover_to));
}

}  // namespace

// Both hint styles have the same font size, padding, border width and margin. Keep them equal, or
// the widgets below the hint would shift whenever a drag enters or leaves the page.
const QString QueueTab::DROP_HINT_IDLE_STYLE = QStringLiteral(
    "color: #555577; font-size: 13px; padding: 24px; border: 2px dashed #2a2a44; border-radius: 10px; "
    "margin-bottom: 8px;");
const QString QueueTab::DROP_HINT_ACTIVE_STYLE = QStringLiteral(
    "color: #00d4ff; font-size: 13px; padding: 24px; border: 2px dashed #00d4ff; border-radius: 10px; "
    "background: #00d4ff10; margin-bottom: 8px;");
const QString QueueTab::TOGGLE_GREEN_STYLE =
    gradient_button_style(QStringLiteral("QPushButton"), "#4caf50", "#2e7d32", "#66bb6a", "#43a047");
const QString QueueTab::TOGGLE_ORANGE_STYLE =
    gradient_button_style(QStringLiteral("QPushButton"), "#ff9800", "#e65100", "#ffb74d", "#ff6d00");

// _config and _tr must be set before _setup_ui() runs, since it translates the texts and reads the
// auto-remove setting.
QueueTab::QueueTab(const TabContext& ctx, QWidget* parent) : QWidget(parent), _config(ctx.config), _tr(ctx.tr) {
    _setup_ui();
    setAcceptDrops(true);
}

QString QueueTab::_t(std::string_view key, const TrArgs& values) const { return translate(_tr, key, values); }

// ---------------------------------------------------------------------------- layout

QPushButton* QueueTab::_row_button(const QString& text, const char* object_name, const QString& style) {
    return styled_button(text, object_name, style);
}

// Builds the page from top to bottom: title, add button, drop hint, queue card, log card. It runs
// once, from the constructor, when there is no controller yet; the button handlers therefore look
// at _controller at the time of the click and not here. The queue card alone has a stretch factor
// and so takes the height left over when the window grows.
void QueueTab::_setup_ui() {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);
    layout->setContentsMargins(20, 20, 20, 20);

    auto* header = new QWidget;
    auto* header_row = new QHBoxLayout(header);
    header_row->setContentsMargins(0, 0, 0, 0);
    auto* titles = new QVBoxLayout;
    auto* title = new QLabel(_t("upload.title"));
    title->setStyleSheet("font-size: 22px; font-weight: bold; color: #00d4ff;");
    auto* subtitle = new QLabel(_t("upload.subtitle"));
    subtitle->setStyleSheet("font-size: 13px; color: #8888aa;");
    titles->addWidget(title);
    titles->addWidget(subtitle);
    header_row->addLayout(titles);
    header_row->addStretch();
    layout->addWidget(header);

    auto* controls = new QHBoxLayout;
    _add_btn = new QPushButton(_t("upload.add_upload"));
    _add_btn->setObjectName("primaryButton");
    _add_btn->setCursor(Qt::PointingHandCursor);
    _add_menu = new QMenu(_add_btn);
    _add_menu->setStyleSheet(MENU_STYLE);
    connect(_add_menu->addAction(_t("upload.add_files")), &QAction::triggered, this, [this] { _add_files_dialog(); });
    connect(_add_menu->addAction(_t("upload.add_folder")), &QAction::triggered, this, [this] { _add_folder_dialog(); });
    // With a menu set, a press on the button opens the menu, so the button needs no clicked
    // handler of its own.
    _add_btn->setMenu(_add_menu);
    controls->addWidget(_add_btn);
    controls->addStretch();
    layout->addLayout(controls);

    _drop_hint = new QLabel(QStringLiteral("\U0001F4E5 ") + _t("queue.drop_hint"));
    _drop_hint->setAlignment(Qt::AlignCenter);
    _drop_hint->setStyleSheet(DROP_HINT_IDLE_STYLE);
    layout->addWidget(_drop_hint);

    auto* queue_card = new QFrame;
    queue_card->setStyleSheet(CARD_STYLE);
    auto* queue_layout = new QVBoxLayout(queue_card);
    queue_layout->setContentsMargins(20, 16, 20, 16);
    queue_layout->setSpacing(8);
    auto* card_header = new QHBoxLayout;
    auto* queue_title = new QLabel(_t("upload.queue_title"));
    queue_title->setStyleSheet(CARD_TITLE_STYLE);
    card_header->addWidget(queue_title);
    card_header->addStretch();
    // An empty statistics map gives the labels their text for an idle queue until the first
    // update_stats() call replaces it.
    _remaining_label = new QLabel(_t("queue.remaining", {{"gb", remaining_gb_number({})}}));
    _remaining_label->setStyleSheet("color: #8888aa; font-size: 12px;");
    card_header->addWidget(_remaining_label);
    _eta_label = new QLabel(_t("queue.eta", {{"time", upload_eta_text({})}}));
    _eta_label->setStyleSheet("color: #8888aa; font-size: 12px; margin-left: 16px;");
    card_header->addWidget(_eta_label);
    _speed = new SpeedIndicator;
    card_header->addWidget(_speed);
    queue_layout->addLayout(card_header);

    _table = new QueueTable;
    _table->set_translator(_tr);
    _table->setMinimumHeight(180);
    queue_layout->addWidget(_table);

    auto* buttons = new QHBoxLayout;
    _toggle_btn = _row_button(_t("upload.start_all"), "ulStartQueueBtn",
                              gradient_button_style(QStringLiteral("QPushButton#ulStartQueueBtn"), "#4caf50",
                                                    "#2e7d32", "#66bb6a", "#43a047") +
                                  QStringLiteral("QPushButton#ulStartQueueBtn:disabled {  background: #2a2a44; "
                                                 "color: #555577;}"));
    connect(_toggle_btn, &QPushButton::clicked, this, [this] { _toggle_queue(); });
    buttons->addWidget(_toggle_btn);
    buttons->addStretch();

    _open_nzb_btn = _row_button(
        _t("upload.nzb_folder"), "ulOpenNzbBtn",
        outline_button_style("ulOpenNzbBtn", "6px 14px", "#8888bb", "#2a2a44", "rgba(136, 136, 187, 0.1)", "#8888bb"));
    connect(_open_nzb_btn, &QPushButton::clicked, this, [this] { _open_nzb_folder(); });
    buttons->addWidget(_open_nzb_btn);

    _open_mapping_btn = _row_button(_t("upload.mapping_folder"), "ulOpenMappingBtn",
                                    outline_button_style("ulOpenMappingBtn", "6px 14px", "#8888bb", "#2a2a44",
                                                         "rgba(136, 136, 187, 0.1)", "#8888bb"));
    connect(_open_mapping_btn, &QPushButton::clicked, this, [this] { _open_mapping_folder(); });
    buttons->addWidget(_open_mapping_btn);

    _clear_done_btn = _row_button(_t("upload.clear_done"), "ulClearDoneBtn",
                                  outline_button_style("ulClearDoneBtn", "6px 20px", "#00d4ff", "#1a3a5c",
                                                       "rgba(0, 212, 255, 0.1)", "#00d4ff") +
                                      QStringLiteral("QPushButton#ulClearDoneBtn:disabled {  color: #555577; "
                                                     "border-color: #1a1a2e;}"));
    connect(_clear_done_btn, &QPushButton::clicked, this, [this] { _clear_completed(); });
    // The same rule as in _sync_clear_btn(), applied at once so that the button is right before
    // the page is first shown.
    if (_auto_remove_on()) {
        _clear_done_btn->setEnabled(false);
        _clear_done_btn->setToolTip(_t("upload.auto_remove_active"));
    }
    buttons->addWidget(_clear_done_btn);

    _delete_sel_btn = _row_button(QStringLiteral("\U0001F5D1  ") + _t("queue.delete_selected"), "ulDeleteSelBtn",
                                  outline_button_style("ulDeleteSelBtn", "6px 20px", "#ff5252", "#3a0a0a",
                                                       "rgba(255, 82, 82, 0.15)", "#ff5252", " color: #ff1744;"));
    connect(_delete_sel_btn, &QPushButton::clicked, this, [this] { _delete_selected(); });
    buttons->addWidget(_delete_sel_btn);
    queue_layout->addLayout(buttons);
    layout->addWidget(queue_card, 1);

    auto* log_card = new QFrame;
    log_card->setStyleSheet(CARD_STYLE);
    auto* log_layout = new QVBoxLayout(log_card);
    log_layout->setContentsMargins(20, 16, 20, 16);
    log_layout->setSpacing(8);
    auto* log_title = new QLabel(_t("upload.log_title"));
    log_title->setStyleSheet(CARD_TITLE_STYLE);
    log_layout->addWidget(log_title);
    _log_output = new QTextEdit;
    // The widget and its writer are given the same line limit. Lines go in through the writer
    // alone, see _log().
    setup_page_log(_log_output, LOG_MAX_LINES);
    _log_writer = new PageLogWriter(_log_output, LOG_MAX_LINES);
    _log_output->setMaximumHeight(180);
    _log_output->setStyleSheet(LOG_STYLE);
    log_layout->addWidget(_log_output);
    layout->addWidget(log_card);

    // These values match the text the toggle button was built with: paused and never started means
    // the first click starts the queue. A first statistics update that also says paused then
    // changes nothing.
    _is_paused = true;
    _has_started = false;
}

// The setting can change while this page is hidden, so the clear button is brought in line each
// time the page appears.
void QueueTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    _sync_clear_btn();
}

// ---------------------------------------------------------------------------- controller binding

void QueueTab::set_controller(AppController* controller) {
    // Stored before the null test, so null is accepted and simply leaves the page unconnected.
    // Call it once per controller: connections add up, and a second call with the same one would
    // run each handler twice, with double log lines.
    _controller = controller;
    if (!controller) return;
    connect(controller, &AppController::task_added, this, &QueueTab::_on_task_added);
    connect(controller, &AppController::task_updated, this, &QueueTab::_on_task_updated);
    connect(controller, &AppController::task_removed, this, &QueueTab::_on_task_removed);
    connect(controller, &AppController::tasks_removed, this, &QueueTab::_on_tasks_removed);
    connect(controller, &AppController::queue_stats_updated, this, &QueueTab::update_stats);
    // Pausing goes straight to the controller. The other three requests go through the page, which
    // adds a log line or takes the row out itself.
    connect(_table, &QueueTable::task_pause_requested, controller, &AppController::pause_task);
    connect(_table, &QueueTable::task_resume_requested, this, &QueueTab::_resume_single_task);
    connect(_table, &QueueTable::task_unpause_requested, this, &QueueTab::_unpause_task);
    connect(_table, &QueueTable::task_remove_requested, this, &QueueTab::_remove_single_task);
}

// Without a configuration, automatic removal counts as off.
bool QueueTab::_auto_remove_on() const { return _config && settings::get(*_config, settings::AUTO_REMOVE_COMPLETED_UPLOADS); }

void QueueTab::_on_task_added(qint64 task_id, const QString& name, const QString& size_str) {
    _table->add_task_row(task_id, name, size_str);
    _log(_t("upload.added_to_queue", {{"name", name.toStdString()}, {"size", size_str.toStdString()}}));
    // Once per burst: the button follows the setting on the next turn of the event loop.
    if (!_clear_sync_posted) {
        // If 50 tasks arrive in one turn of the event loop, the first posts the call and the other
        // 49 find the flag set. The call is bound to this page, so it is dropped if the page is
        // destroyed before its turn.
        _clear_sync_posted = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Reset before the button is updated, so that the next task added posts a new
                // call.
                _clear_sync_posted = false;
                _sync_clear_btn();
            },
            Qt::QueuedConnection);
    }
}

// Updates the row for each report, then derives at most one log line from the status. The status
// is tested in a fixed order: exact state words, the prefix "Failed", and last the engine's
// message keys. The state words are compared in their untranslated form, so they must match what
// the queue sends letter for letter.
void QueueTab::_on_task_updated(qint64 task_id, const QString& status, double progress, const QString& speed) {
    _table->update_task_row(task_id, status, progress, speed);
    // An empty status brings only new numbers for the row, and there is nothing to log.
    if (status.isEmpty()) return;
    // A task without a row, or with an empty name, is called by its number: id 7 becomes "#7".
    QString name = _table->get_task_name(task_id).value_or(QString());
    if (name.isEmpty()) name = QStringLiteral("#%1").arg(task_id);
    const TrArgs args{{"id", task_id}, {"name", name.toStdString()}};

    if (status == QLatin1String("Completed")) {
        _log(_t("upload.task_completed", args));
        if (_auto_remove_on()) {
            // Each finished task gets its own timer, so tasks that end shortly after one another
            // leave one by one, each after the full delay. The page is the timer's parent, so a
            // timer still waiting is destroyed with the page. The setting is read when the task
            // completes, not when the timer fires.
            auto* timer = new QTimer(this);
            timer->setObjectName(QStringLiteral("_auto_remove_timer"));
            timer->setSingleShot(true);
            connect(timer, &QTimer::timeout, this, [this, timer, task_id] {
                // The timer is still emitting its signal here, so it is deleted later by the event
                // loop and not on the spot.
                timer->deleteLater();
                _auto_remove_task(task_id);
            });
            timer->start(_auto_remove_delay);
        }
    } else if (status.startsWith(QLatin1String("Failed"))) {
        // The row's text is cut to fit; its tip and the log line carry the whole reason.
        QString whole = status;
        if (_controller) {
            // The message stored with the task is preferred. Without a controller, a known task or
            // a stored message, the status text itself serves as the reason.
            if (const auto task = _controller->queue().get_task(task_id); task && !task->error_message().empty()) {
                whole = QStringLiteral("Failed: ") + QString::fromStdString(task->error_message());
            }
        }
        _table->set_status_tip(task_id, whole);
        // args is shared by the other branches and const, so the extra value goes into a copy.
        TrArgs failed = args;
        failed.emplace_back("status", QueueTable::shown_state(_tr, whole).toStdString());
        _log(_t("upload.task_failed", failed));
    } else if (status == QLatin1String("Processing")) {
        _log(_t("upload.task_processing", args));
    } else if (status == QLatin1String("Uploading")) {
        _log(_t("upload.task_uploading", args));
    } else if (status == QLatin1String("Packing")) {
        _log(_t("upload.task_packing", args));
    } else if (status == QLatin1String("Generating PAR2")) {
        _log(_t("upload.task_par2", args));
    } else {
        // A message of the engine, recognised by its key.
        const std::string key = message_key(status);
        // A status with any other key writes no line; it has already been passed to the row above.
        if (key == "engine.no_provider") {
            _log(_t("fx.upload_no_provider", args));
        } else if (key == "engine.upload_done" || key == "engine.upload_incomplete" || key == "engine.upload_paused" ||
                   key == "engine.upload_cancelled") {
            // The upload's summary, under the task's lines.
            _log(QStringLiteral("   ") + QueueTable::shown_state(_tr, status));
        }
    }
}

void QueueTab::_on_task_removed(qint64 task_id) {
    // The row may be gone by now, because _auto_remove_task() takes it out before it tells the
    // controller.
    _table->remove_task_row(task_id);
    _log(_t("upload.task_removed", {{"id", task_id}}));
}

// A batch leaves the table in one step, with one log line.
void QueueTab::_on_tasks_removed(const QList<qint64>& task_ids) {
    // A batch of one is handled as a single removal, so the log names the task's id and not a
    // count of 1.
    if (task_ids.size() == 1) {
        _on_task_removed(task_ids.front());
        return;
    }
    // The list is copied element by element because qint64 and std::int64_t can be different types
    // of the same width, long long and long for instance, whose containers do not convert into
    // each other.
    _table->remove_task_rows(std::vector<std::int64_t>(task_ids.begin(), task_ids.end()));
    // The page's own removals log their own line.
    if (!_removing) _log(_t("upload.entries_removed", {{"count", task_ids.size()}}));
}

// Keys missing from the map read as speed 0 and not paused, so a sender that leaves out
// "globally_paused" switches the button to its running look.
void QueueTab::update_stats(const QVariantMap& stats) {
    _remaining_label->setText(_t("upload.remaining", {{"gb", remaining_gb_number(stats)}}));
    _eta_label->setText(_t("upload.eta", {{"time", upload_eta_text(stats)}}));
    _speed->set_speed(stats.value(QStringLiteral("total_speed_bps"), 0).toDouble());
    const bool paused = stats.value(QStringLiteral("globally_paused"), false).toBool();
    // The button is touched only when the state differs, which spares a new style sheet on each
    // update. It also lets the button follow a pause or resume that did not come from its own
    // click.
    if (paused != _is_paused) {
        _is_paused = paused;
        _update_toggle_appearance();
    }
}

void QueueTab::_update_toggle_appearance() {
    // A running queue offers to pause, in orange; a paused one offers to go on, in green.
    if (!_is_paused) {
        _toggle_btn->setText(_t("upload.pause_all"));
        _toggle_btn->setStyleSheet(TOGGLE_ORANGE_STYLE);
        return;
    }
    // _has_started becomes true only in _toggle_queue(), so the text says start until the button
    // has been used to start the queue, and resume in every later pause.
    _toggle_btn->setText(_t(_has_started ? "upload.resume_all" : "upload.start_all"));
    _toggle_btn->setStyleSheet(TOGGLE_GREEN_STYLE);
}

void QueueTab::_sync_clear_btn() {
    // Clearing by hand is switched off while finished tasks leave by themselves, and the tooltip
    // says why. Without a configuration the button stays as it was built, enabled.
    if (!_config || !_clear_done_btn) return;
    const bool automatic = _auto_remove_on();
    _clear_done_btn->setEnabled(!automatic);
    _clear_done_btn->setToolTip(automatic ? _t("upload.auto_remove_active") : QString());
}

// Runs when a task's delay is over. The user may have removed the task in the meantime, so the id
// can be unknown here. This method logs nothing itself; the line comes from the controller's
// removal signal.
void QueueTab::_auto_remove_task(std::int64_t task_id) {
    _table->remove_task_row(task_id);
    if (_controller) _controller->remove_task(task_id);  // never throws
}

// The two row requests differ in the call they lead to: resuming from the table starts this one
// task through start_single_task(), while unpausing in _unpause_task() goes to resume_task().
void QueueTab::_resume_single_task(std::int64_t task_id) {
    if (_controller) _controller->start_single_task(task_id);
    _log(_t("upload.task_started", {{"id", task_id}}));
}

void QueueTab::_unpause_task(std::int64_t task_id) {
    if (_controller) _controller->resume_task(task_id);
    _log(_t("upload.task_resumed_single", {{"id", task_id}}));
}

// The queue's removal signal writes the removal's one log line (_on_task_removed).
void QueueTab::_remove_single_task(std::int64_t task_id) {
    // The controller goes first, so that its signal can log the removal. The row is then taken out
    // here too, which also covers a page without a controller.
    if (_controller) _controller->remove_task(task_id);
    _table->remove_task_row(task_id);
}

// The first character picks the colour: U+274C and U+26A0 give red, U+2705 green, anything else
// the dim default. Translated texts must therefore keep their leading sign. The indented summary
// lines of _on_task_updated() begin with a space and stay dim. Each of these signs fits one QChar;
// a sign above U+FFFF takes two and could not be tested this way.
void QueueTab::_log(const QString& msg) {
    const char* colour = palette::TEXT_DIM;
    if (msg.startsWith(QChar(0x274C)) || msg.startsWith(QChar(0x26A0))) {
        colour = palette::RED;
    } else if (msg.startsWith(QChar(0x2705))) {
        colour = palette::GREEN;
    }
    _log_writer->append(msg, colour);  // plain text: markup in names or replies stays text
}

QTextEdit* QueueTab::log_output() const {
    // The writer may still hold lines back, so it is flushed first and the caller sees the
    // complete log.
    _log_writer->flush();
    return _log_output;
}

// ---------------------------------------------------------------------------- user actions

void QueueTab::_toggle_queue() {
    // The flags are set here at once, without waiting for the next statistics, so the button
    // answers the click directly. If the queue reports another state later, update_stats()
    // corrects it.
    if (_is_paused) {
        if (_controller) _controller->resume_all();
        // Chosen before _has_started is set; the other way round, the very first start would be
        // logged as a resume.
        const QString msg = _t(_has_started ? "upload.queue_resumed" : "upload.queue_started");
        _is_paused = false;
        _has_started = true;
        _log(msg);
    } else {
        if (_controller) _controller->pause_all();
        _is_paused = true;
        _log(_t("upload.queue_paused"));
    }
    _update_toggle_appearance();
}

void QueueTab::_delete_selected() {
    // The ids are held in a vector of their own, because the removal below changes the table, and
    // with it the selection, while they are still needed.
    const std::vector<std::int64_t> ids = _table->get_selected_ids();
    if (ids.empty()) {
        _log(_t("upload.none_selected"));
        return;
    }
    // One removal for all of them; the rows leave with it (the queue's tasks_removed) or
    // here, for rows the queue no longer knows.
    if (_controller) {
        // _removing is true until this block ends, also if the call throws. A batch signal
        // delivered during the call finds it set: for three tasks, _on_tasks_removed() then drops
        // the rows silently and the line below logs the count 3 once.
        const QScopedValueRollback removing(_removing, true);
        _controller->remove_tasks(ids);
    }
    _table->remove_task_rows(ids);
    _log(_t("upload.entries_removed", {{"count", ids.size()}}));
}

// Finished tasks leave the queue as well as the table, so their sources can be queued again.
void QueueTab::_clear_completed() {
    const std::vector<std::int64_t> ids = _table->completed_ids();
    // With nothing finished the controller is not asked, and the log says that there was nothing
    // to clear.
    if (_controller && !ids.empty()) {
        const QScopedValueRollback removing(_removing, true);
        _controller->remove_tasks(ids);
    }
    _table->remove_task_rows(ids);
    if (ids.empty()) {
        _log(_t("upload.no_completed"));
    } else {
        _log(_t("upload.cleared_done", {{"count", ids.size()}}));
    }
}

void QueueTab::_add_paths(const QStringList& paths) {
    if (paths.isEmpty() || !_controller) return;
    // No row is made here: rows appear when the controller reports each task through task_added.
    _controller->add_files_async(paths);
}

// mode is a QFileDialog::FileMode passed as int. The method returns as soon as the dialog is
// shown; the choice arrives later through filesSelected, and a cancelled dialog adds nothing.
void QueueTab::_open_chooser(int mode, const QString& caption) {
    if (open_file_dialog()) {  // one chooser at a time
        _file_dialog->raise();
        _file_dialog->activateWindow();
        return;
    }
    auto* dialog = new QFileDialog(this, caption);
    // The dialog deletes itself after closing, so use _file_dialog only after open_file_dialog()
    // has confirmed it.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(static_cast<QFileDialog::FileMode>(mode));
    if (mode == QFileDialog::Directory) {
        dialog->setOption(QFileDialog::ShowDirsOnly);
    } else {
        dialog->setNameFilter(_t("unit.filter_all"));
    }
    connect(dialog, &QFileDialog::filesSelected, this, [this](const QStringList& paths) { _add_paths(paths); });
    _file_dialog = dialog;
    dialog->open();
}

// A closed dialog can exist for a moment, hidden, until its deletion is carried out. The
// visibility test keeps it from blocking a new chooser.
QFileDialog* QueueTab::open_file_dialog() const { return _file_dialog && _file_dialog->isVisible() ? _file_dialog.data() : nullptr; }

void QueueTab::_add_files_dialog() { _open_chooser(QFileDialog::ExistingFiles, _t("upload.select_files")); }

void QueueTab::_add_folder_dialog() { _open_chooser(QFileDialog::Directory, _t("upload.select_folder")); }

void QueueTab::_open_output_folder(const QString& configured, const char* default_leaf) {
    // Blanks around the setting are cut off, so a value of spaces counts as not set and leads to
    // the default, for "nzb" the folder of that name under DATA_DIR_NAME in the home directory.
    fs::path folder = configured.trimmed().toStdString();
    if (folder.empty()) folder = home_dir() / DATA_DIR_NAME / default_leaf;
    std::error_code ec;
    // Missing parent folders are created too, and a folder that already exists is no error. With
    // the error_code form a failure does not throw out of the click handler; it is logged and
    // nothing is opened.
    fs::create_directories(folder, ec);
    if (ec) {
        log()->warn("Cannot create folder {}: {}", folder.string(), ec.message());
        return;
    }
    const QString path = QString::fromStdString(folder.string());
    if (!open_folder_or_tell(this, path, _t("upload.title"), _t("upload.folder_not_opened", {{"path", folder.string()}}))) {
        log()->warn("No program could open the folder {}", folder.string());
    }
}

void QueueTab::_open_nzb_folder() {
    const std::string dir = settings::get(_config, settings::NZB_OUTPUT_DIR);
    _open_output_folder(QString::fromStdString(dir), "nzb");
}

void QueueTab::_open_mapping_folder() {
    const std::string dir = settings::get(_config, settings::MAPPING_OUTPUT_DIR);
    _open_output_folder(QString::fromStdString(dir), "mappings");
}

// ---------------------------------------------------------------------------- drag and drop

void QueueTab::dragEnterEvent(QDragEnterEvent* event) {
    // A drag without URLs is not accepted, so no drop follows. Web links pass this test as well
    // and are sorted out in dropEvent().
    if (!event->mimeData()->hasUrls()) return;
    event->acceptProposedAction();
    _drop_hint->setStyleSheet(DROP_HINT_ACTIVE_STYLE);
}

void QueueTab::dragLeaveEvent(QDragLeaveEvent*) { _drop_hint->setStyleSheet(DROP_HINT_IDLE_STYLE); }

// Files and folders are taken as they are; web links are left out, and the log says so.
void QueueTab::dropEvent(QDropEvent* event) {
    // A drop sends no leave event, so the highlight has to be taken back here too.
    _drop_hint->setStyleSheet(DROP_HINT_IDLE_STYLE);
    QStringList paths;
    int links = 0;
    for (const QUrl& url : event->mimeData()->urls()) {
        // Non-local URLs, and local ones with an empty path, count as links. Two files and one web
        // address dropped together give two paths and a link count of 1, and both numbers are
        // logged.
        const QString path = url.isLocalFile() ? url.toLocalFile() : QString();
        if (path.isEmpty()) {
            ++links;
        } else {
            paths.append(path);
        }
    }
    if (links > 0) _log(_t("upload.drop_links_ignored", {{"count", links}}));
    if (paths.isEmpty() || !_controller) return;
    _controller->add_files_async(paths);
    // The count is that of the dropped entries: a folder counts as 1, whatever it holds.
    _log(_t("upload.drop_added", {{"count", paths.size()}}));
}

}  // namespace corvan
