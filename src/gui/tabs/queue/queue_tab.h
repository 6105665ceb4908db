#pragma once

// QueueTab: the upload queue page. The user adds files and folders (add menu or drop),
// follows every upload task in the shared queue table with the remaining size, the time
// left and the speed above it, starts, pauses and resumes the whole queue, removes rows
// and reads a log of the page's events. The page keeps no queue state: every action is
// a call of the application controller, and every row and figure comes from the
// controller's signals (task added, updated, removed; statistics every 500 ms).
//
// Threads: interface thread only. The controller delivers its signals on that thread;
// the page starts no thread and takes no lock. File choosers open window-modal without a
// nested event loop; their choice arrives through the chooser's signal.
//
// Large intakes: a row and a log line per added task, so a drop of 100,000 files stays
// smooth: the rows go into the table's model as one insertion per turn of the event loop,
// the lines into the log as one edit at most every PageLogWriter::FLUSH_INTERVAL (at
// once when the log is read through log_output()), and the clear button follows the
// settings once per turn.
//
// Failure rules: nothing here throws. Texts from outside (file names, server replies in
// a failure status) reach the log as plain text; the log keeps the newest LOG_MAX_LINES
// lines. Without a controller the page-wide buttons still change the page; adding does
// nothing.

#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <string_view>

#include "gui/tab_context.h"

class QFileDialog;
class QLabel;
class QMenu;
class QPushButton;
class QTextEdit;

namespace corvan {

class AppController;
class ConfigManager;
class PageLogWriter;
class QueueTable;
class SpeedIndicator;

class QueueTab : public QWidget {
    Q_OBJECT

public:
    // How long a completed task stays in view when automatic removal is on.
    static constexpr std::chrono::milliseconds AUTO_REMOVE_DELAY{5000};
    // Lines the page log keeps; older lines drop off the top.
    static constexpr int LOG_MAX_LINES = 1000;

    static const QString DROP_HINT_IDLE_STYLE;
    static const QString DROP_HINT_ACTIVE_STYLE;
    static const QString TOGGLE_GREEN_STYLE;
    static const QString TOGGLE_ORANGE_STYLE;

    explicit QueueTab(const TabContext& ctx, QWidget* parent = nullptr);

    QString _t(std::string_view key, const TrArgs& values = {}) const;

    // Connects the controller's task and statistics signals and the table's row requests.
    // Called once by the main window.
    void set_controller(AppController* controller);
    AppController* controller() const { return _controller; }

    // ---- controller signals and row requests ------------------------------------------
    void _on_task_added(qint64 task_id, const QString& name, const QString& size_str);
    void _on_task_updated(qint64 task_id, const QString& status, double progress, const QString& speed);
    void _on_task_removed(qint64 task_id);
    void _on_tasks_removed(const QList<qint64>& task_ids);
    void update_stats(const QVariantMap& stats);
    void _update_toggle_appearance();
    void _sync_clear_btn();
    void _auto_remove_task(std::int64_t task_id);
    void _resume_single_task(std::int64_t task_id);
    void _unpause_task(std::int64_t task_id);
    void _remove_single_task(std::int64_t task_id);
    // Appends one coloured line (the message as plain text) and scrolls to it.
    void _log(const QString& msg);

    // ---- user actions -----------------------------------------------------------------
    void _toggle_queue();
    void _delete_selected();
    void _clear_completed();
    void _add_files_dialog();
    void _add_folder_dialog();
    void _open_nzb_folder();
    void _open_mapping_folder();

    // The interval of the automatic-removal timers started from now on (tests).
    void set_auto_remove_delay(std::chrono::milliseconds delay) { _auto_remove_delay = delay; }

    // ---- widgets, for the window and for tests ------------------------------------------
    QueueTable* table() const { return _table; }
    QLabel* drop_hint() const { return _drop_hint; }
    QLabel* remaining_label() const { return _remaining_label; }
    QLabel* eta_label() const { return _eta_label; }
    SpeedIndicator* speed_indicator() const { return _speed; }
    QPushButton* add_button() const { return _add_btn; }
    QMenu* add_menu() const { return _add_menu; }
    QPushButton* toggle_button() const { return _toggle_btn; }
    QPushButton* open_nzb_button() const { return _open_nzb_btn; }
    QPushButton* open_mapping_button() const { return _open_mapping_btn; }
    QPushButton* clear_done_button() const { return _clear_done_btn; }
    QPushButton* delete_selected_button() const { return _delete_sel_btn; }
    // The log box, with every line logged so far written into it.
    QTextEdit* log_output() const;
    // The file chooser opened by the add menu, while it is open.
    QFileDialog* open_file_dialog() const;
    bool is_paused() const { return _is_paused; }
    bool has_started() const { return _has_started; }

protected:
    void showEvent(QShowEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void _setup_ui();
    QPushButton* _row_button(const QString& text, const char* object_name, const QString& style);
    bool _auto_remove_on() const;
    void _open_output_folder(const QString& configured, const char* default_leaf);
    // Opens a file chooser for `mode`; the paths chosen go to the controller.
    void _open_chooser(int mode, const QString& caption);
    void _add_paths(const QStringList& paths);

    ConfigManager* _config = nullptr;
    Translator* _tr = nullptr;
    AppController* _controller = nullptr;

    QLabel* _drop_hint = nullptr;
    QLabel* _remaining_label = nullptr;
    QLabel* _eta_label = nullptr;
    SpeedIndicator* _speed = nullptr;
    QueueTable* _table = nullptr;
    QPushButton* _add_btn = nullptr;
    QMenu* _add_menu = nullptr;
    QPushButton* _toggle_btn = nullptr;
    QPushButton* _open_nzb_btn = nullptr;
    QPushButton* _open_mapping_btn = nullptr;
    QPushButton* _clear_done_btn = nullptr;
    QPushButton* _delete_sel_btn = nullptr;
    QTextEdit* _log_output = nullptr;
    PageLogWriter* _log_writer = nullptr;
    bool _clear_sync_posted = false;
    bool _removing = false;  // a removal of the page itself runs (it logs its own line)
    QPointer<QFileDialog> _file_dialog;

    bool _is_paused = true;
    bool _has_started = false;
    std::chrono::milliseconds _auto_remove_delay = AUTO_REMOVE_DELAY;
};

}  // namespace corvan
