/*
 * Watches the events of the whole application to tame wheel and click behaviour in input fields
 * and to restyle combo box pop-ups. Both filters act on events as they pass; the one kind they
 * hold back is a wheel event over an unfocused guarded field.
 */
#include "gui/input_filters.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QLineEdit>
#include <QPointer>
#include <QSpinBox>
#include <QTimer>

#include "core/system/queued_handover.h"

namespace corvan {

namespace {

void select_all_later(QLineEdit* edit) {
    // findChild may have found no editor, hence the null check.
    if (!edit) return;
    // After the widget has handled the release itself; nothing happens when it is gone by then.
    QTimer::singleShot(0, edit, [edit] { edit->selectAll(); });
}

}  // namespace

bool ScrollGuard::is_guarded(const QObject* obj) {
    return qobject_cast<const QSpinBox*>(obj) || qobject_cast<const QDoubleSpinBox*>(obj) ||
           qobject_cast<const QComboBox*>(obj);
}

bool ScrollGuard::eventFilter(QObject* obj, QEvent* event) {
    const QEvent::Type type = handover::delivered_type(event);
    if (is_guarded(obj)) {
        auto* widget = static_cast<QWidget*>(obj);
        // StrongFocus leaves out focus by wheel, which would otherwise let scrolling focus the
        // field and then change it. It is set again if something else alters the policy.
        if (widget->focusPolicy() != Qt::StrongFocus) widget->setFocusPolicy(Qt::StrongFocus);
        if (type == QEvent::Wheel && !widget->hasFocus()) {
            // Both steps are needed: returning true keeps the field from handling the wheel, and
            // the ignored event is passed on by Qt to the parent widget, which can scroll.
            event->ignore();
            return true;
        }
    }
    if (type == QEvent::MouseButtonRelease) {
        if (auto* edit = qobject_cast<QLineEdit*>(obj)) {
            select_all_later(edit);
        } else if (auto* spin = qobject_cast<QAbstractSpinBox*>(obj);
                   spin && (qobject_cast<QSpinBox*>(obj) || qobject_cast<QDoubleSpinBox*>(obj))) {
            select_all_later(spin->findChild<QLineEdit*>(QString(), Qt::FindDirectChildrenOnly));
        }
    }
    return QObject::eventFilter(obj, event);
}

bool ComboPopupFix::eventFilter(QObject* obj, QEvent* event) {
    if (handover::delivered_type(event) != QEvent::Show) return false;
    if (auto* combo = qobject_cast<QComboBox*>(obj)) {
        _patch_popup(combo);
    } else if (obj->isWidgetType() && qobject_cast<QComboBox*>(obj->parent())) {
        _patch_container(static_cast<QWidget*>(obj));
    }
    return false;
}

void ComboPopupFix::_patch_popup(QComboBox* combo) {
    QAbstractItemView* view = combo->view();
    if (!view) return;
    QWidget* container = view->window();
    // The view sits inside the pop-up container, which is a window of its own, so window() leads
    // to it.
    if (container && container != combo) _patch_container(container);
}

void ComboPopupFix::_patch_container(QWidget* container) {
    container->setStyleSheet(QStringLiteral("background-color: %1;border: 1px solid %2;border-radius: 6px;padding: 0px;")
                                 .arg(_POPUP_BG, _POPUP_BORDER));
    QPalette pal = container->palette();
    pal.setColor(QPalette::Window, QColor(_POPUP_BG));
    pal.setColor(QPalette::Base, QColor(_POPUP_BG));
    container->setPalette(pal);
    container->setAttribute(Qt::WA_TranslucentBackground, false);
}

void install_input_filters(QObject* application) {
    // Qt runs the filter installed last first, so ComboPopupFix sees events before ScrollGuard; it
    // returns false throughout and withholds nothing.
    application->installEventFilter(new ScrollGuard(application));
    application->installEventFilter(new ComboPopupFix(application));
}

}  // namespace corvan
