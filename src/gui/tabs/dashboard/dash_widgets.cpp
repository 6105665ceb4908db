/*
 * Builds the card and the task row the dashboard is laid out with. A row creates its labels, bar
 * and layout once in its constructor; set_content then compares a new record with what is shown
 * and writes the parts that differ, because setting a style sheet or a text costs a restyle or a
 * new layout. The shown name is derived from the stored full name and the label's width, so a new
 * name and a resize both go through _show_name. A press reports the id from the latest
 * set_content.
 */
#include "gui/tabs/dashboard/dash_widgets.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

#include <algorithm>

#include "gui/widgets/progress_bar.h"

namespace corvan {

namespace {
// QLabel derives from QFrame, so these QFrame rules also match the labels inside a row. That is
// why the labels set their own transparent background and no border.
const char* const ROW_SELECTED = "QFrame { background: #1a1a3a; border: 1px solid #00d4ff; border-radius: 6px; }";
const char* const ROW_NORMAL =
    "QFrame { background: #13132a; border: 1px solid #1e2a44; border-radius: 6px; }"
    "QFrame:hover { border-color: #00d4ff40; background: #16162e; }";
}  // namespace

DashCard::DashCard(const QString& title, QWidget* parent) : QFrame(parent) {
    // The style sheet selects by this name, so the card's border and background are not passed on
    // to the frames and labels placed inside it.
    setObjectName("dashCard");
    setStyleSheet("QFrame#dashCard {   background-color: #13132a;   border: 1px solid #1e2a44;   border-radius: 10px; }");
    _layout = new QVBoxLayout(this);
    _layout->setContentsMargins(20, 20, 20, 20);
    _layout->setSpacing(8);
    if (!title.isEmpty()) {
        auto* label = new QLabel(title);
        label->setStyleSheet(
            "color: #6688aa; font-size: 11px; font-weight: bold; letter-spacing: 1px; text-transform: uppercase; "
            "background: transparent; border: none;");
        _layout->addWidget(label);
    }
}

TaskRow::TaskRow(QWidget* parent) : QFrame(parent) {
    setFixedHeight(44);
    setCursor(Qt::PointingHandCursor);
    auto* lay = new QHBoxLayout(this);
    lay->setContentsMargins(10, 4, 10, 4);
    lay->setSpacing(8);
    _name = new QLabel;
    // File names are shown literally, even when they contain something that looks like markup.
    _name->setTextFormat(Qt::PlainText);
    _name->setStyleSheet("color: #e0e0f0; font-size: 11px; font-weight: bold; background: transparent; border: none;");
    _size = new QLabel;
    _size->setStyleSheet("color: #8888aa; font-size: 10px; background: transparent; border: none;");
    _bar = new NeonProgressBar;
    _bar->setFixedSize(120, 14);
    _badge = new QLabel;
    _badge->setAlignment(Qt::AlignCenter);
    _badge->setTextFormat(Qt::PlainText);
    // The name takes the room the row has and is elided in the middle to it: a long file
    // name must not widen the row past its list (the row's tooltip has the whole path).
    _name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _name->installEventFilter(this);
    lay->addWidget(_name, 1);
    lay->addWidget(_size);
    lay->addWidget(_bar);
    lay->addWidget(_badge);
    // Presses reach the row; the row shows the tooltips of its parts itself.
    for (QWidget* w : std::initializer_list<QWidget*>{_name, _size, _bar, _badge}) {
        w->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
}

void TaskRow::set_content(const Content& c) {
    _id = c.id;
    // _styled lets the first call through: a new row starts with _selected false, so an unselected
    // first record would compare as unchanged and leave the row unstyled.
    if (!_styled || c.selected != _selected) setStyleSheet(c.selected ? ROW_SELECTED : ROW_NORMAL);
    _styled = true;
    _selected = c.selected;
    // Compared with the stored name, not with the label's text, which may be the elided form.
    if (_full_name != c.name) {
        _full_name = c.name;
        _show_name();
    }
    setToolTip(c.badge_tooltip.isEmpty() ? c.tooltip : c.tooltip + "\n" + c.badge_tooltip);
    if (_size->text() != c.size) _size->setText(c.size);
    if (_bar->value() != c.progress) _bar->setValue(c.progress);
    if (_badge->text() != c.badge) _badge->setText(c.badge);
    const QString style = QString("color: ") + c.fg + "; background: " + c.bg +
                          "; font-size: 9px; font-weight: bold; border: 1px solid " + c.fg +
                          "; border-radius: 3px; padding: 2px 4px;";
    if (_badge->styleSheet() != style) _badge->setStyleSheet(style);
    // At least the row's width for badges, wider for a longer word (other languages).
    QFont badge_font = _badge->font();
    badge_font.setPixelSize(9);
    badge_font.setBold(true);
    // Measured in the 9 px bold font the style sheet asks for; 12 covers 4 px padding and 1 px
    // border on both sides, with 2 to spare. A 60 px word gives 72 and keeps the default 90, a 100
    // px word gives 112.
    const int width = std::max(c.badge_width, QFontMetrics(badge_font).horizontalAdvance(c.badge) + 12);
    if (_badge->width() != width || _badge->minimumWidth() != width) _badge->setFixedWidth(width);
}

void TaskRow::_show_name() {
    _name->ensurePolished();  // the style sheet's font decides the width
    const QString shown = _name->fontMetrics().elidedText(_full_name, Qt::ElideMiddle, _name->contentsRect().width());
    if (_name->text() != shown) _name->setText(shown);
}

bool TaskRow::eventFilter(QObject* watched, QEvent* event) {
    // The label ignores its text's width, so the new text does not ask the layout for another
    // size. The event still goes on to the base class.
    if (watched == _name && event->type() == QEvent::Resize) _show_name();
    return QFrame::eventFilter(watched, event);
}

QString TaskRow::name_text() const { return _full_name; }
QString TaskRow::size_text() const { return _size->text(); }
QString TaskRow::badge_text() const { return _badge->text(); }
QString TaskRow::badge_style() const { return _badge->styleSheet(); }
int TaskRow::badge_width() const { return _badge->minimumWidth(); }
double TaskRow::progress() const { return _bar->value(); }

void TaskRow::mousePressEvent(QMouseEvent* event) {
    event->accept();
    emit pressed(_id);
}

}  // namespace corvan
