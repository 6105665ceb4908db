#pragma once

// A spin box whose unit agrees with its number in the user's language ("1 Tag", "2 Tage",
// "21 день", "22 дня"): the unit comes from a counted text of the translator ("{count}
// days"), whose words before and after the number become the box's prefix and suffix,
// chosen anew for every value. Interface thread only; nothing throws.

#include <string>

class QSpinBox;

namespace corvan {

class Translator;

// Shows `spin`'s value through the counted text `key` from now on. Without a translator,
// or when the text does not show the number, the box shows the bare number.
void show_counted_unit(QSpinBox* spin, const Translator* tr, std::string key);

// Shows `spin`'s value as a percentage in the shown number style's one percent form
// (NumberStyle::percent: "90%" in English, "90 %" in German), the form of every percentage
// the interface writes.
void show_percent_unit(QSpinBox* spin);

}  // namespace corvan
