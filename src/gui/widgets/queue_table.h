#pragma once

// QueueTable: the task table of the upload and download pages. One row per task id:
// checkbox, name, size, status, gradient progress bar, speed and pause/play/remove buttons.
// The table shows what its page writes and turns button presses into signals carrying the
// task id; it owns no task state beyond what each row shows.
//
// The checkbox, progress bar and buttons are painted by the table's delegate from the
// row's data, not built as widgets per row, so thousands of rows and a thousand updates a
// second stay cheap: an update changes item data only, and repaints are coalesced by the
// toolkit. Every operation finds a row through its task id; the state of a row (status,
// pause flag, lit buttons, progress) is kept per task id and never read back from cell
// text. Cells are not editable. Removing many rows removes contiguous runs at once and
// renumbers once. Interface thread only; nothing throws.

#include <QTableWidget>

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

class QCheckBox;

namespace corvan {

class QueueTable : public QTableWidget {
    Q_OBJECT

public:
    enum class Button { Pause = 0, Play = 1, Remove = 2 };
    static constexpr int BUTTON_SIZE = 28;
    static constexpr int BUTTON_GAP = 4;
    static const QStringList COLUMNS;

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
    std::optional<double> progress_of(std::int64_t task_id) const;
    bool is_checked(std::int64_t task_id) const;
    void set_checked(std::int64_t task_id, bool checked);
    bool play_lit(std::int64_t task_id) const;
    bool pause_lit(std::int64_t task_id) const;
    // Where a row's button is drawn, in viewport coordinates.
    QRect button_rect(int row, Button button) const;
    QCheckBox* select_all_checkbox() const { return _select_all_cb; }
    QWidget* header_checkbox_widget() const { return _header_cb_widget; }

    void _on_play_clicked(std::int64_t task_id);
    void _on_pause_clicked(std::int64_t task_id);
    void _reset_buttons(std::int64_t task_id);
    void _toggle_select_all(int state);
    void _reposition_header_cb();

    // For the delegate: the button under the mouse, and whether it is pressed.
    struct Hover {
        int row = -1;
        int button = -1;
    };
    Hover hover() const { return _hover; }

signals:
    void task_pause_requested(std::int64_t task_id);
    void task_resume_requested(std::int64_t task_id);
    void task_unpause_requested(std::int64_t task_id);
    void task_remove_requested(std::int64_t task_id);

protected:
    void showEvent(QShowEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    struct RowState {
        int row = 0;
        bool play_lit = false;
        bool pause_lit = false;
        bool paused = false;
        QString status;
    };

    RowState* _state(std::int64_t task_id);
    const RowState* _state(std::int64_t task_id) const;
    void _set_looks(RowState& state, bool play_lit, bool pause_lit);
    // Removes the given rows (any order) in contiguous runs, then renumbers once.
    void _remove_rows(std::vector<int> rows);
    void _set_text(int row, int column, const QString& text);
    // The button at a viewport position, if any.
    std::optional<std::pair<int, Button>> _button_at(const QPoint& pos) const;
    void _set_hover(Hover hover);
    void _button_clicked(int row, Button button);

    QCheckBox* _select_all_cb;
    QWidget* _header_cb_widget;
    std::unordered_map<std::int64_t, RowState> _rows;
    std::vector<std::int64_t> _order;  // row index -> task id
    Hover _hover;
    std::optional<std::pair<int, Button>> _pressed;
};

}  // namespace corvan
