/*
 * Paints a checkbox as a sliding switch. State changes arrive in _on_state_changed through
 * checkStateSet or the stateChanged signal, and it animates the "position" property towards 0 or
 * 1. Each step goes through setPosition, which asks for a repaint, and paintEvent derives both the
 * knob's place and the track's colour from that one value.
 */
#include "gui/widgets/toggle_switch.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>

namespace corvan {

ToggleSwitch::ToggleSwitch(QWidget* parent, const QColor& track_on, const QColor& track_off, const QColor& knob_color,
                           int width, int height)
    : QCheckBox(parent),
      _track_on(track_on),
      _track_off(track_off),
      _knob_color(knob_color),
      _knob_diameter(height - 2 * 3),
      _position(isChecked() ? 1.0 : 0.0),
      _animation(new QPropertyAnimation(this, "position", this)) {
    setFixedSize(width, height);
    setCursor(Qt::PointingHandCursor);
    _animation->setDuration(150);
    _animation->setEasingCurve(QEasingCurve::InOutCubic);
    // setCheckState() changes the state without the hook above; its signal covers it.
    connect(this, &QCheckBox::stateChanged, this, &ToggleSwitch::_on_state_changed);
    setStyleSheet("QCheckBox { background: transparent; border: none; }QCheckBox::indicator { width: 0; height: 0; }");
}

void ToggleSwitch::setPosition(double pos) {
    _position = pos;
    update();
}

void ToggleSwitch::checkStateSet() {
    QCheckBox::checkStateSet();
    _on_state_changed();
}

void ToggleSwitch::_on_state_changed() {
    const double target = isChecked() ? 1.0 : 0.0;
    // One change may reach here through more than one hook; it starts one movement.
    if (_animation->state() == QAbstractAnimation::Running && _animation->endValue().toDouble() == target) return;
    if (_animation->state() != QAbstractAnimation::Running && _position == target) return;
    // The new movement starts where the knob is now, so a change back at position 0.4 returns from
    // 0.4 instead of jumping to an end first.
    _animation->stop();
    _animation->setStartValue(_position);
    _animation->setEndValue(target);
    _animation->start();
}

// The style sheet shrinks the indicator to nothing, so the whole widget is made the click area.
bool ToggleSwitch::hitButton(const QPoint& pos) const { return rect().contains(pos); }

// The base handler is not called, so a mouse click does not emit clicked(); code that reacts to
// the switch must use toggled() or stateChanged(). setDown(false) ends the pressed state that the
// base class's press handler began.
void ToggleSwitch::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    setDown(false);
    setChecked(!isChecked());
}

QColor ToggleSwitch::track_color() const {
    auto blend = [this](int off, int on) { return static_cast<int>(off + (on - off) * _position); };
    return QColor(blend(_track_off.red(), _track_on.red()), blend(_track_off.green(), _track_on.green()),
                  blend(_track_off.blue(), _track_on.blue()));
}

double ToggleSwitch::knob_x() const {
    // The knob keeps the same margin at both ends: with width 50, diameter 20 and margin 3, it
    // runs from 3 to 27, where its right edge is at 47.
    return _knob_margin + _position * (width() - _knob_diameter - 2 * _knob_margin);
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double radius = height() / 2.0;
    p.setPen(Qt::NoPen);
    p.setBrush(track_color());
    p.drawRoundedRect(QRectF(0, 0, width(), height()), radius, radius);

    const double kx = knob_x();
    const double ky = _knob_margin;
    // The shadow is drawn first, one pixel down and right, so the knob covers all but its rim.
    p.setBrush(QColor(0, 0, 0, 40));
    p.drawEllipse(QRectF(kx + 1, ky + 1, _knob_diameter, _knob_diameter));
    p.setBrush(_knob_color);
    p.drawEllipse(QRectF(kx, ky, _knob_diameter, _knob_diameter));
}

}  // namespace corvan
