// The page log: every message is one line with its outside text escaped, on both ways of
// writing. The page log writer: a burst of lines goes into the box as one edit and leaves exactly
// what writing each line on its own leaves (the newest lines, in order, each in its own
// colour); lines logged apart stay in order.

#include <QSignalSpy>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>

#include <gtest/gtest.h>

#include "gui/widgets/page_log.h"
#include "support/hostile_texts.h"
#include "support/process_until.h"

using namespace corvan;

namespace {

const char* const RED = "#ff5252";
const char* const DIM = "#8888aa";

// Each line of the box with the colour of its text.
std::vector<std::pair<QString, QString>> shown(const QTextEdit& box) {
    std::vector<std::pair<QString, QString>> out;
    for (QTextBlock b = box.document()->begin(); b.isValid(); b = b.next()) {
        const QString colour = b.begin().atEnd() ? b.charFormat().foreground().color().name()
                                                 : b.begin().fragment().charFormat().foreground().color().name();
        out.emplace_back(b.text(), colour);
    }
    return out;
}

}  // namespace

TEST(PageLogWriter, ABurstGoesInAsOneEditAndLeavesWhatLineByLineWould) {
    for (const int max_lines : {50, 0}) {
        QTextEdit by_line;
        QTextEdit by_burst;
        setup_page_log(&by_line, max_lines);
        setup_page_log(&by_burst, max_lines);
        PageLogWriter writer(&by_burst, max_lines);
        QSignalSpy edits(by_burst.document(), &QTextDocument::contentsChanged);
        for (int i = 0; i < 1234; ++i) {
            const QString line = i % 7 == 3 ? QString() : QStringLiteral("line %1 <b>&</b>").arg(i);
            const char* colour = i % 3 == 0 ? RED : DIM;
            append_page_log_line(&by_line, line, colour);
            writer.append(line, colour);
        }
        EXPECT_TRUE(by_burst.toPlainText().isEmpty());  // nothing yet: the lines wait for the loop
        ASSERT_TRUE(corvan::testing::process_until([&] { return writer.waiting() == 0; }));
        EXPECT_EQ(edits.count(), 1) << max_lines;
        EXPECT_EQ(by_burst.document()->blockCount(), max_lines > 0 ? max_lines : 1234);
        EXPECT_EQ(shown(by_burst), shown(by_line)) << max_lines;
        EXPECT_EQ(by_burst.toPlainText(), by_line.toPlainText());
    }
}

TEST(PageLogWriter, LinesLoggedApartStayInOrder) {
    QTextEdit box;
    setup_page_log(&box, 3);
    PageLogWriter writer(&box, 3);
    writer.append("a", DIM);
    writer.flush();
    EXPECT_EQ(box.toPlainText(), "a");
    writer.append("b", RED);
    writer.append("c", DIM);
    writer.flush();
    writer.flush();  // nothing waiting: nothing changes
    EXPECT_EQ(box.toPlainText(), "a\nb\nc");
    writer.append("d", DIM);
    ASSERT_TRUE(corvan::testing::process_until([&] { return writer.waiting() == 0; }));
    EXPECT_EQ(box.toPlainText(), "b\nc\nd");
    EXPECT_EQ(shown(box).front().second, RED);
}

// Each outside text is one line of the box on both ways of writing, its line breaks,
// separators, controls and text-frame marks shown escaped; markup and backslashes as
// written.
TEST(PageLog, EveryMessageIsOneLineWithItsOutsideTextEscaped) {
    QTextEdit by_line;
    QTextEdit by_burst;
    setup_page_log(&by_line, 0);
    setup_page_log(&by_burst, 0);
    PageLogWriter writer(&by_burst, 0);
    std::vector<QString> expected;
    for (const auto& h : corvan::testing::hostile_texts()) {
        const QString msg = QStringLiteral("\u274C Task #7 failed: <b>") + QString::fromStdString(h.raw) + " \\n";
        append_page_log_line(&by_line, msg, RED);
        writer.append(msg, RED);
        expected.push_back(QStringLiteral("\u274C Task #7 failed: <b>") + QString::fromStdString(h.shown) + " \\n");
        EXPECT_EQ(page_log_text(msg), expected.back()) << h.what;
    }
    writer.flush();
    for (const QTextEdit* box : {&by_line, &by_burst}) {
        const auto lines = shown(*box);
        ASSERT_EQ(lines.size(), expected.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].first, expected[i]) << corvan::testing::hostile_texts()[i].what;
            EXPECT_EQ(lines[i].second, RED);
        }
    }
    // Plain text goes in as it stands.
    EXPECT_EQ(page_log_text(QStringLiteral("\u2705 Gr\u00fc\u00dfe \U0001F600 a\\nb")),
              QStringLiteral("\u2705 Gr\u00fc\u00dfe \U0001F600 a\\nb"));
}
