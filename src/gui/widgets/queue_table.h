#pragma once

// QueueTable: the task table of the upload and download pages. One row per task id:
// checkbox, name, size, status, gradient progress bar, speed and pause/play/remove buttons.
// The table shows what its page writes and turns button presses into signals carrying the
// task id; it owns no task state beyond what each row shows.
//
// The rows live in the table's own model (one small record per row, no item objects), and
// the checkbox, progress bar and buttons are painted by the table's delegate from the
// row's data, not built as widgets per row, so thousands of rows and a thousand updates a
// second stay cheap: an update changes the record and tells the view which cells changed;
// repaints are coalesced by the toolkit. Rows added in a burst (one per task of a drop of
// 100,000 files) are stored at once and shown to the view as one insertion on the next
// turn of the event loop, or before anything that removes rows or asks where a row is
// drawn; every query below already counts them. Every operation finds a row through its
// task id; the state of a row (status, pause flag, lit buttons, progress) is kept per task
// id. Cells are not editable, neither by the user nor through the model. Removing many
// rows removes contiguous runs at once (or, scattered, rebuilds the table in one pass and
// one reset) and renumbers once. Interface thread only; nothing
// throws.
//
// A row keeps its state as written: an English state word ("Pending", "Failed: <reason>")
// or a message made by tr_message (an engine's "@@engine.upload_done…"). The buttons' looks
// and the clean-up are decided from that state or the message's key, never from a shown
// text, so they are the same in every language. With a translator set, the headers, the
// states the table knows and every message are shown in the user's language (again after a
// change of language); any other text (a file name) is shown as it came.

#include <QString>
#include <QStringList>
#include <QTableView>

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/system/deferred_release.h"

class QCheckBox;

namespace corvan {

class Translator;

class QueueTableModel;

class QueueTable : public QTableView {
    Q_OBJECT

public:
    enum class Button { Pause = 0, Play = 1, Remove = 2 };
    static constexpr int BUTTON_SIZE = 28;
    static constexpr int BUTTON_GAP = 4;
    static const QStringList COLUMNS;

    explicit QueueTable(QWidget* parent = nullptr);

    // Shows the headers and the known states through `tr` (none: as written). The
    // translator outlives the table.
    void set_translator(const Translator* tr);
    // The text the user reads for a state written as `status` (see above).
    static QString shown_state(const Translator* tr, const QString& status);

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
    // The rows of these tasks (ids without a row skipped), in one step: see _remove_rows.
    void remove_task_rows(const std::vector<std::int64_t>& task_ids);
    void remove_selected();
    // Removes the rows whose last state has ended well ("Completed", "Duplicate", a
    // finished download); returns how many.
    int remove_completed();
    // The ids of those rows, top to bottom.
    std::vector<std::int64_t> completed_ids() const;

    // The row that shows a task, when it has one.
    std::optional<int> row_of(std::int64_t task_id) const;
    // Task ids from top to bottom.
    const std::vector<std::int64_t>& task_ids() const { return _order; }
    // Rows and columns, the rows of a burst not yet shown to the view included.
    int rowCount() const { return static_cast<int>(_order.size()); }
    int columnCount() const { return static_cast<int>(COLUMNS.size()); }
    // The text a cell shows (empty for the painted columns and outside the table).
    QString text_at(int row, int column) const;
    bool is_paused(std::int64_t task_id) const;
    QString status_of(std::int64_t task_id) const;
    // The tip of a row's status cell: `tip` in place of the status text (which the cell
    // may show cut), until the next status arrives.
    void set_status_tip(std::int64_t task_id, const QString& tip);
    QString status_tip_of(std::int64_t task_id) const;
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
    friend class QueueTableModel;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    struct RowState {
        QString name;
        QString size;
        QString status;
        QString shown_status;  // the state as the user reads it
        QString status_tip;  // empty: the tip is the status text
        QString speed;
        double progress = 0.0;
        bool checked = false;
        bool play_lit = false;
        bool pause_lit = false;
        bool paused = false;
    };

    RowState* _state(std::int64_t task_id);
    const RowState* _state(std::int64_t task_id) const;
    void _set_looks(std::int64_t task_id, RowState& state, bool play_lit, bool pause_lit);
    // Removes the given rows (any order) in contiguous runs, then renumbers once; rows
    // scattered over more than MAX_REMOVAL_RUNS runs are dropped in one pass and the view
    // reads the table afresh (one reset).
    static constexpr std::size_t MAX_REMOVAL_RUNS = 16;
    void _remove_rows(std::vector<int> rows);
    // Tells the view that cells `first`..`last` of the task's row changed (rows the view
    // has not been shown yet are skipped: it reads them when they are inserted).
    void _changed(std::int64_t task_id, int first, int last);
    // Shows the view the rows added since the last time, as one insertion.
    void _publish() const;
    // Widens the status column to the widest status shown, as far as the name column
    // keeps room for a name; a longer status is cut in its cell and whole in its tip.
    void _fit_status_column();
    // The button at a viewport position, if any.
    std::optional<std::pair<int, Button>> _button_at(const QPoint& pos) const;
    void _set_hover(Hover hover);
    void _button_clicked(int row, Button button);

    QueueTableModel* _model;
    const Translator* _tr = nullptr;
    QStringList _headers = COLUMNS;  // as shown
    QCheckBox* _select_all_cb;
    QWidget* _header_cb_widget;
    std::vector<RowState> _data;                   // row index -> the row's record
    std::vector<std::int64_t> _order;              // row index -> task id
    std::unordered_map<std::int64_t, int> _row;    // task id -> row index
    // The texts of removed rows, freed on the turns after the removal's (a batch of 20,000
    // rows holds over 100,000 of them).
    DeferredRelease _released{this};
    mutable bool _publish_posted = false;
    // The widest status text shown since the table was last empty, with the cell's padding (pixels).
    int _status_needed = 0;
    Hover _hover;
    std::optional<std::pair<int, Button>> _pressed;
};

}  // namespace corvan
