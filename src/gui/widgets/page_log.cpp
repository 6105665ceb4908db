#include "gui/widgets/page_log.h"

#include <QColor>
#include <QScrollBar>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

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

void append_page_log_line(QTextEdit* box, const QString& msg, const char* colour) {
    QTextCharFormat format;
    format.setForeground(QColor(QLatin1String(colour)));
    QTextCursor cursor(box->document());
    cursor.movePosition(QTextCursor::End);
    if (box->property(STARTED_PROPERTY).toBool()) {
        cursor.insertBlock();
    } else {
        box->setProperty(STARTED_PROPERTY, true);
    }
    cursor.setBlockCharFormat(format);
    cursor.insertText(msg, format);
    QScrollBar* bar = box->verticalScrollBar();
    bar->setValue(bar->maximum());
}

}  // namespace corvan
