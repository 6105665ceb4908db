// The upload queue page over a real application controller: how controller reports become
// rows and log lines, the statistics line and the queue toggle, the page-wide actions,
// drag and drop, the file choosers and the output-folder buttons.

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>

#include <array>
#include <functional>
#include <map>
#include <thread>

#include "core/system/app_paths.h"
#include "engine/tasks/processor.h"
#include "engine/tasks/queue_manager.h"
#include "i18n/translator.h"
#include "gui/tabs/queue/queue_tab.h"
#include "gui/widgets/folder_opener.h"
#include "gui/widgets/queue_table.h"
#include "gui/widgets/speed_indicator.h"
#include "page_fixture.h"
#include "support/hostile_texts.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using testing::count_lines;
using testing::log_lines;
using testing::PageRig;
using testing::process_until;

// QString::fromStdString reads the bytes as UTF-8, so names and texts with non-ASCII characters
// come through whole.
QString qs(const std::string& s) { return QString::fromStdString(s); }

// Member order matters: rig is declared first, so it is built before the page that takes its
// context, and destroyed after it. The page therefore never outlives the controller, settings and
// translator it works with.
struct QueuePage {
    PageRig rig;
    QueueTab page;

    // With with_controller false, rig.controller stays null and the page gets none; such tests
    // drive the page directly through update_stats, _log, show or its buttons. With translated
    // false the page's context carries no translator.
    explicit QueuePage(bool translated = true, bool with_controller = true)
        : rig(with_controller), page(rig.context(translated)) {
        if (rig.controller) page.set_controller(rig.controller.get());
    }
    // Precondition: the page was built with a controller, since the pointer is dereferenced
    // unchecked.
    AppController& ctl() { return *rig.controller; }
    std::vector<std::string> lines() const { return log_lines(page.log_output()); }
    // An empty log gives an empty string, so a comparison fails cleanly instead of reading past an
    // empty vector.
    std::string last_line() const {
        auto l = lines();
        return l.empty() ? std::string() : l.back();
    }
    // Relies on one log line being one text block, and takes the colour of the block's first
    // fragment to stand for the line. name() writes lower-case "#rrggbb", which is why the
    // expected colours are spelled that way.
    QString last_colour() const {
        const QTextBlock block = page.log_output()->document()->lastBlock();
        return block.begin().fragment().charFormat().foreground().color().name();
    }
    // A real file added through the controller; its row appears at once.
    std::int64_t add_file(const std::string& name, const std::string& content = "data") {
        // The file must really exist, because the controller takes paths and not just names. The
        // content's length is the size the log shows. A result of -1 means the controller queued
        // nothing, which callers catch with ASSERT_GT(id, 0).
        const auto path = rig.dir.write("src/" + name, content);
        const auto ids = ctl().add_files({qs(path.string())});
        return ids.empty() ? -1 : ids.front();
    }
};

// ---- layout ---------------------------------------------------------------------------

TEST(QueueTabLayout, WithoutTranslatorEveryTextIsItsKey) {
    // Neither translator nor controller: this checks what the constructor alone sets up.
    QueuePage p(false, false);
    EXPECT_EQ(p.page.toggle_button()->text(), "upload.start_all");
    EXPECT_EQ(p.page.remaining_label()->text(), "queue.remaining");
    EXPECT_EQ(p.page.eta_label()->text(), "queue.eta");
    // The icon is still there when only the key is shown, so it is put in front by the page and is
    // not part of the translated text. The same goes for the delete button, which has two spaces
    // after its icon.
    EXPECT_EQ(p.page.drop_hint()->text(), QString::fromUtf8("\xF0\x9F\x93\xA5 queue.drop_hint"));
    EXPECT_EQ(p.page.delete_selected_button()->text(), QString::fromUtf8("\xF0\x9F\x97\x91  queue.delete_selected"));
    EXPECT_EQ(p.page.speed_indicator()->text(), "0 B/s");
    EXPECT_EQ(p.page.drop_hint()->styleSheet(), QueueTab::DROP_HINT_IDLE_STYLE);
    EXPECT_TRUE(p.page.acceptDrops());
    // A new page counts as paused and as never started. The pair chooses the button's wording:
    // "start" here, and "resume" only after the page itself has started the queue once.
    EXPECT_TRUE(p.page.is_paused());
    EXPECT_FALSE(p.page.has_started());
    ASSERT_EQ(p.page.add_menu()->actions().size(), 2);
    EXPECT_EQ(p.page.add_button()->menu(), p.page.add_menu());
    EXPECT_EQ(p.page.add_button()->objectName(), "primaryButton");
    EXPECT_EQ(p.page.table()->minimumHeight(), 180);
    EXPECT_EQ(p.page.log_output()->maximumHeight(), 180);
    EXPECT_TRUE(p.page.log_output()->isReadOnly());
}

TEST(QueueTabLayout, ClearDoneButtonFollowsTheAutomaticRemovalSetting) {
    QueuePage p(false, false);
    EXPECT_TRUE(p.page.clear_done_button()->isEnabled());
    EXPECT_TRUE(p.page.clear_done_button()->toolTip().isEmpty());

    p.rig.config.set("auto_remove_completed_uploads", true);  // changed on another page
    p.page.show();                                            // the next show follows it
    EXPECT_FALSE(p.page.clear_done_button()->isEnabled());
    EXPECT_EQ(p.page.clear_done_button()->toolTip(), "upload.auto_remove_active");

    // QueuePage builds its own page before a test can touch the settings. To check a page whose
    // setting is already on at construction, a second tab is built over the same rig; it is never
    // shown, so its constructor alone must have read the setting.
    QueuePage on(false, false);
    on.rig.config.set("auto_remove_completed_uploads", true);
    QueueTab built(on.rig.context(false));
    EXPECT_FALSE(built.clear_done_button()->isEnabled());

    TabContext bare;  // no settings store: stays enabled whenever shown
    QueueTab alone(bare);
    alone.show();
    EXPECT_TRUE(alone.clear_done_button()->isEnabled());
}

// ---- rows and log -----------------------------------------------------------------------

TEST(QueueTabLog, StatusTextsGiveExactlyTheseLines) {
    // Builds the status as the engine sends it: a message key with its figures, not finished
    // words. The total is fixed at 12, so posted 10 must be logged as "10/12".
    const auto summary = [](const char* key, int posted) {
        return tr_message(key, {{"posted", posted}, {"total", 12}});
    };
    // One reported status and what it must leave in the log.
    struct Case {
        std::string status;
        const char* line;  // nullptr: no line
        const char* colour;
    };
    // The match is on exact text and case: "Completed" writes a line while "completed" and
    // "Completed!" do not. A failure counts with or without a reason after it, and the whole
    // status, the word "Failed" included, is repeated after the dash. Red goes to failures and the
    // missing provider, green to completion, and grey to the stages and summaries.
    const Case cases[] = {
        {"Completed", "\u2705 Task #7 completed: Holiday", "#00e676"},
        {"completed", nullptr, nullptr},
        {"Completed!", nullptr, nullptr},
        {"Failed: 441 posting failed", "\u274C Task #7 failed: Holiday \u2014 Failed: 441 posting failed", "#ff5252"},
        {"Failed", "\u274C Task #7 failed: Holiday \u2014 Failed", "#ff5252"},
        {"failed: lower case", nullptr, nullptr},
        {"Processing", "\u2699 Task #7 processing: Holiday", "#8888aa"},
        {tr_message("engine.no_provider"),
         "\u26A0 Task #7 Holiday: no provider for uploads. It starts on its own once a provider is set to 'Upload' or "
         "'Both'.",
         "#ff5252"},
        {"Uploading", "\U0001F4E4 Task #7 uploading: Holiday", "#8888aa"},
        {"Packing", "\U0001F4E6 Task #7 packing: Holiday", "#8888aa"},
        {"Generating PAR2", "\U0001F6E1 Task #7 creating PAR2: Holiday", "#8888aa"},
        {summary("engine.upload_done", 12), "   \u2705 Upload: 12/12 articles", "#8888aa"},
        {summary("engine.upload_incomplete", 10), "   \u26A0 Upload: 10/12 articles (incomplete!)", "#8888aa"},
        {summary("engine.upload_paused", 5), "   \u23F8 Upload: 5/12 articles (paused)", "#8888aa"},
        {summary("engine.upload_cancelled", 5), "   \u2716 Upload: 5/12 articles (cancelled)", "#8888aa"},
        // A text that only looks like a summary is no summary.
        {"\u2705 Upload: 12/12 articles", nullptr, nullptr},
        {"No provider", nullptr, nullptr},
        {"Cleanup", nullptr, nullptr},
        {"I/O Check", nullptr, nullptr},
    };
    QueuePage p;
    // The signals are emitted on the controller by hand, so the queue holds no task 7; the row and
    // its name come from this announcement alone. Later lines take "Holiday" from that row.
    emit p.ctl().task_added(7, "Holiday", "1.0 MB");
    ASSERT_EQ(p.last_line(), "\u2795 Added to queue: Holiday (1.0 MB)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const auto before = p.lines().size();
        emit p.ctl().task_updated(7, qs(c.status), -1.0, QString());
        // The row takes every status, also those that log nothing, so a silent case shows a report
        // that was received and deliberately not logged, not one that got lost.
        EXPECT_EQ(p.page.table()->status_of(7), qs(c.status));
        if (!c.line) {
            EXPECT_EQ(p.lines().size(), before);
            continue;
        }
        // Exactly one new line, so last_line and last_colour below surely belong to this case.
        ASSERT_EQ(p.lines().size(), before + 1);
        EXPECT_EQ(p.last_line(), c.line);
        EXPECT_EQ(p.last_colour(), c.colour);
    }
    // Progress and speed reports move the row and log nothing.
    const auto before = p.lines().size();
    // An empty status means there is no change of state to tell, whatever the progress and speed
    // say.
    emit p.ctl().task_updated(7, QString(), 42.0, QStringLiteral("1.5 MB/s"));
    EXPECT_EQ(p.lines().size(), before);
    // A task without a row is named by its number.
    emit p.ctl().task_updated(99, QStringLiteral("Processing"), 0.0, QString());
    EXPECT_EQ(p.last_line(), "\u2699 Task #99 processing: #99");
}

// One upload, reported as the processor reports it, in every shipped language: the page's
// log gets the same lines (the summary among them, in that language) and the row the same
// buttons, since the page decides from the states and message keys the engine reports,
// never from the text the user reads.
TEST(QueueTabLog, EveryLanguageLogsTheSameUploadAndLightsTheSameButtons) {
    // One way an upload can end, with the expected lights. In the "paused" flow play is dark while
    // pause is lit and the row counts as paused; in "complete" play is lit after the summary and
    // goes dark once the completion is reported.
    struct Flow {
        const char* name;
        const char* summary;  // the summary's key
        int posted;           // of 12 articles
        const char* end;      // the report after the summary: "completed", "failed", "Paused" or none
        // The row's buttons after the summary and after the end: play lit, pause lit, paused.
        std::array<bool, 3> after_summary, after_end;
    };
    const Flow flows[] = {
        {"complete", "engine.upload_done", 12, "completed", {true, false, false}, {false, false, false}},
        {"incomplete", "engine.upload_incomplete", 10, "failed", {false, false, false}, {false, false, false}},
        {"paused", "engine.upload_paused", 5, "Paused", {false, true, true}, {false, true, true}},
        {"cancelled", "engine.upload_cancelled", 5, nullptr, {false, false, false}, {false, false, false}},
    };
    // What one report did to the page, kept free of words so that it can be compared between
    // languages.
    struct Step {
        std::size_t lines;  // lines the step added
        std::array<bool, 3> buttons;
        // The defaulted comparison is what lets EXPECT_EQ compare whole vectors of steps.
        bool operator==(const Step&) const = default;
    };
    // Filled while the loop runs, so "en" must stay the first language. Were another one first,
    // operator[] would create an empty list and the comparison would fail.
    std::map<std::string, std::vector<Step>> english;  // flow -> steps, as English writes them
    for (const char* language : {"en", "de", "nl", "ru", "fr", "es", "it"}) {
        for (const Flow& f : flows) {
            SCOPED_TRACE(std::string(language) + " " + f.name);
            // A fresh page for each of the 28 pairs of language and flow, so neither rows nor log
            // lines carry over.
            QueuePage p;
            // The language changes after the page is built; the log lines written from here on
            // must follow it.
            p.rig.tr.set_language(language);
            // A real queued task this time: the reports start at the processor and pass through
            // the controller, instead of being emitted on the controller as in the tests above.
            const auto id = p.add_file("holiday.bin");
            ASSERT_GT(id, 0);
            Processor* processor = p.ctl().processor();
            QSignalSpy updated(&p.ctl(), &AppController::task_updated);
            std::vector<Step> steps;
            // Emits from a second thread, so Qt queues the signal to receivers living in this one.
            // join() only proves the emission is over; the page sees the report when the event
            // loop runs, so the wait is for one more task_updated than before. The lambda has to
            // return void for ASSERT_TRUE to compile in it.
            auto report = [&](const std::function<void()>& emit_on_worker) {
                const auto before = p.lines().size();
                const auto wanted = updated.count() + 1;
                std::thread worker(emit_on_worker);
                worker.join();
                ASSERT_TRUE(process_until([&] { return updated.count() >= wanted; }));
                const QueueTable& t = *p.page.table();
                // The lights are read right after the report was handled, before the next one can
                // change them.
                steps.push_back({p.lines().size() - before, {t.play_lit(id), t.pause_lit(id), t.is_paused(id)}});
            };
            // The text is taken by reference, which is fine because report joins the worker before
            // it returns.
            auto stage = [&](const std::string& text) {
                report([&] { emit processor->task_stage_changed(id, qs(text)); });
            };
            report([&] { emit processor->task_started(id); });
            for (const char* s : {"Packing", "Generating PAR2", "Uploading"}) stage(s);
            // The same arguments feed both the report and the expected text, so the two can differ
            // only in how the page renders them.
            const TrArgs counts{{"posted", f.posted}, {"total", 12}};
            stage(tr_message(f.summary, counts));
            // The summary, in the page's language, under the task's lines.
            EXPECT_EQ(p.last_line(), "   " + p.rig.tr.t(f.summary, counts));
            EXPECT_EQ(steps.back().buttons, f.after_summary);
            // A std::string must not be made from a null pointer, and == on two char pointers
            // would compare addresses; "" stands for the flow without a final report.
            const std::string end = f.end ? f.end : "";
            if (end == "completed") {
                report([&] { emit processor->task_completed(id); });
            } else if (end == "failed") {
                report([&] { emit processor->task_failed(id, QStringLiteral("Upload incomplete: 10/12 articles posted")); });
                // The failure's words are the language's, the reason as it came.
                EXPECT_NE(p.last_line().find("Upload incomplete: 10/12 articles posted"), std::string::npos);
                // Looks for the English word only in the other languages, to show that the line's
                // own wording was translated while the reason was passed through.
                if (std::string(language) != "en") EXPECT_EQ(p.last_line().find("Failed"), std::string::npos) << p.last_line();
            } else if (!end.empty()) {
                stage(end);
            }
            EXPECT_EQ(steps.back().buttons, f.after_end);
            if (std::string(language) == "en") {
                english[f.name] = steps;
            } else {
                EXPECT_EQ(steps, english[f.name]);
            }
            // Each report wrote one line (started, packing, PAR2, uploading, summary, the end),
            // but the "Paused" of a parked upload, which its summary told already.
            for (std::size_t i = 0; i < steps.size(); ++i) {
                // Steps count from 0: started, Packing, Generating PAR2, Uploading, the summary at
                // 4 and the end at 5. The cancelled flow has no end and stops at 4, so for it the
                // exception cannot apply.
                EXPECT_EQ(steps[i].lines, i == 5 && end == "Paused" ? 0u : 1u) << "step " << i;
            }
        }
    }
}

// An upload's file name reaches the log in the queued line and in every stage line, a
// server's reply in the failed line: each is one line, with the outside text escaped.
TEST(QueueTabLog, FileNamesAndServerRepliesAreOneEscapedLineEach) {
    QueuePage p;
    // Raised before each use, so the first task is 101 and each sample gets a row of its own.
    qint64 id = 100;
    for (const auto& h : testing::hostile_texts()) {
        SCOPED_TRACE(h.what);
        // raw is the text as it comes from outside, shown is the form the log must give it.
        const QString name = QString::fromStdString(h.raw);
        const QString shown = QString::fromStdString(h.shown);
        const QString task = QStringLiteral("Task #%1 ").arg(++id);
        // The order counts: the announcement has to run first, since the stage lines take the name
        // from the row it creates. The lambdas hold id and name by reference and run within the
        // same pass of the loop. In the failed line the escaped text is expected twice, once as
        // the task's name and once inside the server's reply.
        const std::vector<std::pair<std::function<void()>, QString>> writes = {
            {[&] { emit p.ctl().task_added(id, name, QStringLiteral("1.0 MB")); },
             QStringLiteral("\u2795 Added to queue: ") + shown + " (1.0 MB)"},
            {[&] { emit p.ctl().task_updated(id, QStringLiteral("Processing"), -1.0, QString()); },
             QStringLiteral("\u2699 ") + task + "processing: " + shown},
            {[&] { emit p.ctl().task_updated(id, QStringLiteral("Packing"), -1.0, QString()); },
             QStringLiteral("\U0001F4E6 ") + task + "packing: " + shown},
            {[&] { emit p.ctl().task_updated(id, QStringLiteral("Generating PAR2"), -1.0, QString()); },
             QStringLiteral("\U0001F6E1 ") + task + "creating PAR2: " + shown},
            {[&] { emit p.ctl().task_updated(id, QStringLiteral("Uploading"), -1.0, QString()); },
             QStringLiteral("\U0001F4E4 ") + task + "uploading: " + shown},
            {[&] { emit p.ctl().task_updated(id, QStringLiteral("Failed: 441 ") + name, -1.0, QString()); },
             QStringLiteral("\u274C ") + task + "failed: " + shown + " \u2014 Failed: 441 " + shown},
            {[&] { emit p.ctl().task_updated(id, QStringLiteral("Completed"), -1.0, QString()); },
             QStringLiteral("\u2705 ") + task + "completed: " + shown},
        };
        for (const auto& [write, line] : writes) {
            const auto before = p.lines().size();
            write();
            // A line break that got through from the name or the reply would show up here as more
            // than one new line.
            ASSERT_EQ(p.lines().size(), before + 1) << p.last_line();
            EXPECT_EQ(QString::fromStdString(p.last_line()), line);
        }
    }
}

// The row shows a long failure reason cut; its tip and the log line give it whole.
TEST(QueueTabLog, AFailureReasonIsWholeInTheTipAndTheLog) {
    QueuePage p;
    const auto id = p.add_file("holiday.bin");
    const std::string reason =
        "The archive password contains '/' and cannot be part of the NZB file name";
    // The full reason goes into the queue first. The report below carries only the shortened text,
    // so the page can get the rest only from the queue's task, and must find it there when the
    // report arrives.
    p.ctl().queue().mark_failed(id, reason);
    // The reason has 73 characters, so the cut at 60 ends after "part of the " and drops "NZB file
    // name"; the last character added is an ellipsis.
    const QString row = QStringLiteral("Failed: ") + QString::fromStdString(reason.substr(0, 60)) + QChar(0x2026);
    emit p.ctl().task_updated(id, row, -1.0, QString());
    EXPECT_EQ(p.page.table()->status_of(id), row);
    const std::string whole = "Failed: " + reason;
    EXPECT_EQ(p.page.table()->status_tip_of(id).toStdString(), whole);
    QCoreApplication::processEvents();  // the view learns of new rows in its next turn
    // Column 3 holds the status. row_of gives an optional, and value() throws if the row is
    // missing, which fails the test instead of reading a wrong cell.
    const auto cell = p.page.table()->model()->index(p.page.table()->row_of(id).value(), 3);
    EXPECT_EQ(cell.data(Qt::ToolTipRole).toString().toStdString(), whole);
    EXPECT_EQ(p.last_line(), "\u274C Task #" + std::to_string(id) + " failed: holiday.bin \u2014 " + whole);
    // The next status brings its own tip back.
    emit p.ctl().task_updated(id, QStringLiteral("Processing"), -1.0, QString());
    EXPECT_EQ(p.page.table()->status_tip_of(id), QStringLiteral("Processing"));
}

// Calls _log directly, past the controller, to check the log itself: markup must be inserted as
// plain text and the number of lines must stay bounded.
TEST(QueueTabLog, OutsideTextStaysTextAndTheLogIsCapped) {
    QueuePage p(true, false);
    p.page._log(QStringLiteral("\u274C <b>evil</b> & <img src=x>"));
    p.page._log(QString());
    p.page._log(QStringLiteral("next"));
    const auto lines = p.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "\u274C <b>evil</b> & <img src=x>");
    EXPECT_EQ(lines[1], "");
    // Had the text been taken as HTML, the document would hold an image and toHtml would write an
    // <img tag; as plain text its angle bracket is escaped and nothing is found.
    EXPECT_EQ(p.page.log_output()->document()->toHtml().count("<img"), 0);

    // With the 3 lines from above, LOG_MAX_LINES + 53 lines were written. The oldest 53 go, the
    // first 3 and the numbers 0 to 49, so the log begins at "50".
    for (int i = 0; i < QueueTab::LOG_MAX_LINES + 50; ++i) p.page._log(QString::number(i));
    const auto capped = p.lines();
    ASSERT_EQ(capped.size(), static_cast<std::size_t>(QueueTab::LOG_MAX_LINES));
    EXPECT_EQ(capped.front(), "50");
    EXPECT_EQ(capped.back(), std::to_string(QueueTab::LOG_MAX_LINES + 49));
}

// A burst of announcements (a large drop) with reports and removals in between, without
// a turn of the event loop: every row in order with its texts, and the log's newest
// lines exactly as one line per report would leave them.
TEST(QueueTabRows, ABurstOfAddedTasksGivesEveryRowInOrderAndTheNewestLines) {
    QueuePage p;
    // More tasks than the log has lines, so the rows must all survive while the log must drop its
    // oldest lines.
    constexpr int N = QueueTab::LOG_MAX_LINES + 500;
    for (int id = 1; id <= N; ++id) {
        emit p.ctl().task_added(id, QStringLiteral("file %1").arg(id), QStringLiteral("%1 KB").arg(id));
    }
    // These three come while the announcements may still be waiting to be shown. The update and
    // the removal must find rows that were only just announced, and their lines must keep their
    // place among the others.
    emit p.ctl().task_updated(N - 1, QStringLiteral("Processing"), 10.0, QString());
    emit p.ctl().task_removed(N - 2);
    emit p.ctl().task_added(N + 1, QStringLiteral("file %1").arg(N + 1), QStringLiteral("1 KB"));

    const QueueTable* table = p.page.table();
    // N added, one removed and one more added leaves N. The table's own rowCount is already right
    // here, while its model may lag until the event loop turns.
    ASSERT_EQ(table->rowCount(), N);
    for (int row = 0; row < table->rowCount(); ++row) {
        const std::int64_t id = table->task_ids()[static_cast<std::size_t>(row)];
        // The removed N - 2 leaves a gap in the ids: rows 0 to N - 4 hold ids 1 to N - 3, and from
        // row N - 3 on the id is row + 2, so the last row N - 1 holds N + 1.
        ASSERT_EQ(id, row < N - 3 ? row + 1 : row + 2);
        ASSERT_EQ(table->text_at(row, 1), QStringLiteral("file %1").arg(id));
    }
    EXPECT_EQ(table->status_of(N - 1), "Processing");
    EXPECT_EQ(table->progress_of(N - 1), 10.0);

    const auto lines = p.lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(QueueTab::LOG_MAX_LINES));
    const std::size_t last = lines.size() - 1;
    EXPECT_EQ(lines[last], "\u2795 Added to queue: file " + std::to_string(N + 1) + " (1 KB)");
    EXPECT_EQ(lines[last - 1], "\U0001F5D1 Task #" + std::to_string(N - 2) + " removed");
    EXPECT_EQ(lines[last - 2], "\u2699 Task #" + std::to_string(N - 1) + " processing: file " + std::to_string(N - 1));
    EXPECT_EQ(lines[last - 3], "\u2795 Added to queue: file " + std::to_string(N) + " (" + std::to_string(N) + " KB)");
    // N + 3 lines were reported, which is LOG_MAX_LINES + 503. The first 503 announcements are
    // dropped and the 504th is the oldest left.
    EXPECT_EQ(lines.front(), "\u2795 Added to queue: file 504 (504 KB)");

    // The view learns of the rows on the next turn: the same rows in the same order.
    ASSERT_TRUE(process_until([&] { return table->model()->rowCount() == table->rowCount(); }));
    EXPECT_EQ(table->model()->index(N - 1, 1).data().toString(), QStringLiteral("file %1").arg(N + 1));
    // Row N - 3 is task N - 1 because of the gap, so its earlier update has to arrive in the model
    // too.
    EXPECT_EQ(table->model()->index(N - 3, 3).data().toString(), "Processing");
}

TEST(QueueTabRows, CompletedTaskIsRemovedAutomaticallyOnceEvenWhenReportedTwice) {
    QueuePage p;
    // Set after the page was built, so the page has to go by the current setting when the report
    // comes in.
    p.rig.config.set("auto_remove_completed_uploads", true);
    const auto id = p.add_file("done.bin");
    ASSERT_GT(id, 0);
    ASSERT_TRUE(p.page.table()->row_of(id));

    // The default delay is 5 s; the test does not wait for it.
    emit p.ctl().task_updated(id, QStringLiteral("Completed"), 100.0, QStringLiteral("\u2014"));
    const auto timers = p.page.findChildren<QTimer*>(QStringLiteral("_auto_remove_timer"));
    // The timer is a child of the page, found by its object name.
    ASSERT_EQ(timers.size(), 1);
    EXPECT_EQ(timers.front()->interval(), 5000);
    EXPECT_TRUE(timers.front()->isActive());
    // Stopped so that only the reports below can remove the task. A stopped timer also counts as
    // finished for all_fired.
    timers.front()->stop();

    // Holds for reports from here on. Even a timer of 0 ms fires only when the event loop runs, so
    // the second report below still finds the task and its row in place.
    p.page.set_auto_remove_delay(std::chrono::milliseconds(0));
    emit p.ctl().task_updated(id, QStringLiteral("Completed"), 100.0, QStringLiteral("\u2014"));
    emit p.ctl().task_updated(id, QStringLiteral("Completed"), 100.0, QStringLiteral("\u2014"));
    // True when no timer is pending, whether it fired, was stopped or no longer exists.
    auto all_fired = [&] {
        const auto all = p.page.findChildren<QTimer*>("_auto_remove_timer");
        return std::none_of(all.begin(), all.end(), [](QTimer* t) { return t->isActive(); });
    };
    ASSERT_TRUE(process_until(all_fired));
    EXPECT_FALSE(p.page.table()->row_of(id));
    EXPECT_EQ(p.ctl().queue().get_task(id), nullptr);
    // The double report must not remove twice: one task gives one removal line.
    EXPECT_EQ(count_lines(p.page.log_output(), "Task #" + std::to_string(id) + " removed"), 1);
    // Three, because each of the three "Completed" reports in this test writes its own line; only
    // the removal happens once.
    EXPECT_EQ(count_lines(p.page.log_output(), "completed: done.bin"), 3);
}

TEST(QueueTabRows, WithoutAutomaticRemovalTheCompletedRowStays) {
    QueuePage p;
    const auto id = p.add_file("stays.bin");
    emit p.ctl().task_updated(id, QStringLiteral("Completed"), 100.0, QString());
    // The setting is left at its default here, and no timer may even be created.
    EXPECT_TRUE(p.page.findChildren<QTimer*>("_auto_remove_timer").isEmpty());
    EXPECT_TRUE(p.page.table()->row_of(id));
}

TEST(QueueTabRows, RowButtonsReachTheController) {
    QueuePage p;
    const auto a = p.add_file("a.bin");
    const auto b = p.add_file("b.bin");

    // The row buttons end in signals of the table, so emitting those stands for a click and tests
    // the path from the page to the controller and its queue.
    emit p.page.table()->task_pause_requested(a);
    EXPECT_EQ(p.ctl().queue().get_task(a)->status.load(), TaskStatus::PAUSED);
    emit p.page.table()->task_unpause_requested(a);
    EXPECT_EQ(p.ctl().queue().get_task(a)->status.load(), TaskStatus::PENDING);
    EXPECT_EQ(p.last_line(), "\u25B6 Task #" + std::to_string(a) + " resumed");

    // Starting a single task must also leave the queue not globally paused.
    emit p.page.table()->task_resume_requested(b);  // start this one alone
    EXPECT_FALSE(p.ctl().queue().is_globally_paused());
    EXPECT_EQ(p.last_line(), "\u25B6 Task #" + std::to_string(b) + " started individually");

    // One removal, one line.
    const auto before = p.lines().size();
    emit p.page.table()->task_remove_requested(a);
    const auto lines = p.lines();
    // The user's request and the controller's report of the removal concern the same event, so
    // together they may write one line and not two.
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines[before], "\U0001F5D1 Task #" + std::to_string(a) + " removed");
    EXPECT_EQ(p.ctl().queue().get_task(a), nullptr);
    EXPECT_FALSE(p.page.table()->row_of(a));
}

// ---- statistics and the queue toggle ------------------------------------------------------

// The header's figures are written as the status bar writes them (one decimal, the shown
// decimal mark, whole or not, before the first statistics too), and the time left is "—"
// while nothing posts at a speed (packing, PAR2, waiting).
TEST(QueueTabStats, FiguresAreWrittenInTheShownNumberFormat) {
    struct Case {
        QVariantMap stats;
        const char* remaining;
        const char* eta;
    };
    // Seconds are cut, not rounded: 3725.9 is 1 h, 2 min and 5.9 s and gives 01:02:05, and 59.99
    // stays at 59. Hours do not wrap into days, so 360000 s is 100:00:00. A whole number gets its
    // decimal too, 2 becoming 2.0. With speed 0 the dash is shown although a task is active, and
    // an empty map reads as zeros.
    const Case cases[] = {
        {{{"remaining_gb", 1.5}, {"eta_seconds", 3725.9}, {"total_speed_bps", 1.0}}, "Remaining: 1.5 GB", "ETA: 01:02:05"},
        {{{"remaining_gb", 0.0}, {"eta_seconds", 59.99}, {"total_speed_bps", 1.0}}, "Remaining: 0.0 GB", "ETA: 00:00:59"},
        {{{"remaining_gb", 12.34}, {"eta_seconds", 360000}, {"total_speed_bps", 1.0}}, "Remaining: 12.3 GB",
         "ETA: 100:00:00"},
        {{{"remaining_gb", 2}, {"active", 1}, {"eta_seconds", 0.0}, {"total_speed_bps", 0.0}}, "Remaining: 2.0 GB",
         "ETA: \u2014"},
        {{}, "Remaining: 0.0 GB", "ETA: \u2014"},
    };
    // No controller, so nothing but the calls below can change the figures.
    QueuePage p(true, false);
    EXPECT_EQ(p.page.remaining_label()->text().toStdString(), "Remaining: 0.0 GB");
    EXPECT_EQ(p.page.eta_label()->text().toStdString(), "ETA: \u2014");
    for (const auto& c : cases) {
        p.page.update_stats(c.stats);
        EXPECT_EQ(p.page.remaining_label()->text().toStdString(), c.remaining);
        EXPECT_EQ(p.page.eta_label()->text().toStdString(), c.eta);
    }
    // Units step by 1024: 1536 / 1024 is 1.5. Keys left out of the map are allowed.
    p.page.update_stats({{"total_speed_bps", 1536.0}});
    EXPECT_EQ(p.page.speed_indicator()->text(), "1.5 KB/s");

    // Statistics that agree with the page leave the button alone.
    p.page.toggle_button()->setStyleSheet("marker");
    p.page.update_stats({{"globally_paused", p.page.is_paused()}});
    EXPECT_EQ(p.page.toggle_button()->styleSheet(), "marker");
}

TEST(QueueTabStats, ToggleFollowsPauseAndResumeMadeElsewhere) {
    QueuePage p;
    QSignalSpy stats(p.rig.controller.get(), &AppController::queue_stats_updated);
    // Clears the spy and waits up to 10 s for a report sent after the change, so that the page is
    // checked against fresh statistics and not against ones sent earlier.
    auto next_stats = [&] {
        stats.clear();
        return stats.wait(10000);
    };

    p.ctl().resume_all();  // e.g. the tray's toggle
    ASSERT_TRUE(next_stats());
    EXPECT_FALSE(p.page.is_paused());
    EXPECT_EQ(p.page.toggle_button()->text(), QString::fromUtf8("\u23F8 Pause queue"));
    EXPECT_EQ(p.page.toggle_button()->styleSheet(), QueueTab::TOGGLE_ORANGE_STYLE);

    // The wording becomes "Start queue" and not "Resume queue", because the earlier resume came
    // from outside and the page's own started mark is still unset.
    p.ctl().pause_all();  // the page never started the queue itself
    ASSERT_TRUE(next_stats());
    EXPECT_TRUE(p.page.is_paused());
    EXPECT_EQ(p.page.toggle_button()->text(), QString::fromUtf8("\u25B6 Start queue"));
    EXPECT_EQ(p.page.toggle_button()->styleSheet(), QueueTab::TOGGLE_GREEN_STYLE);
}

TEST(QueueTabStats, ToggleStartsPausesAndResumesTheQueue) {
    QueuePage p;
    struct Step {
        bool paused_after;
        const char* line;
        const char* button;
    };
    // The first click starts and the third resumes, though both lift the same pause. Only the
    // page's memory of having started the queue tells them apart, so the steps must run in this
    // order on one page.
    const Step steps[] = {
        {false, "\u25B6 Queue started", "\u23F8 Pause queue"},
        {true, "\u23F8 Queue paused", "\u25B6 Resume queue"},
        {false, "\u25B6 Queue resumed", "\u23F8 Pause queue"},
    };
    for (const auto& s : steps) {
        p.page.toggle_button()->click();
        // Checked right after the click: the queue, the log and the button change before click()
        // returns.
        EXPECT_EQ(p.ctl().queue().is_globally_paused(), s.paused_after);
        EXPECT_EQ(p.last_line(), s.line);
        EXPECT_EQ(p.page.toggle_button()->text().toStdString(), s.button);
    }
}

// ---- page-wide actions ---------------------------------------------------------------------

TEST(QueueTabActions, ClearDoneTakesFinishedTasksOutOfTheQueueSoTheyCanBeAddedAgain) {
    QueuePage p;
    // The 7 bytes of "payload" are the "(7 B)" expected in the log when the file is queued again.
    const auto path = p.rig.dir.write("src/again.bin", "payload");
    const auto done = p.ctl().add_files({qs(path.string())}).front();
    const auto waiting = p.add_file("waiting.bin");
    // Nothing was uploaded; the finish is only reported to the page, and that reported status is
    // what makes the row count as done.
    emit p.ctl().task_updated(done, QStringLiteral("Completed"), 100.0, QString());

    // While the finished task is queued, the same source is not queued twice.
    EXPECT_TRUE(p.ctl().add_files({qs(path.string())}).empty());

    p.page.clear_done_button()->click();
    EXPECT_EQ(p.last_line(), "\U0001F9F9 1 finished entry cleared");
    EXPECT_FALSE(p.page.table()->row_of(done));
    // The task has to leave the queue as well as the table. If only the row went, the queue would
    // still know the source and refuse it below.
    EXPECT_EQ(p.ctl().queue().get_task(done), nullptr);
    EXPECT_TRUE(p.page.table()->row_of(waiting));

    const auto again = p.ctl().add_files({qs(path.string())});
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(p.page.table()->row_of(again.front()));
    EXPECT_EQ(p.last_line(), "\u2795 Added to queue: again.bin (7 B)");

    p.page.clear_done_button()->click();
    EXPECT_EQ(p.last_line(), "No finished entries to clear.");
}

// A duplicate has ended like a completed task: Clear done takes it too.
TEST(QueueTabActions, ClearDoneTakesDuplicatesToo) {
    QueuePage p;
    const auto duplicate = p.add_file("posted-before.bin");
    const auto waiting = p.add_file("waiting.bin");
    emit p.ctl().task_updated(duplicate, QStringLiteral("Duplicate"), -1.0, QString());

    p.page.clear_done_button()->click();
    EXPECT_EQ(p.last_line(), "\U0001F9F9 1 finished entry cleared");
    EXPECT_FALSE(p.page.table()->row_of(duplicate));
    EXPECT_EQ(p.ctl().queue().get_task(duplicate), nullptr);
    EXPECT_TRUE(p.page.table()->row_of(waiting));
}

// With nothing ticked the button only warns; with ticks it removes those tasks in one go and
// leaves the others.
TEST(QueueTabActions, DeleteSelectedRemovesTheTickedTasks) {
    QueuePage p;
    p.page.delete_selected_button()->click();
    EXPECT_EQ(p.last_line(), "\u26A0 No entries selected.");

    std::vector<std::int64_t> ids;
    // Four different names, since the same source is not queued twice. The fourth stays unticked
    // and has to survive.
    for (const char* name : {"1.bin", "2.bin", "3.bin", "4.bin"}) ids.push_back(p.add_file(name));
    for (int i = 0; i < 3; ++i) p.page.table()->set_checked(ids[i], true);
    const auto before = p.lines().size();
    p.page.delete_selected_button()->click();
    // One removal for all of them, and one line for it (not a line per task).
    const auto lines = p.lines();
    ASSERT_EQ(lines.size(), before + 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(p.ctl().queue().get_task(ids[i]), nullptr);
    EXPECT_EQ(lines.back(), "\U0001F5D1 3 entries removed");
    EXPECT_EQ(p.page.table()->task_ids(), std::vector<std::int64_t>{ids[3]});
}

// ---- drag and drop ----------------------------------------------------------------------------

struct DropCase {
    // One drop: what is dragged, how many tasks it makes and which lines the page itself writes
    // about it.
    const char* name;
    std::vector<std::string> local;  // below the scratch folder; a trailing "/" makes a folder
    std::vector<std::string> links;
    std::size_t queued;
    // In the order they are logged, without the "Added to queue" lines.
    std::vector<std::string> lines;
};

TEST(QueueTabDrop, FilesAndFoldersAreTakenWebLinksAreNot) {
    // A folder counts as one item whatever is in it, so the first case makes 3. Where links and
    // files are mixed, the warning about the links comes before the line about what was taken. The
    // wording differs between 1 and several.
    const DropCase cases[] = {
        {"two files and a folder", {"d/one.bin", "d/two.bin", "d/folder/"}, {}, 3,
         {"\U0001F4E5 3 items added by drag and drop"}},
        {"links only", {}, {"https://example.invalid/file.nzb", "ftp://example.invalid/x"}, 0,
         {"\u26A0 2 web links ignored: only files and folders can be added."}},
        {"a link and a file", {"d/solo.bin"}, {"https://example.invalid/a"}, 1,
         {"\u26A0 1 web link ignored: only files and folders can be added.",
          "\U0001F4E5 1 item added by drag and drop"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueuePage p;
        QList<QUrl> urls;
        // Taken by value because the trailing slash is cut off below.
        for (std::string rel : c.local) {
            const bool folder = rel.back() == '/';
            if (folder) rel.pop_back();
            // A folder is made by writing a file inside it: "d/folder/" gives
            // src/d/folder/inside.txt, and the folder's own path is what gets dragged.
            p.rig.dir.write("src/" + rel + (folder ? "/inside.txt" : ""), "x");
            urls.append(QUrl::fromLocalFile(qs((p.rig.dir / "src" / rel).string())));
        }
        for (const auto& link : c.links) urls.append(QUrl(qs(link)));
        // Both events keep only a pointer to this object, so it must outlive them.
        QMimeData mime;
        mime.setUrls(urls);

        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&p.page, &enter);
        // Links alone are accepted as well: entering only asks whether there are URLs, and the
        // sorting into files and links is left to the drop.
        EXPECT_TRUE(enter.isAccepted());
        EXPECT_EQ(p.page.drop_hint()->styleSheet(), QueueTab::DROP_HINT_ACTIVE_STYLE);

        // Taken between entering and dropping, so that only lines caused by the drop are looked
        // at.
        const auto before = p.lines().size();
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&p.page, &drop);
        EXPECT_EQ(p.page.drop_hint()->styleSheet(), QueueTab::DROP_HINT_IDLE_STYLE);
        // The paths are examined on the intake worker; the tasks follow.
        ASSERT_TRUE(process_until([&] { return p.ctl().queue().get_all_tasks().size() == c.queued; }));
        // Folder rows come once their size is measured; the drop's own lines come first.
        auto lines = p.lines();
        std::vector<std::string> drop_lines;
        for (auto i = before; i < lines.size(); ++i) {
            // The "Added to queue" lines are left out because the moment they arrive depends on
            // the worker and on measuring folders; the remaining lines can then be compared
            // exactly.
            if (lines[i].find("Added to queue") == std::string::npos) drop_lines.push_back(lines[i]);
        }
        EXPECT_EQ(drop_lines, c.lines);
        ASSERT_TRUE(process_until([&] { return p.page.table()->rowCount() == static_cast<int>(c.queued); }));
    }
}

TEST(QueueTabDrop, PlainTextCannotBeDroppedAndLeavingResetsTheHint) {
    QueuePage p;
    QMimeData text;
    text.setText("just words");
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    // Cleared beforehand, so an accepted event could only be the page's doing.
    enter.ignore();
    QCoreApplication::sendEvent(&p.page, &enter);
    EXPECT_FALSE(enter.isAccepted());
    EXPECT_EQ(p.page.drop_hint()->styleSheet(), QueueTab::DROP_HINT_IDLE_STYLE);

    QMimeData urls;
    // Only the presence of a URL counts here; nothing is dropped, so the path is not queued.
    urls.setUrls({QUrl::fromLocalFile("/tmp")});
    QDragEnterEvent with_urls(QPoint(5, 5), Qt::CopyAction, &urls, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&p.page, &with_urls);
    EXPECT_EQ(p.page.drop_hint()->styleSheet(), QueueTab::DROP_HINT_ACTIVE_STYLE);
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(&p.page, &leave);
    EXPECT_EQ(p.page.drop_hint()->styleSheet(), QueueTab::DROP_HINT_IDLE_STYLE);
}

// ---- choosers and folders -----------------------------------------------------------------------

TEST(QueueTabChoosers, AddMenuOpensAChooserWithoutBlockingAndQueuesTheChoice) {
    QueuePage p;
    const auto folder = p.rig.dir / "src" / "Chosen Folder";
    p.rig.dir.write("src/Chosen Folder/a.txt", "a");
    const auto file1 = p.rig.dir.write("src/f1.bin", "1");
    const auto file2 = p.rig.dir.write("src/f2.bin", "22");

    // Action 1 chooses a folder and action 0 files; the two indexes depend on the order of the
    // menu's entries.
    p.page.add_menu()->actions().at(1)->trigger();  // returns at once: no nested event loop
    QFileDialog* chooser = p.page.open_file_dialog();
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(chooser->fileMode(), QFileDialog::Directory);
    EXPECT_EQ(chooser->windowTitle(), "Select a folder to upload");
    // Stands in for the user's choice. The signal alone does not close the dialog, so close()
    // follows, and after it the page must no longer report an open chooser.
    emit chooser->filesSelected({qs(folder.string())});
    chooser->close();
    EXPECT_EQ(p.page.open_file_dialog(), nullptr);
    ASSERT_TRUE(process_until([&] { return p.ctl().queue().get_all_tasks().size() == 1u; }));
    auto tasks = p.ctl().queue().get_all_tasks();
    EXPECT_EQ(tasks.front()->source_path, folder);

    p.page.add_menu()->actions().at(0)->trigger();
    // Fetched anew after each trigger, because the pointer from an earlier chooser must not be
    // used once that one is closed.
    chooser = p.page.open_file_dialog();
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(chooser->fileMode(), QFileDialog::ExistingFiles);
    EXPECT_EQ(chooser->nameFilters(), QStringList{"All files (*)"});
    chooser->reject();  // cancelling adds nothing
    EXPECT_EQ(p.ctl().queue().get_all_tasks().size(), 1u);

    p.page.add_menu()->actions().at(0)->trigger();
    chooser = p.page.open_file_dialog();
    ASSERT_NE(chooser, nullptr);
    emit chooser->filesSelected({qs(file1.string()), qs(file2.string())});
    chooser->close();
    // The folder from before and the two files make 3.
    ASSERT_TRUE(process_until([&] { return p.ctl().queue().get_all_tasks().size() == 3u; }));
}

// Records the folders handed to the desktop instead of starting a file manager.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // Has to be a slot taking a QUrl, because QDesktopServices finds it by the name "open" through
    // the meta-object. That is also why the class carries Q_OBJECT and the .moc file is included
    // at the end.
    void open(const QUrl& url) { opened.append(url); }
};

TEST(QueueTabFolders, OutputFolderButtonsOpenTheConfiguredOrTheDefaultFolder) {
    QueuePage p(true, false);
    // HOME belongs to the whole process. It is pointed into the scratch folder so that the default
    // output folder is created there, and the old value is kept to be put back. The page already
    // exists by then, so the default path must be worked out at the click.
    const QByteArray old_home = qgetenv("HOME");
    qputenv("HOME", QByteArray::fromStdString((p.rig.dir / "home").string()));
    UrlRecorder recorder;
    QDesktopServices::setUrlHandler("file", &recorder, "open");

    // A setting of blanks only counts as not set and leads to the default folder.
    p.rig.config.set("nzb_output_dir", "   ");
    // Neither level exists yet; the click has to create both before the folder can be opened.
    p.rig.config.set("mapping_output_dir", (p.rig.dir / "maps" / "deep").string());
    p.page.open_nzb_button()->click();
    p.page.open_mapping_button()->click();

    // The handler is global and points to a local object, so it goes before the recorder does.
    // Both clean-ups stand before the first ASSERT, which would otherwise return from the test and
    // skip them.
    QDesktopServices::unsetUrlHandler("file");
    qputenv("HOME", old_home);
    const fs::path nzb_default = p.rig.dir / "home" / ".corvan-uploader" / "nzb";
    ASSERT_EQ(recorder.opened.size(), 2);
    EXPECT_EQ(recorder.opened[0], QUrl::fromLocalFile(qs(nzb_default.string())));
    EXPECT_EQ(recorder.opened[1], QUrl::fromLocalFile(qs((p.rig.dir / "maps" / "deep").string())));
    EXPECT_TRUE(fs::is_directory(nzb_default));
    EXPECT_TRUE(fs::is_directory(p.rig.dir / "maps" / "deep"));
}

TEST(QueueTabFolders, AFolderNothingCanOpenIsNamedInAMessage) {
    QueuePage p(true, false);
    const fs::path folder = p.rig.dir / "nzb out";
    p.rig.config.set("nzb_output_dir", folder.string());
    QList<QUrl> tried;
    // Replaces the opener for the whole program. It reports failure for every URL, which forces
    // the page onto its fallback, and it holds tried by reference.
    set_folder_url_opener([&tried](const QUrl& url) {
        tried.append(url);
        return false;
    });
    p.page.open_nzb_button()->click();
    // Taken out again before the first ASSERT can end the test, since the opener must not outlive
    // the list it refers to.
    set_folder_url_opener({});

    ASSERT_EQ(tried.size(), 1);
    EXPECT_EQ(tried[0], QUrl::fromLocalFile(qs(folder.string())));
    // Found by object name among the page's children. The click has already returned while the box
    // is still visible, so the message does not block.
    auto* box = p.page.findChild<QMessageBox*>("folderLocationBox");
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_TRUE(box->text().contains(qs(folder.string())));
    box->close();
}

}  // namespace
}  // namespace corvan

#include "test_queue_tab.moc"
