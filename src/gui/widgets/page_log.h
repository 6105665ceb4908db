#pragma once

// The log box of a page: one coloured line per message, as plain text (markup in file
// names, server replies or links stays text), the newest line scrolled into view, and
// only the newest `max_lines` lines kept. The pages choose the colour of each line.
//
// Interface thread only; nothing throws.

#include <QString>

class QTextEdit;

namespace corvan {

// Makes `box` a read-only plain-text log that keeps at most `max_lines` lines.
void setup_page_log(QTextEdit* box, int max_lines);

// Appends `msg` as one line in `colour` (a "#rrggbb" text) and scrolls to the end.
void append_page_log_line(QTextEdit* box, const QString& msg, const char* colour);

}  // namespace corvan
