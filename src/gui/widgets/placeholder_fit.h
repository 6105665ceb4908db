#pragma once

// Keeps an empty field wide enough to show its whole placeholder (a default folder, an
// example): the field's minimum width follows the placeholder, its font and its style
// (the style sheet's padding and border), also after a change of font or style.
// Interface thread only.

class QLineEdit;

namespace corvan {

// Sets `edit`'s minimum width for its current placeholder now and again whenever its font
// or style changes. Call after setPlaceholderText.
void keep_placeholder_whole(QLineEdit* edit);

}  // namespace corvan
