#pragma once

// ToggleSwitch: an on/off control drawn as a pill-shaped track with a round knob. Every
// change of the state (click, keyboard, setChecked, also while the switch's signals are
// blocked) slides the knob and blends the track colour over 150 ms. A left click flips the
// state once (toggled and stateChanged once, no clicked). Interface thread only.

#include <QCheckBox>
#include <QColor>

class QPropertyAnimation;

namespace corvan {

class ToggleSwitch : public QCheckBox {
    Q_OBJECT
    Q_PROPERTY(double position READ position WRITE setPosition)

public:
    explicit ToggleSwitch(QWidget* parent = nullptr, const QColor& track_on = QColor("#00d4ff"),
                          const QColor& track_off = QColor("#2a2a44"), const QColor& knob_color = QColor("#ffffff"),
                          int width = 48, int height = 24);

    // Knob position: 0.0 off (left), 1.0 on (right), in between while moving.
    double position() const { return _position; }
    void setPosition(double pos);

    QPropertyAnimation* animation() const { return _animation; }
    // The track colour drawn at the current position.
    QColor track_color() const;
    // Left edge of the knob at the current position.
    double knob_x() const;
    int knob_diameter() const { return _knob_diameter; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
    // Called by setChecked on every change, whether or not signals are blocked.
    void checkStateSet() override;

private:
    void _on_state_changed();

    QColor _track_on;
    QColor _track_off;
    QColor _knob_color;
    int _knob_margin = 3;
    int _knob_diameter;
    double _position;
    QPropertyAnimation* _animation;
};

}  // namespace corvan
