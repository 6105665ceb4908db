#pragma once

// QueueTable: the task table of the upload and download pages. One row per task id:
// checkbox, name, size, status, gradient progress bar, speed and pause/play/remove buttons.
// The table shows what its page writes and turns button presses into signals carrying the
// task id; it owns no task state beyond what each row shows.
//
// Every operation finds a row through its task id; the state of a row (status, pause flag,
// button looks) is kept per task id and never read back from cell text. Cells are not
// editable. Removing many rows removes contiguous runs at once and renumbers once, so bulk
// removal stays linear in the table size. Updates restyle a button only when its look
// changes; repaints are coalesced by the toolkit. Interface thread only; nothing throws.

#include <QTableWidget>

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

class QCheckBox;
class QPushButton;

namespace corvan {

class NeonProgressBar;

class QueueTable : public QTableWidget {
    Q_OBJECT

public:
    static const QStringList COLUMNS;
    static const QString _PLAY_GLOW;
    static const QString _PAUSE_GLOW;
    static const QString _BTN_DEFAULT;
    static const QString _DANGER_BTN;

    explicit QueueTable(QWidget* parent = nullptr);

    // Appends a row for the task (status "Pending", progress 0, speed "—"). A task id that
    // already has a row keeps it: its name and size are updated, no second row appears.
    void add_task_row(std::int64_t task_id, const QString& name, const QString& size_str);
    // An empty status, a negative progress and an empty speed leave their part unchanged.
    void update_task_row(std::int64_t task_id, const QString& status = {}, double progress = -1.0,
                         const QString& speed = {});
    std::optional<QString> get_task_name(std::int64_t task_id) const;
    // Ids of the rows whose checkbox is on, top to bottom.
    std::vector<std::int64_t> get_selected_ids() const;
    void select_all(bool checked);
    void remove_task_row(std::int64_t task_id);
    void remove_selected();
    // Removes the rows whose last status contains "completed", "done" or "finished" (any
    // case); returns how many.
    int remove_completed();
    // The ids of those rows, top to bottom.
    std::vector<std::int64_t> completed_ids() const;

    // The row that shows a task, when it has one.
    std::optional<int> row_of(std::int64_t task_id) const;
    // Task ids from top to bottom.
    const std::vector<std::int64_t>& task_ids() const { return _order; }
    bool is_paused(std::int64_t task_id) const;
    QString status_of(std::int64_t task_id) const;
    QPushButton* play_button(std::int64_t task_id) const;
    QPushButton* pause_button(std::int64_t task_id) const;
    QPushButton* remove_button(std::int64_t task_id) const;
    QCheckBox* row_checkbox(std::int64_t task_id) const;
    NeonProgressBar* progress_bar(std::int64_t task_id) const;
    QCheckBox* select_all_checkbox() const { return _select_all_cb; }
    QWidget* header_checkbox_widget() const { return _header_cb_widget; }

    void _on_play_clicked(std::int64_t task_id);
    void _on_pause_clicked(std::int64_t task_id);
    void _reset_buttons(std::int64_t task_id);
    void _toggle_select_all(int state);
    void _reposition_header_cb();

signals:
    void task_pause_requested(std::int64_t task_id);
    void task_resume_requested(std::int64_t task_id);
    void task_unpause_requested(std::int64_t task_id);
    void task_remove_requested(std::int64_t task_id);

protected:
    void showEvent(QShowEvent* event) override;

private:
    enum class Look { Default, Glow };

    struct RowState {
        int row = 0;
        QCheckBox* cb = nullptr;
        NeonProgressBar* bar = nullptr;
        QPushButton* play = nullptr;
        QPushButton* pause = nullptr;
        QPushButton* remove = nullptr;
        Look play_look = Look::Default;
        Look pause_look = Look::Default;
        bool paused = false;
        QString status;
    };

    RowState* _state(std::int64_t task_id);
    const RowState* _state(std::int64_t task_id) const;
    void _set_looks(RowState& state, Look play, Look pause);
    // Removes the given rows (any order) in contiguous runs, then renumbers once.
    void _remove_rows(std::vector<int> rows);
    void _set_text(int row, int column, const QString& text);

    QCheckBox* _select_all_cb;
    QWidget* _header_cb_widget;
    std::unordered_map<std::int64_t, RowState> _rows;
    std::vector<std::int64_t> _order;  // row index -> task id
};

}  // namespace corvan
