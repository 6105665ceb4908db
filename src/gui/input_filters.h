#pragma once

// The two application-wide input filters that start-up installs on the application object.
//
// ScrollGuard: the mouse wheel over a spin box or combo box that does not have the
// keyboard focus scrolls the page around it instead of changing the value (such fields
// take focus by click and Tab, never by wheel); a click into a line edit or a spin box
// selects its whole text.
//
// ComboPopupFix: gives the pop-up container of every combo box the dark background,
// border and palette that the style sheet alone does not reach.
//
// Both keep no state, never throw, and run on the interface thread.

#include <QObject>

class QComboBox;
class QWidget;

namespace corvan {

class ScrollGuard : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    bool eventFilter(QObject* obj, QEvent* event) override;

    // Whether the wheel events of `obj` are guarded (spin boxes, double spin boxes, combo boxes).
    static bool is_guarded(const QObject* obj);
};

class ComboPopupFix : public QObject {
    Q_OBJECT

public:
    static constexpr const char* _POPUP_BG = "#1a1a2e";
    static constexpr const char* _POPUP_BORDER = "#2a2a44";

    using QObject::QObject;
    bool eventFilter(QObject* obj, QEvent* event) override;

    static void _patch_popup(QComboBox* combo);
    static void _patch_container(QWidget* container);
};

// Creates both filters as children of the application object and installs them on it,
// the scroll guard first.
void install_input_filters(QObject* application);

}  // namespace corvan
