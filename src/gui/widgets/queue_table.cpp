/*
 * Shows tasks in a table view whose records live in the widget itself. `_data` holds a record per
 * row, `_order` the task id of each row and `_row` the row of each id, so the three must change
 * together. Calls by task id edit a record and report the changed cells through QueueTableModel,
 * which reads the records in place; QueueTableDelegate paints checkbox, bar and buttons from the
 * model's roles. New rows reach the view later, in one insertion, so `_data` can be longer than
 * what the view knows. Mouse positions are mapped back to the painted buttons, whose clicks end in
 * request signals.
 */
#include "gui/widgets/queue_table.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QAbstractTableModel>
#include <QStyledItemDelegate>

#include "gui/gui_text.h"
#include "gui/widgets/progress_bar.h"

namespace corvan {

namespace {

// The values index HEADER_KEYS, COLUMNS and the width list in the constructor, so a column added
// or moved here must be added or moved in all of them.
enum Column { CHECK = 0, NAME = 1, SIZE = 2, STATUS = 3, PROGRESS = 4, SPEED = 5, ACTIONS = 6 };
// Both roles carry raw values from the model to the delegate: the progress as a number and the two
// button lights packed into one int.
constexpr int PROGRESS_ROLE = Qt::UserRole + 1;
constexpr int LOOKS_ROLE = Qt::UserRole + 2;  // bit 0: play lit, bit 1: pause lit
constexpr int BAR_HEIGHT = 20;
constexpr int STATUS_MIN_WIDTH = 180;
constexpr int STATUS_PADDING = 16;  // the cell's margins around its text
constexpr int NAME_MIN_WIDTH = 200;

// The headers as written (COLUMNS) and the keys of the texts shown for them.
constexpr std::array<const char*, 7> HEADER_KEYS{nullptr,         "task.col_name",     "task.col_size",
                                                 "task.col_status", "task.col_progress", "task.col_speed",
                                                 "task.col_actions"};

// What a written state means for a row's buttons and for the clean-up. Decided from the
// state the page wrote or the key of the message it wrote, never from a shown text, so
// every language lights the same buttons:
//   Finished  ended well: both buttons unlit, removed by the clean-up;
//   Ended     failed or cancelled: both buttons unlit, the row stays;
//   Active    the task runs: play lit (greyed), pause unlit;
//   Paused    pause lit, the row is marked paused;
//   Pending   both buttons unlit, the paused mark cleared;
//   Other     a state that says nothing about the buttons (a download's file name, a
//             wait): buttons and paused mark stay as they are.
enum class RowKind { Finished, Ended, Active, Paused, Pending, Other };

// The states the pages write, the keys of the texts the user reads for them, and what
// they mean.
struct StateText {
    // Compared whole and case-sensitively with the status a page passes in, so a changed spelling
    // on either side turns the row into RowKind::Other.
    const char* written;
    const char* key;
    RowKind kind;
};
// written_states() copies this table index by index, and a match there is used to read `key` and
// `kind` here. The order of the entries is otherwise free, as each written text occurs once.
constexpr StateText STATE_TEXTS[] = {
    {"Pending", "task.pending", RowKind::Pending},
    {"Processing", "task.processing", RowKind::Active},
    {"I/O Check", "task.io_check", RowKind::Other},
    {"Dupe Check", "task.dupe_check", RowKind::Other},
    {"Auto-Inject", "task.auto_inject", RowKind::Other},
    {"Packing", "task.packing", RowKind::Active},
    {"Generating PAR2", "task.par2", RowKind::Active},
    {"Uploading", "task.uploading", RowKind::Active},
    {"Completed", "task.completed", RowKind::Finished},
    // An upload skipped as already posted has ended as surely as a completed one.
    {"Duplicate", "task.duplicate", RowKind::Finished},
    {"Paused", "task.paused", RowKind::Paused},
    {"Stopped", "task.stopped", RowKind::Other},
    {"Downloading", "task.downloading", RowKind::Other},
    {"Cancelled", "task.cancelled", RowKind::Ended},
    {"Failed", "task.failed", RowKind::Ended},
    {"Not delivered", "task.not_delivered", RowKind::Ended},
    {"\u26A0 Extraction", "task.extract_warn", RowKind::Other},
    {"\u274C Extraction", "task.extract_failed", RowKind::Other},
    {"\u23F8 Disk Guard", "task.disk_guard", RowKind::Other},
};
// A failure with its reason: "Failed: " and the reason (a text, or a message shown in the
// user's language).
constexpr const char* FAILED_PREFIX = "Failed: ";

// The messages (made by tr_message) a row may show that mean something for its buttons;
// any other message is RowKind::Other.
struct MessageKind {
    const char* key;
    RowKind kind;
};
constexpr MessageKind MESSAGE_KINDS[] = {
    // The upload's summary: a whole upload still finishes (its NZB and history follow),
    // a pause parks it, the rest end the run.
    {"engine.upload_done", RowKind::Active},
    {"engine.upload_paused", RowKind::Paused},
    {"engine.upload_incomplete", RowKind::Ended},
    {"engine.upload_cancelled", RowKind::Ended},
    {"wh.no_upload_provider", RowKind::Ended},
    {"wh.no_download_provider", RowKind::Ended},
    {"dl.run_done", RowKind::Finished},
};

// The written states as texts, made once (rows are looked up by the thousand).
const std::array<QString, std::size(STATE_TEXTS)>& written_states() {
    // Built on the first call and kept for the life of the program, so later lookups compare ready
    // QStrings instead of decoding UTF-8 for every row.
    static const auto states = [] {
        std::array<QString, std::size(STATE_TEXTS)> out;
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = QString::fromUtf8(STATE_TEXTS[i].written);
        return out;
    }();
    return states;
}

// Tries the fixed states first, then the failure prefix, then the message key. "Failed" matches
// the table, "Failed: disk full" is caught by the prefix, and both give Ended. A text with an
// empty key cannot match a message and falls through to Other, so an unknown status leaves the
// buttons alone.
RowKind kind_of(const QString& status) {
    const auto& states = written_states();
    for (std::size_t i = 0; i < states.size(); ++i) {
        if (status == states[i]) return STATE_TEXTS[i].kind;
    }
    if (status.startsWith(QLatin1String(FAILED_PREFIX))) return RowKind::Ended;
    const std::string key = message_key(status);
    for (const MessageKind& m : MESSAGE_KINDS) {
        if (!key.empty() && key == m.key) return m.kind;
    }
    return RowKind::Other;
}

// The square of button `index` inside an actions cell.
QRect button_in_cell(const QRect& cell, int index) {
    // Painting and hit testing both go through this function, so a change of the 4 pixel inset or
    // the step moves the picture and the clickable area together.
    const int x = cell.left() + 4 + index * (QueueTable::BUTTON_SIZE + QueueTable::BUTTON_GAP);
    const int y = cell.top() + (cell.height() - QueueTable::BUTTON_SIZE) / 2;
    return QRect(x, y, QueueTable::BUTTON_SIZE, QueueTable::BUTTON_SIZE);
}

struct ButtonLook {
    QColor background;
    QColor text;
    QColor border;
};

// The order of the tests decides which look wins. Remove ignores `lit`, a lit play button ignores
// the pointer, and the lit case left after those two is pause, in amber. Hover therefore shows
// only on remove and on unlit buttons.
ButtonLook look_for(int index, bool lit, bool hovered) {
    if (index == static_cast<int>(QueueTable::Button::Remove)) {
        return hovered ? ButtonLook{QColor(255, 23, 68, 38), QColor("#ff1744"), QColor("#ff1744")}
                       : ButtonLook{Qt::transparent, QColor("#ff5252"), QColor("#3a0a0a")};
    }
    if (lit && index == static_cast<int>(QueueTable::Button::Play)) {
        // The task runs: ▶ has nothing to start, so it rests greyed (a lit green ▶ read as
        // "start"), also under the pointer.
        return {Qt::transparent, QColor("#45455e"), QColor("#22223a")};
    }
    if (lit) return {QColor(255, 171, 0, 38), QColor("#ffab00"), QColor("#ffab00")};
    return hovered ? ButtonLook{QColor(0, 212, 255, 26), QColor("#00d4ff"), QColor("#00d4ff")}
                   : ButtonLook{Qt::transparent, QColor("#8888aa"), QColor("#2a2a44")};
}

// Paints the checkbox, progress and action columns from the row's data; the text columns
// are left to the standard delegate.
class QueueTableDelegate : public QStyledItemDelegate {
public:
    // The table is both the parent, which deletes the delegate, and the source of the hover state
    // read while painting.
    explicit QueueTableDelegate(QueueTable* table) : QStyledItemDelegate(table), _table(table) {}

    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const int column = index.column();
        if (column != CHECK && column != PROGRESS && column != ACTIONS) {
            QStyledItemDelegate::paint(p, option, index);
            return;
        }
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        // With text and check indicator taken out, the style draws only the cell's background,
        // alternating colour and selection; the cell's own content is painted on top of that
        // afterwards.
        opt.text.clear();
        opt.features &= ~QStyleOptionViewItem::HasCheckIndicator;
        const QWidget* widget = option.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, p, widget);

        p->save();
        if (column == CHECK) {
            QStyleOptionViewItem check = opt;
            const QSize box(16, 16);
            // QRect::center() rounds down, which the `- 1` makes up for. In a cell 40 pixels wide
            // starting at 0 the centre is 19, so the box covers 12 to 27 and leaves 12 pixels on
            // either side.
            check.rect = QRect(option.rect.center() - QPoint(box.width() / 2 - 1, box.height() / 2 - 1), box);
            // Both flags are cleared first, so that the state taken from the row is the only one
            // the style sees.
            check.state &= ~(QStyle::State_On | QStyle::State_Off);
            check.state |= index.data(Qt::CheckStateRole).toInt() == Qt::Checked ? QStyle::State_On : QStyle::State_Off;
            style->drawPrimitive(QStyle::PE_IndicatorItemViewItemCheck, &check, p, widget);
        } else if (column == PROGRESS) {
            const QRect r = option.rect.adjusted(4, 0, -4, 0);
            // NeonProgressBar::paint draws at the painter's origin, so the origin is moved into
            // the cell. In a cell 40 pixels high the bar starts 10 pixels down.
            p->translate(r.left(), r.top() + (r.height() - BAR_HEIGHT) / 2);
            NeonProgressBar::paint(*p, QSize(r.width(), BAR_HEIGHT), index.data(PROGRESS_ROLE).toDouble());
        } else {
            paint_buttons(p, option.rect, index);
        }
        // Undoes the shifted origin, the pen, the brush and the antialiasing, since the view goes
        // on to paint other cells with the same painter.
        p->restore();
    }

private:
    void paint_buttons(QPainter* p, const QRect& cell, const QModelIndex& index) const {
        const int looks = index.data(LOOKS_ROLE).toInt();
        const QueueTable::Hover hover = _table->hover();
        p->setRenderHint(QPainter::Antialiasing);
        for (int i = 0; i < 3; ++i) {
            // The bits and the button positions run in opposite order: bit 0 is play, the second
            // button, and bit 1 is pause, the first. The remove button at index 2 has no light.
            const bool lit = (i == 1 && (looks & 1)) || (i == 0 && (looks & 2));
            const bool hovered = hover.row == index.row() && hover.button == i;
            const ButtonLook look = look_for(i, lit, hovered);
            // Half a pixel inwards puts the centre of the 1 pixel border on pixel centres, so
            // antialiasing does not smear it over two pixels.
            const QRectF r = QRectF(button_in_cell(cell, i)).adjusted(0.5, 0.5, -0.5, -0.5);
            p->setPen(QPen(look.border, 1));
            p->setBrush(look.background);
            p->drawRoundedRect(r, 4, 4);
            paint_symbol(p, r.center(), i, look.text);
        }
    }

    // The pause bars, the play triangle and the remove cross, drawn as shapes so that no
    // colour emoji font replaces them.
    static void paint_symbol(QPainter* p, const QPointF& c, int index, const QColor& colour) {
        if (index == static_cast<int>(QueueTable::Button::Remove)) {
            p->setPen(QPen(colour, 1.8, Qt::SolidLine, Qt::RoundCap));
            p->drawLine(c + QPointF(-4.5, -4.5), c + QPointF(4.5, 4.5));
            p->drawLine(c + QPointF(-4.5, 4.5), c + QPointF(4.5, -4.5));
            return;
        }
        p->setPen(Qt::NoPen);
        p->setBrush(colour);
        if (index == static_cast<int>(QueueTable::Button::Pause)) {
            // The bars span 4.5 pixels to each side of the centre with a gap of 2 pixels between
            // them.
            p->drawRoundedRect(QRectF(c.x() - 4.5, c.y() - 6, 3.5, 12), 1, 1);
            p->drawRoundedRect(QRectF(c.x() + 1, c.y() - 6, 3.5, 12), 1, 1);
            return;
        }
        // The tip reaches further from the centre than the base does (6 against 3.5), which keeps
        // the triangle's centre of mass within half a pixel of the button's centre.
        const QPointF triangle[] = {c + QPointF(-3.5, -6.5), c + QPointF(6, 0), c + QPointF(-3.5, 6.5)};
        p->drawPolygon(triangle, 3);
    }

    QueueTable* _table;
};

}  // namespace

// The rows of a QueueTable as the view sees them: the table's records, read in place.
// `_shown` rows are known to the view; the table adds the rest in one insertion.
class QueueTableModel : public QAbstractTableModel {
public:
    explicit QueueTableModel(QueueTable* table) : QAbstractTableModel(table), _table(table) {}

    // A valid parent has no children because the table is flat. The count is what the view has
    // been told, not the size of `_data`.
    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : _shown; }
    int columnCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(QueueTable::COLUMNS.size());
    }

    QVariant data(const QModelIndex& index, int role) const override {
        // Records past `_shown` exist already but have not been announced, so they are not handed
        // out.
        if (!index.isValid() || index.row() >= _shown) return {};
        const QueueTable::RowState& r = _table->_data[static_cast<std::size_t>(index.row())];
        const int column = index.column();
        if (role == Qt::DisplayRole || role == Qt::EditRole) {
            switch (column) {
                case NAME: return r.name;
                case SIZE: return r.size;
                case STATUS: return r.shown_status;
                case SPEED: return r.speed;
                // Progress and actions answer with an empty text because their content is painted
                // from the private roles; the checkbox column has no text at all.
                default: return column == PROGRESS || column == ACTIONS ? QVariant(QString()) : QVariant();
            }
        }
        // Names and states may be cut in their cells; the tip shows them whole.
        if (role == Qt::ToolTipRole && column == NAME) return r.name;
        if (role == Qt::ToolTipRole && column == STATUS) return r.status_tip.isEmpty() ? r.shown_status : r.status_tip;
        if (role == Qt::CheckStateRole && column == CHECK) return r.checked ? Qt::Checked : Qt::Unchecked;
        if (role == PROGRESS_ROLE && column == PROGRESS) return r.progress;
        // Packs the lights into the bits LOOKS_ROLE describes: only play lit gives 1, only pause
        // lit gives 2.
        if (role == LOOKS_ROLE && column == ACTIONS) return (r.play_lit ? 1 : 0) | (r.pause_lit ? 2 : 0);
        return {};
    }

    Qt::ItemFlags flags(const QModelIndex& index) const override {
        // The checkbox is not marked user-checkable, so the view does not toggle it by itself;
        // mouseReleaseEvent does.
        return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;  // shown, never edited
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (role != Qt::DisplayRole) return {};
        if (orientation == Qt::Vertical) return section + 1;
        return section >= 0 && section < _table->_headers.size() ? QVariant(_table->_headers[section]) : QVariant();
    }

    int shown() const { return _shown; }
    // The view learns of rows `_shown`..`total - 1`.
    void show_rows(int total) {
        // Makes repeated calls harmless: a publish that was queued before a direct one finds
        // nothing left to add. With 3 rows shown and a total of 10, rows 3 to 9 are inserted. The
        // records must be in `_data` before this is called.
        if (total <= _shown) return;
        beginInsertRows({}, _shown, total - 1);
        _shown = total;
        endInsertRows();
    }
    // Rows `first`..`last` leave; the caller drops their records in between.
    template <typename Drop>
    void remove_rows(int first, int last, Drop drop) {
        // Qt needs the begin call before the records go and the end call after them, and `_shown`
        // has to agree with `_data` by the time endRemoveRows lets the view read again. That is
        // why the erasing is passed in as `drop`.
        beginRemoveRows({}, first, last);
        drop();
        _shown -= last - first + 1;
        endRemoveRows();
    }
    // The rows change all at once (many scattered rows leave): the caller rebuilds the
    // records in between; the view then shows all of them.
    template <typename Rebuild>
    void reset_rows(Rebuild rebuild) {
        beginResetModel();
        rebuild();
        // Counts all the records left, including rows that had not been announced before, so a
        // publish still queued has nothing to do for them.
        _shown = static_cast<int>(_table->_data.size());
        endResetModel();
    }
    void cells_changed(int row, int first, int last, const QList<int>& roles = {}) {
        // A change to a row the view does not know yet needs no signal, because the coming
        // insertion makes the view read the record as it is then.
        if (row < _shown) emit dataChanged(index(row, first), index(row, last), roles);
    }
    void column_changed(int column) {
        if (_shown > 0) emit dataChanged(index(0, column), index(_shown - 1, column));
    }
    void headers_changed() { emit headerDataChanged(Qt::Horizontal, 0, columnCount() - 1); }

private:
    QueueTable* _table;
    int _shown = 0;
};

// The English headers, shown where no translator is set or a column has no text key. Their number
// is also the model's column count.
const QStringList QueueTable::COLUMNS{"", "Name", "Size", "Status", "Progress", "Speed", "Actions"};

QueueTable::QueueTable(QWidget* parent) : QTableView(parent), _model(new QueueTableModel(this)) {
    setModel(_model);
    setAlternatingRowColors(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setItemDelegate(new QueueTableDelegate(this));
    // Without tracking, Qt reports mouse moves only while a button is held down, and the painted
    // buttons would not light up under the pointer.
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
    setWordWrap(false);
    verticalHeader()->setVisible(false);
    verticalHeader()->setDefaultSectionSize(40);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);

    QHeaderView* header = horizontalHeader();
    // The 0 for the name column is a placeholder: that column stretches over the room the fixed
    // ones leave, and the loop skips its width.
    constexpr std::array<int, 7> widths{40, 0, 100, STATUS_MIN_WIDTH, 180, 100, 120};
    for (int col = 0; col < static_cast<int>(widths.size()); ++col) {
        if (col == NAME) {
            header->setSectionResizeMode(col, QHeaderView::Stretch);
            continue;
        }
        header->setSectionResizeMode(col, QHeaderView::Fixed);
        header->resizeSection(col, widths[static_cast<std::size_t>(col)]);
    }

    _select_all_cb = new QCheckBox;
    _select_all_cb->setStyleSheet("QCheckBox { background: transparent; }");
    connect(_select_all_cb, &QCheckBox::stateChanged, this, &QueueTable::_toggle_select_all);
    // A header section cannot hold a widget, so the checkbox sits in a child widget laid over the
    // first section. It does not follow that section by itself and has to be placed again after a
    // resize or a show.
    _header_cb_widget = new QWidget(header);
    auto* cb_layout = new QHBoxLayout(_header_cb_widget);
    cb_layout->addWidget(_select_all_cb);
    cb_layout->setAlignment(Qt::AlignCenter);
    cb_layout->setContentsMargins(0, 0, 0, 0);
    connect(header, &QHeaderView::sectionResized, this, [this] { _reposition_header_cb(); });
    _reposition_header_cb();
}

// Turns a written status into the text for the user. Without a translator a message becomes its
// plain text less the first two characters, and any other status stays as written. With one, the
// fixed states are looked up by key, a failure keeps its reason inside a translated sentence, and
// everything else goes through render().
QString QueueTable::shown_state(const Translator* tr, const QString& status) {
    if (tr == nullptr) {
        const std::string text = status.toStdString();
        return is_tr_message(text) ? QString::fromStdString(plain_message(text).substr(2)) : status;
    }
    const auto& states = written_states();
    for (std::size_t i = 0; i < states.size(); ++i) {
        if (status == states[i]) return translate(tr, STATE_TEXTS[i].key);
    }
    if (status.startsWith(QLatin1String(FAILED_PREFIX))) {
        // Cuts off the 8 characters of the prefix: "Failed: disk full" leaves "disk full". The
        // reason is rendered separately because it may itself be a message.
        const std::string reason = status.mid(static_cast<qsizetype>(std::strlen(FAILED_PREFIX))).toStdString();
        return translate(tr, "task.failed_reason", {{"reason", tr->render(reason)}});
    }
    return QString::fromStdString(tr->render(status.toStdString()));
}

// Keeps the pointer for rows and updates that come later, so the translator has to live as long as
// the table uses it. Null returns the headers and states to their written form.
void QueueTable::set_translator(const Translator* tr) {
    _tr = tr;
    for (int col = 0; col < static_cast<int>(HEADER_KEYS.size()); ++col) {
        const char* key = HEADER_KEYS[static_cast<std::size_t>(col)];
        _headers[col] = key && tr ? translate(tr, key) : COLUMNS[col];
    }
    _model->headers_changed();
    // Measured again from zero, since the widest state in the new language can be narrower than in
    // the old one and the column would otherwise not shrink.
    _status_needed = 0;
    for (RowState& r : _data) {
        r.shown_status = shown_state(tr, r.status);
        _status_needed = std::max(_status_needed, fontMetrics().horizontalAdvance(r.shown_status) + STATUS_PADDING);
    }
    _model->column_changed(STATUS);
    _fit_status_column();
}

void QueueTable::_reposition_header_cb() {
    QHeaderView* header = horizontalHeader();
    _header_cb_widget->setGeometry(header->sectionPosition(CHECK), 0, header->sectionSize(CHECK), header->height());
}

void QueueTable::showEvent(QShowEvent* event) {
    QTableView::showEvent(event);
    _reposition_header_cb();
}

// The status column's limit depends on the width of the viewport, so it is worked out again after
// the base class has laid out the view.
void QueueTable::resizeEvent(QResizeEvent* event) {
    QTableView::resizeEvent(event);
    _fit_status_column();
}

// Gives the status column the width its widest text needs, as long as the name column keeps
// NAME_MIN_WIDTH. The other columns take 540 pixels as set up, so a viewport of 1000 leaves 260: a
// need of 300 gets 260, a need of 150 gets the minimum of 180. In a viewport of 800 only 60 are
// left; the status minimum wins and the name column gets less than 200.
void QueueTable::_fit_status_column() {
    QHeaderView* header = horizontalHeader();
    int others = 0;
    for (int col = 0; col < columnCount(); ++col) {
        if (col != NAME && col != STATUS) others += header->sectionSize(col);
    }
    const int room = viewport()->width() - others - NAME_MIN_WIDTH;
    const int width = std::max(STATUS_MIN_WIDTH, std::min(_status_needed, room));
    // Skipping an equal width avoids a needless sectionResized signal and layout pass, as this
    // runs on each resize of the table.
    if (header->sectionSize(STATUS) != width) header->resizeSection(STATUS, width);
}

// Returns null for an unknown id. The pointer leads into `_data`, so it must not be kept across
// anything that adds or removes rows.
QueueTable::RowState* QueueTable::_state(std::int64_t task_id) {
    auto it = _row.find(task_id);
    return it == _row.end() ? nullptr : &_data[static_cast<std::size_t>(it->second)];
}

const QueueTable::RowState* QueueTable::_state(std::int64_t task_id) const {
    auto it = _row.find(task_id);
    return it == _row.end() ? nullptr : &_data[static_cast<std::size_t>(it->second)];
}

void QueueTable::_changed(std::int64_t task_id, int first, int last) {
    if (auto it = _row.find(task_id); it != _row.end()) _model->cells_changed(it->second, first, last);
}

// Const because button_rect, a const query, may have to publish first. The flag is cleared so that
// the next added row queues a new call. Running it with nothing new to show does no harm.
void QueueTable::_publish() const {
    _publish_posted = false;
    _model->show_rows(static_cast<int>(_data.size()));
}

QString QueueTable::text_at(int row, int column) const {
    if (row < 0 || row >= rowCount()) return {};
    const RowState& r = _data[static_cast<std::size_t>(row)];
    switch (column) {
        case NAME: return r.name;
        case SIZE: return r.size;
        case STATUS: return r.shown_status;
        case SPEED: return r.speed;
        default: return {};
    }
}

// Adding an id that is already there only renames the row and replaces its size; status, progress,
// checkbox and button lights stay. A new row starts as "Pending" with a dash for the speed, and
// nothing is drawn until the queued publish runs.
void QueueTable::add_task_row(std::int64_t task_id, const QString& name, const QString& size_str) {
    if (RowState* existing = _state(task_id)) {
        if (existing->name == name && existing->size == size_str) return;
        existing->name = name;
        existing->size = size_str;
        _changed(task_id, NAME, SIZE);
        return;
    }
    RowState state;
    state.name = name;
    state.size = size_str;
    state.status = QStringLiteral("Pending");
    state.shown_status = shown_state(_tr, state.status);
    state.speed = QString::fromUtf8("\u2014");
    // Has to come before the push_back, while the size still equals the index the new record will
    // get.
    _row.emplace(task_id, static_cast<int>(_data.size()));
    _data.push_back(std::move(state));
    _order.push_back(task_id);
    // A burst of rows reaches the view as one insertion, on the next turn of the loop.
    if (!_publish_posted) {
        _publish_posted = true;
        // Bound to `this`, so the call is dropped if the table is destroyed before the event loop
        // gets to it.
        QMetaObject::invokeMethod(this, [this] { _publish(); }, Qt::QueuedConnection);
    }
}

// Every change of the lights goes through here, so the actions cell is repainted only when one of
// them really changes.
void QueueTable::_set_looks(std::int64_t task_id, RowState& state, bool play_lit, bool pause_lit) {
    if (state.play_lit == play_lit && state.pause_lit == pause_lit) return;
    state.play_lit = play_lit;
    state.pause_lit = pause_lit;
    _changed(task_id, ACTIONS, ACTIONS);
}

void QueueTable::_on_play_clicked(std::int64_t task_id) {
    if (RowState* state = _state(task_id)) _set_looks(task_id, *state, true, false);
    emit task_resume_requested(task_id);
}

// The button works as a toggle on the row's paused mark: a click on an unmarked row sets the mark
// and asks for a pause, the next one clears it and asks for the opposite. An id without a row
// still emits the pause request.
void QueueTable::_on_pause_clicked(std::int64_t task_id) {
    RowState* state = _state(task_id);
    if (state && state->paused) {
        state->paused = false;
        _set_looks(task_id, *state, false, false);
        emit task_unpause_requested(task_id);
        return;
    }
    if (state) {
        state->paused = true;
        _set_looks(task_id, *state, false, true);
    }
    // Emitted last, after the record is up to date: a connected slot sees the new marks, and if it
    // removes the row, `state` is not used again.
    emit task_pause_requested(task_id);
}

void QueueTable::_reset_buttons(std::int64_t task_id) {
    if (RowState* state = _state(task_id)) _set_looks(task_id, *state, false, false);
}

// Each argument has a value that means "leave as is": an empty status, a negative progress, an
// empty speed. A call with "", 42.5 and "" moves only the bar. An unknown id is ignored, so an
// update that arrives after its row was removed does nothing.
void QueueTable::update_task_row(std::int64_t task_id, const QString& status, double progress, const QString& speed) {
    RowState* state = _state(task_id);
    if (!state) return;
    if (!status.isEmpty()) {
        // Cleared even when the status repeats, so a tip has to be set after the update it belongs
        // to.
        state->status_tip.clear();
        if (state->status != status) {
            state->status = status;
            state->shown_status = shown_state(_tr, status);
            _changed(task_id, STATUS, STATUS);
            const int needed = fontMetrics().horizontalAdvance(state->shown_status) + STATUS_PADDING;
            // The column only grows here. Measuring all rows again on each update would be costly
            // with thousands of them, so it shrinks only on a change of translator or when the
            // table empties.
            if (needed > _status_needed) {
                _status_needed = needed;
                _fit_status_column();
            }
        }
        // Runs for a repeated status too, because a click may have changed the lights since the
        // last update. Only Paused and Pending touch the paused mark.
        switch (kind_of(status)) {
            case RowKind::Finished:
            case RowKind::Ended: _set_looks(task_id, *state, false, false); break;
            case RowKind::Active: _set_looks(task_id, *state, true, false); break;
            case RowKind::Paused:
                state->paused = true;
                _set_looks(task_id, *state, false, true);
                break;
            case RowKind::Pending:
                state->paused = false;
                _set_looks(task_id, *state, false, false);
                break;
            case RowKind::Other: break;
        }
    }
    if (progress >= 0) {
        // A value of 130 is stored as 100. NaN fails the comparison above and leaves the old
        // progress in place.
        const double clamped = std::min(progress, 100.0);
        if (state->progress != clamped) {
            state->progress = clamped;
            _changed(task_id, PROGRESS, PROGRESS);
        }
    }
    if (!speed.isEmpty() && state->speed != speed) {
        state->speed = speed;
        _changed(task_id, SPEED, SPEED);
    }
}

// An empty optional means there is no such row, which a row with an empty name would otherwise be
// confused with.
std::optional<QString> QueueTable::get_task_name(std::int64_t task_id) const {
    const RowState* state = _state(task_id);
    return state ? std::optional<QString>(state->name) : std::nullopt;
}

bool QueueTable::is_checked(std::int64_t task_id) const {
    const RowState* state = _state(task_id);
    return state && state->checked;
}

void QueueTable::set_checked(std::int64_t task_id, bool checked) {
    RowState* state = _state(task_id);
    if (!state || state->checked == checked) return;
    state->checked = checked;
    _changed(task_id, CHECK, CHECK);
}

// The ids come in row order, and rows the view has not been told of yet are included.
std::vector<std::int64_t> QueueTable::get_selected_ids() const {
    std::vector<std::int64_t> ids;
    for (std::size_t row = 0; row < _order.size(); ++row) {
        if (_data[row].checked) ids.push_back(_order[row]);
    }
    return ids;
}

// Writes the records directly and then reports the whole column once, instead of a signal per row.
void QueueTable::select_all(bool checked) {
    for (RowState& r : _data) r.checked = checked;
    _model->column_changed(CHECK);
}

void QueueTable::_toggle_select_all(int state) { select_all(state == Qt::Checked); }

void QueueTable::remove_task_row(std::int64_t task_id) {
    if (auto it = _row.find(task_id); it != _row.end()) _remove_rows({it->second});
}

// Ids without a row are skipped and repeated ids are harmless, as _remove_rows sorts the rows and
// drops duplicates.
void QueueTable::remove_task_rows(const std::vector<std::int64_t>& task_ids) {
    std::vector<int> rows;
    rows.reserve(task_ids.size());
    for (const std::int64_t id : task_ids) {
        if (auto it = _row.find(id); it != _row.end()) rows.push_back(it->second);
    }
    _remove_rows(std::move(rows));
}

void QueueTable::remove_selected() {
    std::vector<int> rows;
    for (std::size_t row = 0; row < _data.size(); ++row) {
        if (_data[row].checked) rows.push_back(static_cast<int>(row));
    }
    _remove_rows(std::move(rows));
}

// Goes by the written status, not the shown text, so the result is the same in each language.
// "Duplicate" counts as finished here, "Cancelled" and "Failed" do not.
std::vector<std::int64_t> QueueTable::completed_ids() const {
    std::vector<std::int64_t> ids;
    for (std::size_t row = 0; row < _order.size(); ++row) {
        if (kind_of(_data[row].status) == RowKind::Finished) ids.push_back(_order[row]);
    }
    return ids;
}

int QueueTable::remove_completed() {
    std::vector<int> rows;
    for (std::size_t row = 0; row < _data.size(); ++row) {
        if (kind_of(_data[row].status) == RowKind::Finished) rows.push_back(static_cast<int>(row));
    }
    // Read before the move below, after which `rows` can no longer be counted on for its size.
    const int removed = static_cast<int>(rows.size());
    _remove_rows(std::move(rows));
    return removed;
}

// All removals end here. The rows may come unsorted and with duplicates; the steps below rely on
// ascending, unique indices. Few contiguous runs are removed one by one, so the view keeps its
// state for the other rows, while many runs are handled by one model reset. The index map is
// repaired once at the end in both cases.
void QueueTable::_remove_rows(std::vector<int> rows) {
    if (rows.empty()) return;
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());

    // Hover and press are stored as row numbers, which would point at other tasks once rows have
    // moved up.
    _set_hover({});
    _pressed.reset();
    // Done while `_order` still matches the old row numbers, as it supplies the ids to erase.
    for (const int row : rows) _row.erase(_order[static_cast<std::size_t>(row)]);
    // The rows' texts are moved aside (once the view has no more reason to read them) and
    // freed in later turns; what leaves below is their shells.
    std::vector<RowState> removed;
    const auto set_aside = [&] {
        removed.reserve(rows.size());
        for (const int row : rows) removed.push_back(std::move(_data[static_cast<std::size_t>(row)]));
    };
    // Counts the gaps between neighbours and adds one: rows 2, 3, 4, 8, 9 break once, between 4
    // and 8, and make 2 runs.
    std::size_t runs = 1;
    for (std::size_t k = 1; k < rows.size(); ++k) runs += rows[k - 1] + 1 != rows[k] ? 1 : 0;
    if (runs > MAX_REMOVAL_RUNS) {
        // Scattered rows: one pass keeps the others, and the view reads the table afresh
        // once (each removal of a run would move every row below it, and the view's
        // sections with it).
        _model->reset_rows([&] {
            // Must come before the loop, which moves kept records into the slots of the removed
            // ones and would overwrite their contents.
            set_aside();
            std::size_t kept = 0;
            auto gone = rows.begin();
            // Kept rows slide down to `kept` while `gone` walks the sorted removal list alongside.
            // Removing 1 and 3 out of five rows leaves row 0 in place, moves 2 to 1 and 4 to 2,
            // and ends with `kept` at 3.
            for (std::size_t row = 0; row < _data.size(); ++row) {
                if (gone != rows.end() && static_cast<std::size_t>(*gone) == row) {
                    ++gone;
                    continue;
                }
                // Avoids moving a record onto itself in the stretch before the first removed row.
                if (kept != row) {
                    _data[kept] = std::move(_data[row]);
                    _order[kept] = _order[row];
                }
                ++kept;
            }
            _data.resize(kept);
            _order.resize(kept);
        });
    } else {
        _publish();  // the view knows every row before any leaves
        set_aside();
        // Bottom first, one removal per contiguous run, so the rows above keep their indices.
        for (std::size_t end = rows.size(); end > 0;) {
            // Starts at the last row of a run and walks back to its first. For rows 2, 3, 4, 8, 9
            // the first pass removes 8 to 9 and the second 2 to 4, whose indices the first has not
            // shifted.
            std::size_t start = end - 1;
            while (start > 0 && rows[start - 1] + 1 == rows[start]) --start;
            const int first = rows[start];
            const int last = rows[end - 1];
            _model->remove_rows(first, last, [&] {
                // Both containers lose the same range inside the model's begin and end calls, so
                // row and id still match when the view reads again.
                _data.erase(_data.begin() + first, _data.begin() + last + 1);
                _order.erase(_order.begin() + first, _order.begin() + last + 1);
            });
            end = start;
        }
    }
    // Renumber once, from the first row that moved.
    for (std::size_t row = static_cast<std::size_t>(rows.front()); row < _order.size(); ++row) {
        // Rows above the first removed one kept their index, so their map entries are still right.
        _row[_order[row]] = static_cast<int>(row);
    }
    // An empty table forgets the widest state it showed.
    if (_order.empty() && _status_needed > 0) {
        _status_needed = 0;
        _fit_status_column();
    }
    _released.release(std::move(removed));
}

std::optional<int> QueueTable::row_of(std::int64_t task_id) const {
    auto it = _row.find(task_id);
    return it == _row.end() ? std::nullopt : std::optional<int>(it->second);
}

bool QueueTable::is_paused(std::int64_t task_id) const {
    const RowState* state = _state(task_id);
    return state && state->paused;
}

// Gives the status as the page wrote it, not the translated text, so callers can compare it in any
// language.
QString QueueTable::status_of(std::int64_t task_id) const {
    const RowState* state = _state(task_id);
    return state ? state->status : QString();
}

// Stores the tip already translated. No change is signalled, because the view asks for a tip only
// when it is about to show one.
void QueueTable::set_status_tip(std::int64_t task_id, const QString& tip) {
    if (RowState* state = _state(task_id)) state->status_tip = shown_state(_tr, tip);
}

// Without a tip of its own the row answers with the written status, while the tip in the cell
// falls back to the shown text.
QString QueueTable::status_tip_of(std::int64_t task_id) const {
    const RowState* state = _state(task_id);
    return !state ? QString() : state->status_tip.isEmpty() ? state->status : state->status_tip;
}

std::optional<double> QueueTable::progress_of(std::int64_t task_id) const {
    const RowState* state = _state(task_id);
    return state ? std::optional<double>(state->progress) : std::nullopt;
}

bool QueueTable::play_lit(std::int64_t task_id) const {
    const RowState* state = _state(task_id);
    return state && state->play_lit;
}

bool QueueTable::pause_lit(std::int64_t task_id) const {
    const RowState* state = _state(task_id);
    return state && state->pause_lit;
}

// ---- mouse: the painted buttons and checkboxes ------------------------------------------

QRect QueueTable::button_rect(int row, Button button) const {
    // A row of a burst not yet shown is drawn once the view knows it.
    if (row >= _model->shown()) _publish();
    // The rectangle is in viewport coordinates, the same ones the mouse events use, and moves as
    // the table scrolls.
    return button_in_cell(visualRect(_model->index(row, ACTIONS)), static_cast<int>(button));
}

// Returns nothing for the gaps between the buttons and the rest of the cell, so a click there is
// treated as one on an ordinary cell.
std::optional<std::pair<int, QueueTable::Button>> QueueTable::_button_at(const QPoint& pos) const {
    const QModelIndex index = indexAt(pos);
    if (!index.isValid() || index.column() != ACTIONS) return std::nullopt;
    for (Button b : {Button::Pause, Button::Play, Button::Remove}) {
        if (button_rect(index.row(), b).contains(pos)) return std::make_pair(index.row(), b);
    }
    return std::nullopt;
}

// Repaints only the actions cells the pointer left and entered; the delegate reads the new hover
// when they are drawn. A negative row stands for no button.
void QueueTable::_set_hover(Hover hover) {
    if (hover.row == _hover.row && hover.button == _hover.button) return;
    const int old_row = _hover.row;
    _hover = hover;
    if (old_row >= 0) viewport()->update(visualRect(model()->index(old_row, ACTIONS)));
    if (hover.row >= 0) viewport()->update(visualRect(model()->index(hover.row, ACTIONS)));
}

void QueueTable::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        if (auto hit = _button_at(event->position().toPoint())) {
            _pressed = hit;
            event->accept();
            // The base class does not see a press on a button, so the click leaves the selection
            // alone.
            return;
        }
    }
    QTableView::mousePressEvent(event);
}

void QueueTable::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        const QPoint pos = event->position().toPoint();
        // The press is taken out before the click is handled, so nothing stale remains if the
        // handler removes rows. Only a release over the same button of the same row counts;
        // letting go elsewhere cancels the click. The event is kept from the base class either
        // way, as the press was.
        if (auto pressed = std::exchange(_pressed, std::nullopt)) {
            if (_button_at(pos) == pressed) _button_clicked(pressed->first, pressed->second);
            event->accept();
            return;
        }
        const QModelIndex index = indexAt(pos);
        // The whole cell of the first column toggles the row, not just the painted box.
        if (index.isValid() && index.column() == CHECK && index.row() < rowCount()) {
            const std::int64_t id = _order[static_cast<std::size_t>(index.row())];
            set_checked(id, !is_checked(id));
        }
    }
    QTableView::mouseReleaseEvent(event);
}

void QueueTable::mouseMoveEvent(QMouseEvent* event) {
    const auto hit = _button_at(event->position().toPoint());
    _set_hover(hit ? Hover{hit->first, static_cast<int>(hit->second)} : Hover{});
    QTableView::mouseMoveEvent(event);
}

// No move event arrives once the pointer is outside, so the last lit button has to be cleared
// here.
void QueueTable::leaveEvent(QEvent* event) {
    _set_hover({});
    QTableView::leaveEvent(event);
}

// Pause and play change the row at once and then emit their request. Remove only emits: the row
// stays until one of the removal methods is called.
void QueueTable::_button_clicked(int row, Button button) {
    if (row < 0 || row >= static_cast<int>(_order.size())) return;
    const std::int64_t id = _order[static_cast<std::size_t>(row)];
    switch (button) {
        case Button::Pause:
            _on_pause_clicked(id);
            break;
        case Button::Play:
            _on_play_clicked(id);
            break;
        case Button::Remove:
            emit task_remove_requested(id);
            break;
    }
}

}  // namespace corvan
