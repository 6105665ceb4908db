#pragma once

// The shared looks of a settings-style page: a titled card, the dark line edit, combo
// box and spin box, and the style sheets of the gradient action buttons (for
// styled_button). Every colour comes from gui/palette.h. Interface thread only.

#include <QString>

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QSpinBox;
class QVBoxLayout;

namespace corvan {

struct Card {
    QFrame* frame = nullptr;
    QVBoxLayout* layout = nullptr;  // its first item is the title label
};

// A card frame (no parent) with its vertical layout and the title in the accent colour.
Card make_card(const QString& title);

// A dark line edit with `placeholder`.
QLineEdit* styled_line_edit(const QString& placeholder = {});
// An empty dark combo box; the caller adds entries (with their stored values as item data).
QComboBox* styled_combo();
// A dark spin box from `min` to `max`.
QSpinBox* styled_spin(int min, int max);

// Style sheets addressed to QPushButton#<object_name>: the blue accent gradient and the
// green "start" gradient.
QString accent_button_style(const char* object_name);
QString go_button_style(const char* object_name);
// A small button outlined and written in `colour` on the dark `fill`, filled with the
// colour on hover (a warning or destructive action beside a page's main buttons).
QString outline_button_style(const QString& colour, const QString& fill);

// The line beside a button that says what its last click came to (refused, failed, partly
// done, done), since a page's log may be out of view: plain text, wrapped, hidden until
// show_outcome fills it.
QLabel* outcome_note(const char* object_name);
enum class Outcome { Failed, Partial, Done };
void show_outcome(QLabel* note, const QString& text, Outcome outcome);

}  // namespace corvan
