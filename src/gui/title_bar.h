#pragma once

// TitleBar: the painted title bar of the frameless main window: title text, minimise,
// maximise/restore and close buttons. A left-button drag moves the window through the
// platform's own move (which also works where a program may not place its windows, as
// on Wayland); where the platform offers none, the bar moves the window itself. A
// double-click toggles maximised and normal size. Interface thread only.

#include <optional>

#include <QPoint>
#include <QWidget>

class QLabel;
class QPushButton;

namespace corvan {

class TitleBar : public QWidget {
    Q_OBJECT

public:
    TitleBar(QWidget* window, const QString& title);

    void _minimize();
    void _maximize();
    void _close();

    QLabel* title_label() const { return _title; }
    // The drag offset while the bar itself moves the window.
    std::optional<QPoint> drag_offset() const { return _drag_pos; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* _window;
    std::optional<QPoint> _drag_pos;
    std::optional<QPoint> _press_pos;  // left button down here, no move yet
    QColor _bg_color{"#161633"};
    QLabel* _title;
};

}  // namespace corvan
