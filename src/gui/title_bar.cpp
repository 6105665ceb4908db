#include "gui/title_bar.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QWindow>

namespace corvan {

namespace {

struct ButtonSpec {
    const char* name;
    const char* glyph;
    const char* hover_bg;
    void (TitleBar::*action)();
};

QString button_style(const QString& name, const QString& hover_bg) {
    return QStringLiteral(
               "QPushButton#%1 {  background-color: transparent; color: #8888aa;  border: none; font-size: 14px; "
               "font-weight: bold;  padding: 0px; min-width: 36px; max-width: 36px;  min-height: 36px; max-height: "
               "36px;}QPushButton#%1:hover {  background-color: %2; color: #ffffff;}")
        .arg(name, hover_bg);
}

}  // namespace

TitleBar::TitleBar(QWidget* window, const QString& title) : QWidget(window), _window(window) {
    setObjectName("corvanTitleBar");
    setFixedHeight(36);
    setAutoFillBackground(true);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 0, 6, 0);
    layout->setSpacing(0);

    _title = new QLabel(title);
    _title->setTextFormat(Qt::PlainText);
    _title->setStyleSheet(
        "color: #6688aa; font-size: 12px; font-weight: bold; letter-spacing: 1px; border: none; background: "
        "transparent;");
    _title->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(_title);
    layout->addStretch();

    static const ButtonSpec buttons[] = {
        {"titleMinBtn", "\u2014", "#1a1a2e", &TitleBar::_minimize},
        {"titleMaxBtn", "\u25A1", "#1a1a2e", &TitleBar::_maximize},
        {"titleCloseBtn", "\u2715", "#ff1744", &TitleBar::_close},
    };
    for (const ButtonSpec& button : buttons) {
        auto* btn = new QPushButton(QString::fromUtf8(button.glyph));
        btn->setObjectName(button.name);
        btn->setFixedSize(36, 36);
        btn->setCursor(Qt::PointingHandCursor);
        btn->setFocusPolicy(Qt::NoFocus);
        btn->setStyleSheet(button_style(button.name, button.hover_bg));
        connect(btn, &QPushButton::clicked, this, button.action);
        layout->addWidget(btn);
    }
}

void TitleBar::_minimize() { _window->showMinimized(); }

void TitleBar::_maximize() {
    if (_window->isMaximized()) {
        _window->showNormal();
    } else {
        _window->showMaximized();
    }
}

void TitleBar::_close() { _window->close(); }

// The move starts only once the pointer has travelled the drag distance with the button
// held: a system move begun on the press would take the pointer from the window, and a
// window manager would then never deliver the second click of a double click.
void TitleBar::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    _drag_pos.reset();
    _press_pos = event->globalPosition().toPoint();
}

void TitleBar::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton)) return;
    const QPoint at = event->globalPosition().toPoint();
    if (_drag_pos) {
        _window->move(at - *_drag_pos);
        return;
    }
    if (!_press_pos || (at - *_press_pos).manhattanLength() < QApplication::startDragDistance()) return;
    const QPoint pressed = *_press_pos;
    _press_pos.reset();
    if (QWindow* handle = _window->windowHandle(); handle && handle->startSystemMove()) return;
    _drag_pos = pressed - _window->frameGeometry().topLeft();
    _window->move(at - *_drag_pos);
}

void TitleBar::mouseReleaseEvent(QMouseEvent*) {
    _drag_pos.reset();
    _press_pos.reset();
}

void TitleBar::mouseDoubleClickEvent(QMouseEvent*) { _maximize(); }

void TitleBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), _bg_color);
    p.setPen(QPen(QColor("#2a2a44"), 1));
    p.drawLine(0, height() - 1, width(), height() - 1);
}

}  // namespace corvan
