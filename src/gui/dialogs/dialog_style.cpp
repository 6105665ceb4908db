/*
 * Composes the Qt style sheet strings for dialogs and their widgets, filling numbered placeholders
 * with colours from the shared palette. Each call builds its string anew and keeps no state.
 */
#include "gui/dialogs/dialog_style.h"

#include "gui/palette.h"

namespace corvan::dialog_style {

using namespace palette;

QString dialog() { return QStringLiteral("QDialog { background: %1; border: 1px solid %2; }").arg(BG, BORDER); }

QString heading() { return QStringLiteral("font-size: 18px; font-weight: bold; color: %1;").arg(ACCENT); }

QString subtitle() { return QStringLiteral("font-size: 12px; color: %1;").arg(TEXT_DIM); }

QString input() {
    return QStringLiteral(
               "QLineEdit { background: %1; color: %2; border: 1px solid %3; border-radius: 6px; padding: 6px 12px; "
               "font-size: 13px; }QLineEdit:focus { border-color: %4; }")
        .arg(BG_DARK, TEXT, BORDER, ACCENT);
}

QString error_label() { return QStringLiteral("color: %1; font-size: 11px;").arg(RED); }

// The name fills each "#%1", so the rules reach only a button whose objectName is the same:
// "adminCloseBtn" gives "QPushButton#adminCloseBtn".
QString dim_button(const QString& object_name) {
    return QStringLiteral(
               "QPushButton#%1 { font-size: 12px; font-weight: bold; background: %2; color: %3; border: 1px solid %4; "
               "border-radius: 6px; padding: 6px 20px; }QPushButton#%1:hover { border-color: %5; color: %5; }")
        .arg(object_name, BG_DARK, TEXT_DIM, BORDER, ACCENT);
}

// Hover swaps %2 and %3, which turns the gradient round. The disabled rule comes last because, at
// equal specificity, the later rule wins over hover.
QString accent_button(const QString& object_name) {
    return QStringLiteral(
               "QPushButton#%1 { font-size: 12px; font-weight: bold; background: "
               "qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 %2, stop:1 %3); color: white; border: none; "
               "border-radius: 6px; padding: 6px 20px; }QPushButton#%1:hover { background: "
               "qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 %3, stop:1 %2); }QPushButton#%1:disabled { background: "
               "%4; color: %5; }")
        .arg(object_name, GRADIENT_DARK, ACCENT, BORDER, TEXT_DIM);
}

}  // namespace corvan::dialog_style
