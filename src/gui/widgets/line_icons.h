#pragma once

// Small line icons drawn in code in the theme's colours, so no image file has to be found
// at run time: a folder for folder choosers and an eye (open, or struck through) for the
// reveal toggle of password fields. Each icon holds pixmaps for 1x and 2x screens, normal
// and active (hover) modes.
//
// Interface thread only (QPixmap); nothing throws.

#include <QIcon>

class QPushButton;
class QLineEdit;
class QWidget;

namespace corvan {

QIcon folder_icon();
// `struck`: the eye with a line through it (the text is shown; a click hides it).
QIcon eye_icon(bool struck);

// The small square button beside a folder field that opens the folder chooser.
QPushButton* make_folder_button(const QString& tooltip, QWidget* parent = nullptr);

// Puts a password field into password echo with a trailing eye action ("revealAction")
// that shows and hides the text; its icon follows the state.
void add_reveal_toggle(QLineEdit* edit, const QString& tooltip = {});

}  // namespace corvan
