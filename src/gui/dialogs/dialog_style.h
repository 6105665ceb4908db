#pragma once

// Style sheets shared by the admin lock dialogs (dark card, heading, inputs, buttons).

#include <QString>

namespace corvan::dialog_style {

QString dialog();
QString heading();
QString subtitle();
QString input();
QString error_label();
// Dim outlined button (Close, Cancel) addressed by object name.
QString dim_button(const QString& object_name);
// Blue gradient button (Save, Unlock) addressed by object name.
QString accent_button(const QString& object_name);

}  // namespace corvan::dialog_style
