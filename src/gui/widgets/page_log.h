#pragma once

// The log box of a page: one coloured line per message, as plain text (markup in file
// names, server replies or links stays text), the newest line scrolled into view, and
// only the newest `max_lines` lines kept. The pages choose the colour of each line.
//
// A message is exactly one line: the writing below escapes every control character,
// line and paragraph separator and bidirectional control in it (page_log_text), so a
// name, a subject or a server reply inside a message is escaped here, once, for every
// page, and can neither start a line of its own nor turn the line around. A page that
// has an entry of several lines writes each line as a message of its own.
//
// PageLogWriter is for a page whose log can get a line per task of a large intake: the
// lines of a burst wait and go into the box as one edit, at the latest FLUSH_INTERVAL
// after the previous write (a line after a quiet spell goes in on the next turn of the
// event loop), or at once through flush(). Of the waiting lines only the newest
// `max_lines` are kept, since the older ones would drop off the top anyway, so 100,000
// lines cost about as much as a thousand. The box then holds exactly what writing each
// line on its own would have left.
//
// Interface thread only; nothing throws.

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <chrono>
#include <deque>

class QTextEdit;
class QTimer;

namespace corvan {

// `msg` as the one line a page log shows: written with escape_controls' rules
// (core/system/text.h), "\\n" for a line break, "\\u2029" for a paragraph separator.
QString page_log_text(const QString& msg);

// Makes `box` a read-only plain-text log that keeps at most `max_lines` lines.
void setup_page_log(QTextEdit* box, int max_lines);

// Appends `msg` as one line in `colour` (a "#rrggbb" text) and scrolls to the end.
void append_page_log_line(QTextEdit* box, const QString& msg, const char* colour);

// A line of a page log and its colour (a "#rrggbb" text with static storage).
struct PageLogLine {
    QString text;
    const char* colour;
};

class PageLogWriter : public QObject {
public:
    static constexpr std::chrono::milliseconds FLUSH_INTERVAL{100};

    // Writes into `box` (set up by setup_page_log with the same `max_lines`; 0: no limit).
    PageLogWriter(QTextEdit* box, int max_lines);

    // Queues one line; it reaches the box by the rules above.
    void append(const QString& msg, const char* colour);
    // Writes the waiting lines now (one edit) and scrolls to the end.
    void flush();
    std::size_t waiting() const { return _waiting.size(); }

private:
    QTextEdit* _box;
    std::size_t _max_lines;
    std::deque<PageLogLine> _waiting;
    QTimer* _timer;
    QElapsedTimer _since_write;  // invalid until the first write
};

}  // namespace corvan
