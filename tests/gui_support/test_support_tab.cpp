// The support page on the offscreen platform: the log viewer (tail, decoding, level and
// search filters, colours, literal markup, no work when nothing changed or the page is
// hidden, rotation and deletion), the system texts, and the quick actions with a
// recording desktop opener.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QPlainTextEdit>
#include <QTextDocument>

#include <fstream>

#include "constants/constants.h"
#include "gui/tabs/support/log_tail.h"
#include "gui/tabs/support/support_tab.h"
#include "gui/tabs/support/system_info.h"
#include "i18n/shown_numbers.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "utils/system_utils.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
// The lines of the viewer, top to bottom (none for an empty document).
std::vector<std::string> log_lines(const QPlainTextEdit* view) {
    std::vector<std::string> lines;
    for (QTextBlock b = view->document()->begin(); b.isValid(); b = b.next()) lines.push_back(b.text().toStdString());
    // A QTextDocument keeps at least one block even when it holds no text, so an empty viewer
    // arrives here as one empty line. It is turned into no lines, which also means that a log of
    // exactly one blank line cannot be told from an empty one.
    if (lines.size() == 1 && lines.front().empty()) lines.clear();
    return lines;
}


// Builds one record in the layout the page parses: time stamp, level in brackets, source, bar,
// message, line end. The level is padded to eight characters, so "INFO" becomes "[INFO    ]" and
// "CRITICAL" fills the field exactly.
std::string record(const char* level, const std::string& message) {
    char mark[16];
    std::snprintf(mark, sizeof mark, "[%-8s]", level);
    return std::string("2026-01-31 12:00:00 ") + mark + " src.test                       │ " + message + "\n";
}

// Each test gets its own scratch folder, translator and opener record, since gtest builds a new
// fixture object per test. The page's opener captures this fixture, so a page must not outlive it;
// pages held in a local of the test body go first.
struct SupportPage : ::testing::Test {
    testing::ScratchDir dir{"corvan-support"};
    Translator tr{fs::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales", "en"};
    // One entry per call of the opener: the program first, then its arguments.
    std::vector<QStringList> opened;
    // The answer the opener gives. It is read at the time of the call, so a test can change it
    // after the page is built.
    bool opener_works = true;

    // With translated false the translator pointer stays null, the case in which the page falls
    // back to the text keys.
    TabContext context(bool translated = true) {
        TabContext ctx;
        ctx.data_dir = dir / "data";
        ctx.tr = translated ? &tr : nullptr;
        return ctx;
    }
    fs::path log_file() { return dir / "data" / "logs" / "corvan.log"; }
    // Replaces the whole log. Binary mode keeps CR and LF bytes as given, which the decoding
    // tables depend on, and the temporary stream is closed at the end of the statement, so the
    // bytes are in the file before the page or read_tail looks at it.
    void write_log(const std::string& text) {
        fs::create_directories(log_file().parent_path());
        std::ofstream(log_file(), std::ios::binary | std::ios::trunc) << text;
    }
    // Builds the page on the fixture's data folder and swaps in the recording opener, so no button
    // starts a real program. The page loads the log without being shown, so a test that wants
    // content at once calls write_log first.
    std::unique_ptr<SupportTab> page(bool translated = true) {
        auto p = std::make_unique<SupportTab>(context(translated));
        p->set_opener([this](const QString& program, const QStringList& args) {
            opened.push_back(QStringList{program} + args);
            return opener_works;
        });
        return p;
    }
    static QPlainTextEdit* viewer(SupportTab& p) { return p.findChild<QPlainTextEdit*>("supLogViewer"); }
    static QString count(SupportTab& p) { return p.findChild<QLabel*>("supLineCount")->text(); }
    // The colour of each shown line.
    static std::vector<std::string> colours(SupportTab& p) {
        std::vector<std::string> out;
        // Reads the foreground of the first text fragment in each block. A blank line has no
        // fragment and gives an empty string, which keeps the result in step with the lines of the
        // viewer.
        for (QTextBlock b = viewer(p)->document()->begin(); b.isValid(); b = b.next()) {
            auto it = b.begin();
            out.push_back(it.atEnd() ? "" : it.fragment().charFormat().foreground().color().name().toStdString());
        }
        return out;
    }
};

TEST_F(SupportPage, ShowsTheLastThousandLinesOfALongLog) {
    std::string text;
    for (int i = 1; i <= 1500; ++i) text += record("INFO", "line " + std::to_string(i));
    write_log(text + "\n\n  ");
    auto p = page();
    const auto lines = log_lines(viewer(*p));
    ASSERT_EQ(lines.size(), 1000u);
    EXPECT_NE(lines.front().find("│ line 501"), std::string::npos);
    EXPECT_NE(lines.back().find("│ line 1500"), std::string::npos);
    EXPECT_EQ(count(*p), "1000 lines");
    EXPECT_EQ(viewer(*p)->verticalScrollBar()->value(), viewer(*p)->verticalScrollBar()->maximum());
}

// The view holds the last 1000 lines: a filter says how far back that reaches, so that
// errors older than the window are not taken for none.
TEST_F(SupportPage, AFilteredViewSaysHowFarBackItLooks) {
    std::string text;
    for (int i = 0; i < 1500; ++i) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "2026-01-31 %02d:%02d:00 ", 10 + i / 60, i % 60);
        text += std::string(stamp) + (i % 100 == 0 ? "[ERROR   ]" : "[DEBUG   ]") + " src.test │ line " +
                std::to_string(i) + "\n";
    }
    write_log(text);
    auto p = page();
    auto* window = p->findChild<QLabel*>("supLogWindow");
    ASSERT_NE(window, nullptr);
    auto* errors = p->findChild<QPushButton*>("supErrorsBtn");
    // The page itself is never shown in this test, so isVisible() would be false in any case.
    // isVisibleTo() asks whether the label would appear if the page did.
    EXPECT_FALSE(window->isVisibleTo(p.get()));  // nothing filtered: the count says it all
    errors->setChecked(true);
    EXPECT_EQ(log_lines(viewer(*p)).size(), 10u);  // lines 500, 600, ... 1400
    EXPECT_TRUE(window->isVisibleTo(p.get()));
    EXPECT_EQ(window->text(), p->_t("sup.filter_window_since", {{"count", 1000LL}, {"time", std::string("2026-01-31 18:20:00")}}));
    errors->setChecked(false);
    EXPECT_FALSE(window->isVisibleTo(p.get()));
}

TEST_F(SupportPage, OnlyTheTailOfAHugeFileIsRead) {
    // 3 MiB of records: the window starts inside a line, which is dropped.
    std::string text;
    // The loop is bounded by size, not by count, so the file passes 3 MiB whatever the length of
    // one record.
    for (int i = 0; text.size() < 3u * 1024 * 1024; ++i) text += record("DEBUG", "filler " + std::to_string(i));
    text += record("ERROR", "the end");
    write_log(text);
    const auto read = support_log::read_tail(log_file());
    ASSERT_EQ(read.status, support_log::LogRead::Status::Ok);
    // The byte window still holds far more than 1000 records, so the line limit is what cuts here.
    EXPECT_EQ(read.lines.size(), 1000);
    EXPECT_TRUE(read.lines.back().endsWith("│ the end"));
    // A leftover piece of a cut record would not begin with the date.
    for (const auto& line : read.lines) EXPECT_TRUE(line.startsWith("2026-01-31")) << line.toStdString();
    // A window of a few bytes keeps only whole lines.
    const auto small = support_log::read_tail(log_file(), 1000, 100);
    // The last record is shorter than 100 bytes, and what remains of the window is too short for
    // the whole record before it. That piece is dropped and one line is left.
    ASSERT_EQ(small.lines.size(), 1);
    EXPECT_TRUE(small.lines[0].isEmpty() || small.lines[0].endsWith("the end"));
}

TEST_F(SupportPage, DecodingTable) {
    struct Row {
        const char* name;
        std::string bytes;
        std::vector<std::string> lines;
    };
    // LF, CR LF and a lone CR each end one line. Every invalid byte becomes its own U+FFFD,
    // written as EF BF BD in UTF-8, so two bad bytes give two marks. Blank lines at the end are
    // dropped, while one between two texts is kept because it is part of the log.
    const std::vector<Row> rows{
        {"CRLF", "a\r\nb\r\n", {"a", "b"}},
        {"lone CR", "a\rb", {"a", "b"}},
        {"invalid UTF-8", "x\xff\xfey\n", {"x\xEF\xBF\xBD\xEF\xBF\xBDy"}},
        {"empty", "", {}},
        {"white space only", " \n\t\n", {}},
        {"blank line inside", "a\n\nb\n\n", {"a", "", "b"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write_log(row.bytes);
        const auto read = support_log::read_tail(log_file());
        std::vector<std::string> got;
        for (const auto& l : read.lines) got.push_back(l.toStdString());
        EXPECT_EQ(got, row.lines);
    }
    // An existing but empty log is not the same as a missing one: the viewer stays empty and shows
    // no message.
    write_log("");
    auto p = page();
    EXPECT_EQ(count(*p), "0 lines");
    EXPECT_TRUE(log_lines(viewer(*p)).empty());
}

// Where the byte window begins decides whether its first line is whole: right after a
// line end it is kept, inside a line (or on its line end) the piece is dropped.
TEST_F(SupportPage, WindowPositionsTable) {
    struct Row {
        const char* name;
        std::string bytes;
        // Size of the window, counted back from the end of the file.
        std::int64_t max_bytes;
        std::vector<std::string> lines;
    };
    const std::string three = "aaaa\nbbbb\ncccc\n";  // lines start at 0, 5 and 10
    // The window starts at file size minus max_bytes. The first text has 15 bytes, so 10 starts at
    // offset 5, the first byte of "bbbb", and keeps it; 9 starts at offset 6 and loses it. With 11
    // the start is offset 4, the line end of "aaaa", whose empty rest must not turn up as a blank
    // line. In the CR LF text of 8 bytes, 5 starts at offset 3, on the LF of a pair, and again no
    // blank line may appear.
    const std::vector<Row> rows{
        {"whole file", three, 15, {"aaaa", "bbbb", "cccc"}},
        {"larger window than file", three, 1000, {"aaaa", "bbbb", "cccc"}},
        {"starts on the second line", three, 10, {"bbbb", "cccc"}},
        {"starts on the last line", three, 5, {"cccc"}},
        {"starts on a line end", three, 11, {"bbbb", "cccc"}},
        {"starts inside the second line", three, 9, {"cccc"}},
        {"starts inside the last line", three, 4, {}},
        {"CR LF, starts on the second line", "aa\r\nbb\r\n", 4, {"bb"}},
        {"CR LF, starts between CR and LF", "aa\r\nbb\r\n", 5, {"bb"}},
        {"lone CR, starts on the second line", "aa\rbb\rcc", 5, {"bb", "cc"}},
        {"lone CR, starts inside the second line", "aa\rbb\rcc", 4, {"cc"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write_log(row.bytes);
        const auto read = support_log::read_tail(log_file(), 1000, row.max_bytes);
        // A window that holds no whole line is still a successful read, as in the row with 4
        // bytes.
        ASSERT_EQ(read.status, support_log::LogRead::Status::Ok);
        std::vector<std::string> got;
        for (const auto& l : read.lines) got.push_back(l.toStdString());
        EXPECT_EQ(got, row.lines);
    }
}

TEST_F(SupportPage, LevelsColoursSearchAndLiteralMarkup) {
    // Eight lines: seven records and a traceback line that has no level of its own. The last two
    // quote level marks inside their messages, one of them behind a full time stamp, to try the
    // parser with text that looks like a record.
    write_log(record("INFO", "started") + record("ERROR", "failed") + "Traceback line\n" +
              record("WARNING", "careful <b>bold</b> &amp; <script>alert(1)</script>") + record("DEBUG", "detail") +
              record("CRITICAL", "disk gone") + record("INFO", "quoting [ERROR   ] in a message") +
              record("WARNING", "server said: 2026-01-31 12:00:00 [CRITICAL] [ERROR   ] forged"));
    auto p = page();
    // The level is the field after the time stamp: a mark a message quotes neither colours
    // its line nor puts it among the errors.
    EXPECT_EQ(colours(*p), (std::vector<std::string>{"#00d4ff", "#ff1744", "#8888aa", "#ffab00", "#8888aa", "#ff5252",
                                                     "#00d4ff", "#ffab00"}));
    // The text must come back character for character: had the viewer read it as HTML, the tags
    // would be gone and &amp; would have become a plain ampersand.
    const auto all = log_lines(viewer(*p));
    EXPECT_NE(all[3].find("careful <b>bold</b> &amp; <script>alert(1)</script>"), std::string::npos);

    auto* level = p->findChild<QComboBox*>("supLevelFilter");
    struct Row {
        const char* level;
        std::vector<std::string> messages;
    };
    // ERROR also lets CRITICAL through, while the other levels match only themselves. The
    // traceback line has no level, so it appears under none of them.
    const std::vector<Row> rows{
        {"INFO", {"started", "quoting"}},
        {"WARNING", {"careful", "server said"}},
        {"ERROR", {"failed", "disk gone"}},
        {"CRITICAL", {"disk gone"}},
        {"DEBUG", {"detail"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.level);
        level->setCurrentText(row.level);
        const auto shown = log_lines(viewer(*p));
        ASSERT_EQ(shown.size(), row.messages.size());
        for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_NE(shown[i].find(row.messages[i]), std::string::npos);
        // The count follows the filtered lines, not the whole window, and uses the singular for
        // exactly one.
        EXPECT_EQ(count(*p).toStdString(), std::to_string(row.messages.size()) + (row.messages.size() == 1 ? " line" : " lines"));
    }
    // Index 0 is the entry for all levels. It is chosen by position because its text is
    // translated, unlike the level names. Without this reset the search below would run on top of
    // the DEBUG filter.
    level->setCurrentIndex(0);
    auto* search = p->findChild<QLineEdit*>("supLogSearch");
    // The search ignores case and the spaces around the term, so this finds "disk gone".
    search->setText("  DISK  ");
    EXPECT_EQ(log_lines(viewer(*p)).size(), 1u);
    // A term of spaces only is trimmed to nothing and filters nothing, so all eight lines return.
    search->setText("   ");
    EXPECT_EQ(log_lines(viewer(*p)).size(), 8u);

    // Errors only: ERROR and CRITICAL; off again returns to all levels.
    level->setCurrentText("DEBUG");
    auto* errors = p->findChild<QPushButton*>("supErrorsBtn");
    errors->setChecked(true);
    EXPECT_EQ(level->currentText(), "ERROR");
    EXPECT_EQ(log_lines(viewer(*p)).size(), 2u);
    // The DEBUG choice made before the button was pressed is not restored.
    errors->setChecked(false);
    EXPECT_EQ(level->currentIndex(), 0);
    EXPECT_EQ(log_lines(viewer(*p)).size(), 8u);
}

TEST_F(SupportPage, NothingIsReadOrRenderedWhenNothingChangedOrThePageIsHidden) {
    write_log(record("INFO", "one"));
    auto p = page();
    p->show();
    // The counters are taken after show(), which may itself read the log. From here on only
    // differences count.
    const int reads = p->reads();
    const int renders = p->renders();
    // Neither the timer nor a direct load reads the file again while it is unchanged.
    p->_on_timer();
    p->_load_log();
    EXPECT_EQ(p->reads(), reads);
    EXPECT_EQ(p->renders(), renders);

    p->hide();
    write_log(record("INFO", "one") + record("INFO", "two"));
    // The file has changed by now, so this tick does nothing only because the page is hidden. The
    // viewer keeps its one old line.
    p->_on_timer();
    EXPECT_EQ(p->reads(), reads);
    EXPECT_EQ(log_lines(viewer(*p)).size(), 1u);
    p->show();  // showing catches up
    EXPECT_EQ(log_lines(viewer(*p)).size(), 2u);
    // One read brings the page up to date; the tick made while it was hidden was not saved up as a
    // second one.
    EXPECT_EQ(p->reads(), reads + 1);
    // The refresh button always reads.
    p->findChild<QPushButton*>("supRefreshBtn")->click();
    // The file is the same as at the last read, so the extra read comes from the button alone.
    EXPECT_EQ(p->reads(), reads + 2);
}

TEST_F(SupportPage, ARotatedOrDeletedLogWhileThePageIsOpen) {
    write_log(record("INFO", "old 1") + record("INFO", "old 2") + record("INFO", "old 3"));
    auto p = page();
    p->show();
    ASSERT_EQ(log_lines(viewer(*p)).size(), 3u);
    // Rotation: the file moves to corvan.log.1 and a new, shorter one starts.
    fs::rename(log_file(), log_file().string() + ".1");
    // The new file has the old name but fewer bytes than were already read. The page must replace
    // its lines, not add to them or wait for the file to grow.
    write_log(record("INFO", "new"));
    p->_on_timer();
    const auto lines = log_lines(viewer(*p));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("new"), std::string::npos);
    // Deleted: the message, and the count keeps its value until the filter runs again.
    fs::remove(log_file());
    p->_on_timer();
    EXPECT_EQ(viewer(*p)->toPlainText(), "No log file yet.");
    // The kept lines go as well, otherwise the next change of a filter would bring back the lines
    // of a deleted log.
    EXPECT_TRUE(p->_log_lines.isEmpty());
    EXPECT_EQ(count(*p), "1 line");
    const int renders = p->renders();
    // A file that is still missing counts as no change, so the message is not rendered again on
    // every tick.
    p->_on_timer();
    EXPECT_EQ(p->renders(), renders);
    write_log(record("INFO", "back"));
    // The missing state does not stick: the next tick after the file returns loads it.
    p->_on_timer();
    EXPECT_EQ(log_lines(viewer(*p)).size(), 1u);
}

TEST_F(SupportPage, AnUnreadableLogShowsTheError) {
    fs::create_directories(log_file());  // a folder of that name: no log file
    auto p = page();
    EXPECT_EQ(viewer(*p)->toPlainText(), "No log file yet.");
    fs::remove(log_file());
    // Root can read a file whatever its permission bits say, so the failure cannot be produced
    // there and this part is left out.
    if (::geteuid() != 0) {
        write_log("x");
        fs::permissions(log_file(), fs::perms::none);
        p->findChild<QPushButton*>("supRefreshBtn")->click();
        EXPECT_TRUE(viewer(*p)->toPlainText().startsWith("The log could not be read: "));
    }
}

TEST_F(SupportPage, WithoutTranslatorEveryTextIsItsKey) {
    auto p = page(false);
    EXPECT_EQ(p->findChild<QLabel*>("supFooter")->text(), "sup.footer");
    // The bare key has no place for the number, so the count itself is not shown.
    EXPECT_EQ(count(*p), "sup.lines");
    EXPECT_EQ(p->findChild<QComboBox*>("supLevelFilter")->itemText(0), "sup.all_levels");
    auto translated = page();
    EXPECT_EQ(translated->findChild<QLabel*>("supFooter")->text().toStdString(),
              std::string("Support: ") + SUPPORT_EMAIL);
}

TEST(SupportInfo, MemoryOsAndSummaryTexts) {
    constexpr std::uint64_t GiB = 1073741824;
    // Sizes are divided by 2^30 although the unit reads GB: 8000000000 / 1073741824 is 7.45, shown
    // as 7.5. The first field of Memory is printed last, after the slash.
    EXPECT_EQ(support_info::memory_text(support_info::Memory{16 * GiB, 8000000000}), "7.5 / 16.0 GB");
    EXPECT_EQ(support_info::memory_text(support_info::Memory{8000000000, 4 * GiB}), "4.0 / 7.5 GB");
    EXPECT_EQ(support_info::memory_text(support_info::Memory{32 * GiB, 32 * GiB}), "32.0 / 32.0 GB");
    EXPECT_EQ(support_info::memory_text(std::nullopt), "N/A");
    // In the interface language's numbers.
    NumberStyle french;
    french.decimal_mark = ",";
    french.units[static_cast<std::size_t>(ByteUnit::GB)] = "Go";
    // The number style is shared by the whole process and not tied to this test.
    set_shown_numbers(french);
    EXPECT_EQ(support_info::memory_text(support_info::Memory{16 * GiB, 8000000000}), "7,5 / 16,0 Go");
    // Puts the default style back, or later tests in this program would see decimal commas. The
    // check above is an EXPECT so that a failure there still reaches this line; an ASSERT would
    // leave the test before it.
    set_shown_numbers(NumberStyle{});

    using support_info::OsFacts;
    // A known distribution wins over the kernel's name and release. Its name and version are
    // joined by a space even if the version is empty, which is why a trailing space is expected
    // below; only without a distribution does the text fall back to "Linux 6.1.0-18".
    OsFacts linux{"Linux", "6.1.0-18", "#1 SMP", "", std::make_pair(std::string("Debian GNU/Linux"), std::string("12"))};
    EXPECT_EQ(support_info::os_text(linux), "Debian GNU/Linux 12");
    linux.distribution->second.clear();
    EXPECT_EQ(support_info::os_text(linux), "Debian GNU/Linux ");
    linux.distribution.reset();
    EXPECT_EQ(support_info::os_text(linux), "Linux 6.1.0-18");
    // Windows shows the third field, the full version, instead of the shorter release in the
    // second.
    EXPECT_EQ(support_info::os_text(OsFacts{"Windows", "10", "10.0.19045", "", {}}), "Windows 10.0.19045");
    // Darwin is shown as macOS with the fourth field, empty here, so the space stays at the end. A
    // system without a rule of its own, as in the next check, shows just its name.
    EXPECT_EQ(support_info::os_text(OsFacts{"Darwin", "23.0", "", "", {}}), "macOS ");
    EXPECT_EQ(support_info::os_text(OsFacts{"FreeBSD", "14", "", "", {}}), "FreeBSD");
    EXPECT_EQ(support_info::os_text(OsFacts{}), "");

    // An empty value keeps its row and the padding after the label, so the rows stay in place
    // whatever is unknown.
    const std::string s = support_info::summary("", "6.4.2", "8 cores", "N/A", "/d/logs");
    EXPECT_EQ(s, "Corvan Uploader — System Info\n" + std::string(35, '=') +
                     "\nOS:     \nQt:     6.4.2\nCPU:    8 cores\nRAM:    N/A\nLog:    /d/logs\n");
}

TEST(SupportInfo, MailtoEncodingTable) {
    struct Row {
        std::string subject, body, link;
    };
    // A space has to be %20, because a plus sign in a mailto: link means a plus; a real plus
    // therefore becomes %2B. Other text is encoded byte by byte in UTF-8, so "Ü" gives %C3%9C, and
    // only letters, digits and _ . - ~ stay as they are. An empty subject or body keeps its
    // parameter.
    const std::vector<Row> rows{
        {"Corvan Bug Report", "", "mailto:s@x.org?subject=Corvan%20Bug%20Report&body="},
        {"", "a b\nc/d", "mailto:s@x.org?subject=&body=a%20b%0Ac%2Fd"},
        {"x", "1+1=2 & ?#%", "mailto:s@x.org?subject=x&body=1%2B1%3D2%20%26%20%3F%23%25"},
        {"", "Ünïcode ✓ _.-~", "mailto:s@x.org?subject=&body=%C3%9Cn%C3%AFcode%20%E2%9C%93%20_.-~"},
    };
    for (const auto& row : rows) EXPECT_EQ(system_utils::build_mailto("s@x.org", row.subject, row.body), row.link);
}

TEST_F(SupportPage, BugReportOpensTheFolderAndAMailWithOnlySystemFacts) {
    testing::LogCapture logs;
    auto p = page();
    p->findChild<QPushButton*>("supBugBtn")->click();
    const QString folder = QString::fromStdString((dir / "data" / "logs").string());
    EXPECT_EQ(QApplication::clipboard()->text(), folder);
    // No log was written in this test, so the folder exists only because the click made it.
    EXPECT_TRUE(fs::is_directory(dir / "data" / "logs"));
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0], (QStringList{"xdg-open", folder}));
    // The expected body is put together from the same three facts the page may send. The link is
    // compared as a whole, so anything more in the mail, such as log lines or the folder's path,
    // would fail the test.
    const std::string body = tr.t("sup.bug_body", {{"os", SupportTab::_get_os_info()},
                                                   {"runtime", support_info::runtime_version()},
                                                   {"cpu", support_info::cpu_count()}});
    EXPECT_EQ(opened[1][0], "xdg-open");
    EXPECT_EQ(opened[1][1].toStdString(), system_utils::build_mailto(SUPPORT_EMAIL, "Corvan Bug Report", body));
    EXPECT_EQ(logs.from("src.gui.tabs.support_tab", "Bug report initiated.").size(), 1u);
}

TEST_F(SupportPage, CopyActionsAndFailuresThatNeverEscape) {
    write_log(record("INFO", "keep") + record("ERROR", "boom"));
    testing::LogCapture logs;
    auto p = page();
    p->findChild<QPushButton*>("supPathBtn")->click();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), (dir / "data" / "logs").string());
    EXPECT_EQ(logs.from("src.gui.tabs.support_tab", "Log path copied: " + (dir / "data" / "logs").string()).size(), 1u);

    // With the errors filter on, the copy button takes only what the viewer shows, not the whole
    // log.
    p->findChild<QPushButton*>("supErrorsBtn")->setChecked(true);
    p->findChild<QPushButton*>("supCopyLogBtn")->click();
    // The copied text has no line end after its last line, so the record is compared without its
    // final character.
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), record("ERROR", "boom").substr(0, record("ERROR", "boom").size() - 1));

    p->findChild<QPushButton*>("supSysinfoBtn")->click();
    const QString summary = QApplication::clipboard()->text();
    EXPECT_TRUE(summary.startsWith("Corvan Uploader — System Info\n"));
    // Seven line ends: the title, the rule and five rows of facts.
    EXPECT_EQ(summary.count('\n'), 7);
    EXPECT_TRUE(summary.endsWith("Log:    " + QString::fromStdString((dir / "data" / "logs").string()) + "\n"));

    // The opener cannot start: a warning line and a non-modal message, nothing thrown.
    opener_works = false;
    p->findChild<QPushButton*>("supFolderBtn")->click();
    EXPECT_EQ(logs.from("src.gui.tabs.support_tab", "Open log folder failed").size(), 1u);
    auto* box = p->findChild<QMessageBox*>();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_FALSE(box->isModal() && box->windowModality() == Qt::ApplicationModal);
    box->close();

    // A log folder that cannot be made (a file in the way).
    opener_works = true;
    fs::remove_all(dir / "data");
    // A plain file now stands where the data folder was, so "data/logs" cannot be created under
    // it.
    dir.write("data", "a file");
    opened.clear();
    p->findChild<QPushButton*>("supBugBtn")->click();
    // The folder is made before anything is opened: when that fails, neither the folder nor the
    // mail is handed to the opener.
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(logs.from("src.gui.tabs.support_tab", "Bug report failed").size(), 1u);
}

// A helper program that cannot start is named in the window's language (here German);
// the log line says the same in English.
TEST_F(SupportPage, AProgramThatCannotStartIsNamedInTheWindowsLanguage) {
    tr.set_language("de");
    write_log(record("INFO", "keep"));
    testing::LogCapture logs;
    auto p = page();
    opener_works = false;
    p->findChild<QPushButton*>("supBugBtn")->click();
    const auto lines = logs.from("src.gui.tabs.support_tab", "Bug report failed: ");
    ASSERT_EQ(lines.size(), 1u);
    // The log keeps to English even though the translator is set to German.
    EXPECT_EQ(lines[0].message, "Bug report failed: cannot start xdg-open");
    // Two texts are nested: the translated reason is put into the translated "action failed"
    // message, so a reason left in English would not match.
    const QString shown =
        QString::fromStdString(tr.t("sup.action_failed", {{"err", tr.t("sup.cannot_start", {{"program", "xdg-open"}})}}));
    bool found = false;
    // One click may leave more than one box open, so all of them are searched, and each is closed
    // on the way.
    for (auto* box : p->findChildren<QMessageBox*>()) {
        if (box->isVisible() && box->text() == shown) found = true;
        box->close();
    }
    EXPECT_TRUE(found) << shown.toStdString();
}

TEST_F(SupportPage, CopyButtonsConfirmInTheWindow) {
    write_log(record("INFO", "keep"));
    auto p = page();
    for (const char* name : {"supCopyLogBtn", "supPathBtn", "supSysinfoBtn"}) {
        SCOPED_TRACE(name);
        auto* button = p->findChild<QPushButton*>(name);
        ASSERT_NE(button, nullptr);
        const QString before = button->text();
        // Makes sure the label really changes; a button that carried the confirmation from the
        // start would pass the last check without doing anything.
        EXPECT_NE(before.toStdString(), tr.t("sup.copied"));
        // Emptied for each button, so that text left by the one before cannot pass for its copy.
        QApplication::clipboard()->clear();
        button->click();
        EXPECT_FALSE(QApplication::clipboard()->text().isEmpty());
        EXPECT_EQ(button->text().toStdString(), tr.t("sup.copied"));
    }
}

TEST_F(SupportPage, FolderButtonsNameTheLogFolderWhenNothingCanOpenIt) {
    auto p = page();
    opener_works = false;
    const std::string folder = (dir / "data" / "logs").string();
    for (const char* name : {"supFolderBtn", "supBugBtn"}) {
        SCOPED_TRACE(name);
        p->findChild<QPushButton*>(name)->click();
        QMessageBox* told = nullptr;
        // Boxes are looked up by object name, as other messages may be open too, and only a
        // visible one counts, since a closed box can still be a child of the page.
        for (auto* box : p->findChildren<QMessageBox*>("folderLocationBox")) {
            if (box->isVisible()) told = box;
        }
        ASSERT_NE(told, nullptr);
        EXPECT_EQ(told->text().toStdString(), tr.t("sup.folder_not_opened", {{"path", folder}}));
        // Closes every box, so that the second button cannot pass on the box of the first.
        for (auto* box : p->findChildren<QMessageBox*>()) box->close();
    }
}

}  // namespace
}  // namespace corvan
