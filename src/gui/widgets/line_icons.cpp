/*
 * Draws each icon as vector strokes in a 16 by 16 box and renders it once per scale and mode. The
 * two widget helpers use these icons: one makes a button, the other adds a checkable action whose
 * state drives both the echo mode and the icon.
 */
#include "gui/widgets/line_icons.h"

#include <QAction>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>

#include <functional>

namespace corvan {

namespace {

const QColor DIM("#8888aa");
const QColor ACCENT("#00d4ff");
constexpr int SIZE = 16;

// One icon from a drawing in a 16x16 box, at 1x and 2x, dim and (active) accent.
QIcon drawn(const std::function<void(QPainter&, const QColor&)>& draw) {
    QIcon icon;
    for (const int scale : {1, 2}) {
        for (const auto& [mode, colour] : {std::pair{QIcon::Normal, DIM}, std::pair{QIcon::Active, ACCENT}}) {
            QPixmap pm(SIZE * scale, SIZE * scale);
            // With the ratio set, the painter works in 16-unit coordinates at either scale: at 2x
            // the pixmap is 32 pixels wide and x = 14.5 lands at pixel 29. It must be set before
            // the painter is created.
            pm.setDevicePixelRatio(scale);
            // A new pixmap holds undefined pixels, so it is cleared before drawing.
            pm.fill(Qt::transparent);
            QPainter p(&pm);
            p.setRenderHint(QPainter::Antialiasing);
            draw(p, colour);
            // Painting has to end before the pixmap is copied into the icon.
            p.end();
            icon.addPixmap(pm, mode);
        }
    }
    return icon;
}

}  // namespace

QIcon folder_icon() {
    return drawn([](QPainter& p, const QColor& c) {
        QPainterPath path;
        // The outline rises into a tab at the top left; the line drawn after it at y = 7.5 marks
        // the front flap.
        path.moveTo(1.5, 4);
        path.lineTo(6, 4);
        path.lineTo(7.5, 5.5);
        path.lineTo(14.5, 5.5);
        path.lineTo(14.5, 13);
        path.lineTo(1.5, 13);
        path.closeSubpath();
        p.setPen(QPen(c, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(path);
        p.drawLine(QPointF(1.5, 7.5), QPointF(14.5, 7.5));
    });
}

QIcon eye_icon(bool struck) {
    return drawn([struck](QPainter& p, const QColor& c) {
        QPainterPath lid;
        lid.moveTo(1.5, 8);
        // The curve only reaches halfway to its control point: the lids peak at y = 4.75 and
        // 11.25, leaving room for the pupil, which spans 5.8 to 10.2.
        lid.quadTo(8, 1.5, 14.5, 8);
        lid.quadTo(8, 14.5, 1.5, 8);
        p.setPen(QPen(c, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(lid);
        p.setBrush(c);
        p.drawEllipse(QPointF(8, 8), 2.2, 2.2);
        if (struck) {
            p.setPen(QPen(c, 1.6, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(2.5, 13.5), QPointF(13.5, 2.5));
        }
    });
}

QPushButton* make_folder_button(const QString& tooltip, QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setObjectName(QStringLiteral("folderButton"));
    button->setIcon(folder_icon());
    button->setIconSize(QSize(SIZE, SIZE));
    button->setFixedSize(36, 30);
    button->setToolTip(tooltip);
    // The button has no text, so the tooltip also serves as its name for screen readers.
    button->setAccessibleName(tooltip);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton#folderButton { padding: 0; }"));
    return button;
}

void add_reveal_toggle(QLineEdit* edit, const QString& tooltip) {
    // Matches the action's initial unchecked state; toggled fires only on a change, so the
    // starting echo mode must be set here.
    edit->setEchoMode(QLineEdit::Password);
    auto* action = edit->addAction(eye_icon(false), QLineEdit::TrailingPosition);
    action->setObjectName(QStringLiteral("revealAction"));
    action->setCheckable(true);
    action->setToolTip(tooltip);
    // The line edit is the connection's context and owns the action, so the captured pointers are
    // not used after the field is gone.
    QObject::connect(action, &QAction::toggled, edit, [edit, action](bool shown) {
        edit->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
        action->setIcon(eye_icon(shown));
    });
}

}  // namespace corvan
