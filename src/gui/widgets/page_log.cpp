#include "gui/widgets/page_log.h"

#include <QColor>
#include <QScrollBar>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>

#include "core/system/text.h"

namespace corvan {

namespace {
// Set on a log box once its first line is written: that line goes into the empty first
// block, every later one into a new block.
constexpr const char* STARTED_PROPERTY = "_page_log_started";
}  // namespace

void setup_page_log(QTextEdit* box, int max_lines) {
    box->setReadOnly(true);
    box->setAcceptRichText(false);
    box->document()->setMaximumBlockCount(max_lines);
}

QString page_log_text(const QString& msg) {
    const QByteArray utf8 = msg.toUtf8();
    const std::string_view text(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    if (!needs_control_escape(text)) return msg;
    return QString::fromStdString(escape_controls(text));
}

namespace {

// Appends the lines at the end of `box` as one edit (the document drops the blocks over
// its limit once, at the end) and scrolls to the end.
template <typename Lines>
void write_lines(QTextEdit* box, const Lines& lines) {
    QTextCursor cursor(box->document());
    cursor.movePosition(QTextCursor::End);
    bool started = box->property(STARTED_PROPERTY).toBool();
    cursor.beginEditBlock();
    QTextCharFormat format;
    const char* format_colour = nullptr;
    for (const PageLogLine& line : lines) {
        if (line.colour != format_colour) {
            format.setForeground(QColor(QLatin1String(line.colour)));
            format_colour = line.colour;
        }
        if (started) cursor.insertBlock();
        started = true;
        cursor.setBlockCharFormat(format);
        cursor.insertText(page_log_text(line.text), format);
    }
    cursor.endEditBlock();
    box->setProperty(STARTED_PROPERTY, started);
    QScrollBar* bar = box->verticalScrollBar();
    bar->setValue(bar->maximum());
}

}  // namespace

void append_page_log_line(QTextEdit* box, const QString& msg, const char* colour) {
    const PageLogLine line{msg, colour};
    write_lines(box, std::initializer_list<PageLogLine>{line});
}

PageLogWriter::PageLogWriter(QTextEdit* box, int max_lines)
    : QObject(box), _box(box), _max_lines(max_lines > 0 ? static_cast<std::size_t>(max_lines) : 0), _timer(new QTimer(this)) {
    _timer->setSingleShot(true);
    connect(_timer, &QTimer::timeout, this, [this] { flush(); });
}

void PageLogWriter::append(const QString& msg, const char* colour) {
    _waiting.push_back({msg, colour});
    if (_max_lines > 0 && _waiting.size() > _max_lines) _waiting.pop_front();  // would drop off the top anyway
    if (_timer->isActive()) return;
    // After a quiet spell on the next turn; within a burst one write per interval.
    const auto since = std::chrono::milliseconds(_since_write.isValid() ? _since_write.elapsed() : FLUSH_INTERVAL.count());
    _timer->start(since >= FLUSH_INTERVAL ? std::chrono::milliseconds(0) : FLUSH_INTERVAL - since);
}

void PageLogWriter::flush() {
    _timer->stop();
    if (_waiting.empty()) return;
    write_lines(_box, _waiting);
    _waiting.clear();
    _since_write.start();
}

}  // namespace corvan
