#pragma once

// Reading a page's log view in tests: its lines top to bottom, and how many hold a text.

#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>

#include <string>
#include <vector>

namespace corvan::testing {

inline std::vector<std::string> log_lines(const QTextEdit* view) {
    std::vector<std::string> lines;
    for (QTextBlock b = view->document()->begin(); b.isValid(); b = b.next()) lines.push_back(b.text().toStdString());
    if (lines.size() == 1 && lines.front().empty()) lines.clear();
    return lines;
}

inline int count_lines(const QTextEdit* view, const std::string& needle) {
    int n = 0;
    for (const auto& line : log_lines(view)) n += line.find(needle) != std::string::npos ? 1 : 0;
    return n;
}

}  // namespace corvan::testing
