#include "gui/widgets/queue_table.h"

#include <algorithm>
#include <array>

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>

#include "gui/widgets/progress_bar.h"

namespace corvan {

namespace {

#define BUTTON_BOX "  border-radius: 4px;  font-size: 14px;  padding: 0px;  min-width: 28px; max-width: 28px;  min-height: 28px; max-height: 28px;}"

constexpr std::array<const char*, 5> FINISHED_WORDS{"done", "complete", "finished", "error", "failed"};
constexpr std::array<const char*, 4> ACTIVE_WORDS{"upload", "pack", "par2", "processing"};
constexpr std::array<const char*, 3> COMPLETED_WORDS{"completed", "done", "finished"};

template <std::size_t N>
bool contains_any(const QString& lower, const std::array<const char*, N>& words) {
    return std::any_of(words.begin(), words.end(), [&](const char* w) { return lower.contains(QLatin1String(w)); });
}

QTableWidgetItem* text_item(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);  // shown, never edited
    return item;
}

QWidget* cell_box(QHBoxLayout*& layout, bool transparent = true) {
    auto* box = new QWidget;
    if (transparent) box->setStyleSheet("background: transparent;");
    layout = new QHBoxLayout(box);
    return box;
}

}  // namespace

const QStringList QueueTable::COLUMNS{"", "Name", "Size", "Status", "Progress", "Speed", "Actions"};

const QString QueueTable::_BTN_DEFAULT =
    "QPushButton {  background-color: transparent;  color: #8888aa;  border: 1px solid #2a2a44;" BUTTON_BOX
    "QPushButton:hover {  color: #00d4ff;  border-color: #00d4ff;  background-color: rgba(0, 212, 255, 0.1);}";
const QString QueueTable::_PLAY_GLOW =
    "QPushButton {  background-color: rgba(0, 230, 118, 0.15);  color: #00e676;  border: 1px solid #00e676;" BUTTON_BOX;
const QString QueueTable::_PAUSE_GLOW =
    "QPushButton {  background-color: rgba(255, 171, 0, 0.15);  color: #ffab00;  border: 1px solid #ffab00;" BUTTON_BOX;
const QString QueueTable::_DANGER_BTN =
    "QPushButton {  background-color: transparent;  color: #ff5252;  border: 1px solid #3a0a0a;" BUTTON_BOX
    "QPushButton:hover {  color: #ff1744;  border-color: #ff1744;  background-color: rgba(255, 23, 68, 0.15);}";

#undef BUTTON_BOX

QueueTable::QueueTable(QWidget* parent) : QTableWidget(0, static_cast<int>(COLUMNS.size()), parent) {
    setHorizontalHeaderLabels(COLUMNS);
    setAlternatingRowColors(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    verticalHeader()->setVisible(false);
    verticalHeader()->setDefaultSectionSize(40);

    QHeaderView* header = horizontalHeader();
    constexpr std::array<int, 7> widths{40, 0, 100, 180, 180, 100, 120};
    for (int col = 0; col < static_cast<int>(widths.size()); ++col) {
        if (col == 1) {
            header->setSectionResizeMode(col, QHeaderView::Stretch);
            continue;
        }
        header->setSectionResizeMode(col, QHeaderView::Fixed);
        header->resizeSection(col, widths[static_cast<std::size_t>(col)]);
    }

    _select_all_cb = new QCheckBox;
    _select_all_cb->setStyleSheet("QCheckBox { background: transparent; }");
    connect(_select_all_cb, &QCheckBox::stateChanged, this, &QueueTable::_toggle_select_all);
    _header_cb_widget = new QWidget(header);
    auto* cb_layout = new QHBoxLayout(_header_cb_widget);
    cb_layout->addWidget(_select_all_cb);
    cb_layout->setAlignment(Qt::AlignCenter);
    cb_layout->setContentsMargins(0, 0, 0, 0);
    connect(header, &QHeaderView::sectionResized, this, [this] { _reposition_header_cb(); });
    _reposition_header_cb();
}

void QueueTable::_reposition_header_cb() {
    QHeaderView* header = horizontalHeader();
    _header_cb_widget->setGeometry(header->sectionPosition(0), 0, header->sectionSize(0), header->height());
}

void QueueTable::showEvent(QShowEvent* event) {
    QTableWidget::showEvent(event);
    _reposition_header_cb();
}

QueueTable::RowState* QueueTable::_state(std::int64_t task_id) {
    auto it = _rows.find(task_id);
    return it == _rows.end() ? nullptr : &it->second;
}

const QueueTable::RowState* QueueTable::_state(std::int64_t task_id) const {
    auto it = _rows.find(task_id);
    return it == _rows.end() ? nullptr : &it->second;
}

void QueueTable::_set_text(int row, int column, const QString& text) {
    if (QTableWidgetItem* it = item(row, column); it && it->text() != text) it->setText(text);
}

void QueueTable::add_task_row(std::int64_t task_id, const QString& name, const QString& size_str) {
    if (RowState* existing = _state(task_id)) {
        _set_text(existing->row, 1, name);
        _set_text(existing->row, 2, size_str);
        return;
    }
    const int row = rowCount();
    insertRow(row);
    RowState state;
    state.row = row;
    state.status = "Pending";

    state.cb = new QCheckBox;
    QHBoxLayout* cb_layout = nullptr;
    QWidget* cb_widget = cell_box(cb_layout, false);
    cb_layout->addWidget(state.cb);
    cb_layout->setAlignment(Qt::AlignCenter);
    cb_layout->setContentsMargins(0, 0, 0, 0);
    setCellWidget(row, 0, cb_widget);

    setItem(row, 1, text_item(name));
    setItem(row, 2, text_item(size_str));
    setItem(row, 3, text_item(state.status));

    state.bar = new NeonProgressBar;
    QHBoxLayout* progress_layout = nullptr;
    QWidget* progress_container = cell_box(progress_layout);
    progress_layout->setContentsMargins(4, 0, 4, 0);
    progress_layout->addWidget(state.bar);
    setCellWidget(row, 4, progress_container);

    setItem(row, 5, text_item(QString::fromUtf8("\u2014")));

    QHBoxLayout* act_layout = nullptr;
    QWidget* actions = cell_box(act_layout);
    act_layout->setContentsMargins(4, 2, 4, 2);
    act_layout->setSpacing(4);
    auto make_button = [&](const char* glyph, const QString& style) {
        auto* btn = new QPushButton(QString::fromUtf8(glyph));
        btn->setFixedSize(28, 28);
        btn->setStyleSheet(style);
        act_layout->addWidget(btn);
        return btn;
    };
    state.pause = make_button("\u23F8", _BTN_DEFAULT);
    state.play = make_button("\u25B6", _BTN_DEFAULT);
    state.remove = make_button("\u2715", _DANGER_BTN);
    connect(state.pause, &QPushButton::clicked, this, [this, task_id] { _on_pause_clicked(task_id); });
    connect(state.play, &QPushButton::clicked, this, [this, task_id] { _on_play_clicked(task_id); });
    connect(state.remove, &QPushButton::clicked, this, [this, task_id] { emit task_remove_requested(task_id); });
    setCellWidget(row, 6, actions);

    _rows.emplace(task_id, state);
    _order.push_back(task_id);
}

void QueueTable::_set_looks(RowState& state, Look play, Look pause) {
    if (state.play_look != play) {
        state.play_look = play;
        state.play->setStyleSheet(play == Look::Glow ? _PLAY_GLOW : _BTN_DEFAULT);
    }
    if (state.pause_look != pause) {
        state.pause_look = pause;
        state.pause->setStyleSheet(pause == Look::Glow ? _PAUSE_GLOW : _BTN_DEFAULT);
    }
}

void QueueTable::_on_play_clicked(std::int64_t task_id) {
    if (RowState* state = _state(task_id)) _set_looks(*state, Look::Glow, Look::Default);
    emit task_resume_requested(task_id);
}

void QueueTable::_on_pause_clicked(std::int64_t task_id) {
    RowState* state = _state(task_id);
    if (state && state->paused) {
        state->paused = false;
        _set_looks(*state, Look::Default, Look::Default);
        emit task_unpause_requested(task_id);
        return;
    }
    if (state) {
        state->paused = true;
        _set_looks(*state, Look::Default, Look::Glow);
    }
    emit task_pause_requested(task_id);
}

void QueueTable::_reset_buttons(std::int64_t task_id) {
    if (RowState* state = _state(task_id)) _set_looks(*state, Look::Default, Look::Default);
}

void QueueTable::update_task_row(std::int64_t task_id, const QString& status, double progress, const QString& speed) {
    RowState* state = _state(task_id);
    if (!state) return;
    if (!status.isEmpty()) {
        state->status = status;
        _set_text(state->row, 3, status);
        const QString lower = status.toLower();
        if (contains_any(lower, FINISHED_WORDS)) {
            _reset_buttons(task_id);
        } else if (contains_any(lower, ACTIVE_WORDS)) {
            _set_looks(*state, Look::Glow, Look::Default);
        } else if (lower.contains(QLatin1String("pause"))) {
            state->paused = true;
            _set_looks(*state, Look::Default, Look::Glow);
        } else if (lower.contains(QLatin1String("pending"))) {
            state->paused = false;
            _set_looks(*state, Look::Default, Look::Default);
        }
    }
    if (progress >= 0) state->bar->setValue(progress);
    if (!speed.isEmpty()) _set_text(state->row, 5, speed);
}

std::optional<QString> QueueTable::get_task_name(std::int64_t task_id) const {
    const RowState* state = _state(task_id);
    if (!state) return std::nullopt;
    const QTableWidgetItem* it = item(state->row, 1);
    if (!it) return std::nullopt;
    return it->text();
}

std::vector<std::int64_t> QueueTable::get_selected_ids() const {
    std::vector<std::int64_t> ids;
    for (std::int64_t id : _order) {
        if (_rows.at(id).cb->isChecked()) ids.push_back(id);
    }
    return ids;
}

void QueueTable::select_all(bool checked) {
    for (std::int64_t id : _order) _rows.at(id).cb->setChecked(checked);
}

void QueueTable::_toggle_select_all(int state) { select_all(state == Qt::Checked); }

void QueueTable::remove_task_row(std::int64_t task_id) {
    if (const RowState* state = _state(task_id)) _remove_rows({state->row});
}

void QueueTable::remove_selected() {
    std::vector<int> rows;
    for (std::int64_t id : _order) {
        if (const RowState& s = _rows.at(id); s.cb->isChecked()) rows.push_back(s.row);
    }
    _remove_rows(std::move(rows));
}

std::vector<std::int64_t> QueueTable::completed_ids() const {
    std::vector<std::int64_t> ids;
    for (std::int64_t id : _order) {
        if (contains_any(_rows.at(id).status.toLower(), COMPLETED_WORDS)) ids.push_back(id);
    }
    return ids;
}

int QueueTable::remove_completed() {
    std::vector<int> rows;
    for (std::int64_t id : completed_ids()) rows.push_back(_rows.at(id).row);
    const int removed = static_cast<int>(rows.size());
    _remove_rows(std::move(rows));
    return removed;
}

void QueueTable::_remove_rows(std::vector<int> rows) {
    if (rows.empty()) return;
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());

    const bool updates = updatesEnabled();
    setUpdatesEnabled(false);
    // Bottom first, one call per contiguous run, so the rows above keep their indices.
    for (std::size_t end = rows.size(); end > 0;) {
        std::size_t start = end - 1;
        while (start > 0 && rows[start - 1] + 1 == rows[start]) --start;
        model()->removeRows(rows[start], static_cast<int>(end - start));
        end = start;
    }
    setUpdatesEnabled(updates);

    std::vector<std::int64_t> kept;
    kept.reserve(_order.size() - rows.size());
    std::size_t next = 0;
    for (int row = 0; row < static_cast<int>(_order.size()); ++row) {
        const std::int64_t id = _order[static_cast<std::size_t>(row)];
        if (next < rows.size() && rows[next] == row) {
            ++next;
            _rows.erase(id);
            continue;
        }
        _rows.at(id).row = static_cast<int>(kept.size());
        kept.push_back(id);
    }
    _order = std::move(kept);
}

std::optional<int> QueueTable::row_of(std::int64_t task_id) const {
    const RowState* state = _state(task_id);
    return state ? std::optional<int>(state->row) : std::nullopt;
}

bool QueueTable::is_paused(std::int64_t task_id) const {
    const RowState* state = _state(task_id);
    return state && state->paused;
}

QString QueueTable::status_of(std::int64_t task_id) const {
    const RowState* state = _state(task_id);
    return state ? state->status : QString();
}

QPushButton* QueueTable::play_button(std::int64_t task_id) const {
    const RowState* s = _state(task_id);
    return s ? s->play : nullptr;
}

QPushButton* QueueTable::pause_button(std::int64_t task_id) const {
    const RowState* s = _state(task_id);
    return s ? s->pause : nullptr;
}

QPushButton* QueueTable::remove_button(std::int64_t task_id) const {
    const RowState* s = _state(task_id);
    return s ? s->remove : nullptr;
}

QCheckBox* QueueTable::row_checkbox(std::int64_t task_id) const {
    const RowState* s = _state(task_id);
    return s ? s->cb : nullptr;
}

NeonProgressBar* QueueTable::progress_bar(std::int64_t task_id) const {
    const RowState* s = _state(task_id);
    return s ? s->bar : nullptr;
}

}  // namespace corvan
