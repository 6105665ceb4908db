#pragma once

// The push buttons of the pages' button rows: a named object (style sheets address it),
// a pointing-hand cursor, a minimum height and the page's style. Interface thread only.

#include <QString>

class QPushButton;

namespace corvan {

QPushButton* styled_button(const QString& text, const char* object_name, const QString& style, int min_height = 36);

}  // namespace corvan
