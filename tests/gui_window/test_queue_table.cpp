// The task table: rows found by task id after any removals, the status rules for the row
// buttons, pause toggling, selection and bulk removal.

#include <filesystem>
#include <functional>

#include <QAbstractItemModelTester>
#include <QCheckBox>
#include <QHeaderView>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "gui/widgets/queue_table.h"
#include "i18n/translator.h"

using namespace corvan;

namespace {

bool lit_play(const QueueTable& t, std::int64_t id) { return t.play_lit(id); }
bool lit_pause(const QueueTable& t, std::int64_t id) { return t.pause_lit(id); }

// A real left click on a row's painted button.
void click(QueueTable& t, std::int64_t id, QueueTable::Button b) {
    const QRect r = t.button_rect(t.row_of(id).value(), b);
    QTest::mouseClick(t.viewport(), Qt::LeftButton, {}, r.center());
}

// A table on screen, so that clicks reach its cells.
struct ShownTable {
    ShownTable() {
        t.resize(1000, 600);
        t.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&t));
    }
    QueueTable t;
};

// Every id maps to the row that shows it, and the rows are exactly 0..n-1.
void expect_consistent(const QueueTable& t) {
    ASSERT_EQ(static_cast<int>(t.task_ids().size()), t.rowCount());
    for (int row = 0; row < t.rowCount(); ++row) {
        const std::int64_t id = t.task_ids()[static_cast<std::size_t>(row)];
        EXPECT_EQ(t.row_of(id), row);
        EXPECT_EQ(t.text_at(row, 1), QString("task %1").arg(id));
    }
}

void fill(QueueTable& t, int n) {
    for (int id = 1; id <= n; ++id) t.add_task_row(id, QString("task %1").arg(id), "1.0 MB");
}

}  // namespace

TEST(QueueTable, NewRowLooksAndCellsAreNotEditable) {
    QueueTable t;
    EXPECT_EQ(t.columnCount(), 7);
    EXPECT_EQ(t.model()->headerData(1, Qt::Horizontal).toString(), "Name");
    t.add_task_row(7, "movie.mkv", "4.2 GB");
    ASSERT_EQ(t.rowCount(), 1);
    EXPECT_EQ(t.text_at(0, 3), "Pending");
    EXPECT_EQ(t.text_at(0, 5), QString::fromUtf8("\u2014"));
    EXPECT_EQ(t.progress_of(7), 0.0);
    EXPECT_FALSE(t.is_checked(7));
    EXPECT_FALSE(t.play_lit(7) || t.pause_lit(7));
    QCoreApplication::processEvents();  // the view learns of the row
    ASSERT_EQ(t.model()->rowCount(), 1);
    for (int col : {1, 2, 3, 5}) {
        const QModelIndex cell = t.model()->index(0, col);
        EXPECT_EQ(cell.data().toString(), t.text_at(0, col)) << col;
        EXPECT_FALSE(cell.flags() & Qt::ItemIsEditable) << col;
        EXPECT_FALSE(t.model()->setData(cell, "changed")) << col;
    }
    EXPECT_EQ(t.editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(t.verticalHeader()->defaultSectionSize(), 40);
}

TEST(QueueTable, AddingAKnownIdKeepsOneRow) {
    QueueTable t;
    t.add_task_row(1, "a", "1 B");
    t.add_task_row(1, "a renamed", "2 B");
    EXPECT_EQ(t.rowCount(), 1);
    EXPECT_EQ(t.get_task_name(1), "a renamed");
}

TEST(QueueTable, IdToRowMapAfterMixedRemovals) {
    QueueTable t;
    fill(t, 10);
    t.remove_task_row(1);  // top
    t.remove_task_row(10); // bottom
    t.remove_task_row(5);  // middle
    t.remove_task_row(5);  // again: nothing
    t.remove_task_row(99); // unknown: nothing
    expect_consistent(t);
    EXPECT_EQ(t.task_ids(), (std::vector<std::int64_t>{2, 3, 4, 6, 7, 8, 9}));

    for (std::int64_t id : {3, 4, 8}) t.set_checked(id, true);
    EXPECT_EQ(t.get_selected_ids(), (std::vector<std::int64_t>{3, 4, 8}));
    t.remove_selected();
    expect_consistent(t);
    EXPECT_EQ(t.task_ids(), (std::vector<std::int64_t>{2, 6, 7, 9}));
    EXPECT_TRUE(t.get_selected_ids().empty());

}

TEST(QueueTable, ButtonsOfARowThatMovedUpReportItsOwnId) {
    ShownTable shown;
    QueueTable& t = shown.t;
    fill(t, 5);
    t.remove_task_row(2);
    t.remove_task_row(1);
    QSignalSpy removed(&t, &QueueTable::task_remove_requested);
    QSignalSpy pause(&t, &QueueTable::task_pause_requested);
    click(t, 5, QueueTable::Button::Remove);
    click(t, 4, QueueTable::Button::Pause);
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed.at(0).at(0).toLongLong(), 5);
    ASSERT_EQ(pause.count(), 1);
    EXPECT_EQ(pause.at(0).at(0).toLongLong(), 4);
    EXPECT_TRUE(t.pause_lit(4));
    EXPECT_EQ(t.rowCount(), 3);  // the table itself removes nothing

    // A click into the checkbox column ticks the row; the header box ticks them all.
    QTest::mouseClick(t.viewport(), Qt::LeftButton, {}, t.visualRect(t.model()->index(0, 0)).center());
    EXPECT_EQ(t.get_selected_ids(), (std::vector<std::int64_t>{3}));
}

TEST(QueueTable, BulkRemovalOfScatteredRowsKeepsTheMapRight) {
    QueueTable t;
    fill(t, 5000);
    for (std::int64_t id = 1; id <= 5000; id += 2) t.update_task_row(id, "Completed", 100, "—");
    EXPECT_EQ(t.remove_completed(), 2500);
    expect_consistent(t);
    EXPECT_EQ(t.task_ids().front(), 2);
    EXPECT_EQ(t.task_ids().back(), 5000);
    EXPECT_EQ(t.remove_completed(), 0);
}

struct RuleCase {
    const char* status;
    bool play_lit;
    bool pause_lit;
    int paused;  // -1: unchanged (from the paused state set before)
};

inline void PrintTo(const RuleCase& c, std::ostream* os) { *os << '"' << c.status << '"'; }

class StatusRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(StatusRules, FirstMatchingRuleSetsButtonsAndPauseState) {
    QueueTable t;
    t.add_task_row(1, "x", "1 B");
    t._on_pause_clicked(1);  // paused, pause lit
    ASSERT_TRUE(t.is_paused(1));
    t.update_task_row(1, GetParam().status);
    EXPECT_EQ(t.text_at(0, 3), GetParam().status);
    EXPECT_EQ(lit_play(t, 1), GetParam().play_lit);
    EXPECT_EQ(lit_pause(t, 1), GetParam().pause_lit);
    EXPECT_EQ(t.is_paused(1), GetParam().paused == -1 ? true : GetParam().paused == 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StatusRules,
    ::testing::Values(RuleCase{"Completed", false, false, -1}, RuleCase{"Duplicate", false, false, -1},
                      RuleCase{"Failed: disk full", false, false, -1}, RuleCase{"Failed", false, false, -1},
                      RuleCase{"Cancelled", false, false, -1}, RuleCase{"Generating PAR2", true, false, -1},
                      RuleCase{"Packing", true, false, -1}, RuleCase{"Uploading", true, false, -1},
                      RuleCase{"Processing", true, false, -1}, RuleCase{"Paused", false, true, 1},
                      RuleCase{"Pending", false, false, 0},
                      // No state: looks and pause mark stay as they were (paused, pause lit).
                      RuleCase{"Downloading", false, true, -1}, RuleCase{"Stopped", false, true, -1},
                      RuleCase{"\u26A0 Extraction", false, true, -1},
                      // Texts are not states, whatever words they hold (a download's file name).
                      RuleCase{"upload failed", false, true, -1}, RuleCase{"DONE", false, true, -1},
                      RuleCase{"pending.part01.rar", false, true, -1}, RuleCase{"completed", false, true, -1}));

// A message the engine wrote means what its key means, in whatever language it is shown;
// a text that only reads like it means nothing.
TEST(QueueTable, MessagesSetTheButtonsByTheirKey) {
    const struct {
        std::string status;
        bool play, pause, paused;
    } cases[] = {
        {tr_message("engine.upload_done", {{"posted", 2}, {"total", 2}}), true, false, false},
        {tr_message("engine.upload_incomplete", {{"posted", 1}, {"total", 2}}), false, false, false},
        {tr_message("engine.upload_paused", {{"posted", 1}, {"total", 2}}), false, true, true},
        {tr_message("engine.upload_cancelled", {{"posted", 1}, {"total", 2}}), false, false, false},
        {tr_message("dl.run_done"), false, false, false},
        {tr_message("engine.waiting_disk"), true, false, false},  // says nothing: as before
        {"\u2705 Upload: 2/2 articles", true, false, false},
    };
    const Translator fr(std::filesystem::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales", "fr");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        QueueTable t;
        t.set_translator(&fr);
        t.add_task_row(1, "x", "1 B");
        t.update_task_row(1, "Uploading");  // play lit, not paused
        t.update_task_row(1, QString::fromStdString(c.status));
        EXPECT_EQ(t.status_of(1).toStdString(), c.status);
        EXPECT_EQ(t.text_at(0, 3).toStdString(), fr.render(c.status));
        EXPECT_EQ(lit_play(t, 1), c.play);
        EXPECT_EQ(lit_pause(t, 1), c.pause);
        EXPECT_EQ(t.is_paused(1), c.paused);
    }
}

TEST(QueueTable, PauseButtonFollowsThePauseState) {
    ShownTable shown;
    QueueTable& t = shown.t;
    t.add_task_row(1, "x", "1 B");
    QSignalSpy pause(&t, &QueueTable::task_pause_requested);
    QSignalSpy unpause(&t, &QueueTable::task_unpause_requested);
    QSignalSpy resume(&t, &QueueTable::task_resume_requested);
    click(t, 1, QueueTable::Button::Pause);
    EXPECT_TRUE(lit_pause(t, 1));
    click(t, 1, QueueTable::Button::Play);
    EXPECT_TRUE(lit_play(t, 1));
    EXPECT_FALSE(lit_pause(t, 1));
    click(t, 1, QueueTable::Button::Pause);  // still paused: this press un-pauses
    EXPECT_EQ(pause.count(), 1);
    EXPECT_EQ(resume.count(), 1);
    EXPECT_EQ(unpause.count(), 1);
    EXPECT_FALSE(lit_play(t, 1));
    EXPECT_FALSE(lit_pause(t, 1));

    t.update_task_row(1, "Paused");
    click(t, 1, QueueTable::Button::Pause);
    EXPECT_EQ(unpause.count(), 2);
    t.update_task_row(1, "Pending");
    click(t, 1, QueueTable::Button::Pause);
    EXPECT_EQ(pause.count(), 2);
}

// The ▶ of a running row is drawn at rest (greyed), not in the green of a "start" button.
TEST(QueueTable, ThePlayButtonOfARunningRowIsNotDrawnAsAStartButton) {
    ShownTable shown;
    QueueTable& t = shown.t;
    t.add_task_row(1, "running", "1 B");
    t.update_task_row(1, "Uploading", 39.1, "1 MB/s");
    ASSERT_TRUE(lit_play(t, 1));
    QCoreApplication::processEvents();  // the row reaches the view
    ASSERT_EQ(t.model()->rowCount(), 1);
    const QImage image = t.viewport()->grab().toImage();
    auto count = [&](QueueTable::Button b, const std::function<bool(const QColor&)>& pick) {
        const QRect r = t.button_rect(0, b);
        int n = 0;
        for (int y = r.top(); y <= r.bottom(); ++y) {
            for (int x = r.left(); x <= r.right(); ++x) {
                n += pick(image.pixelColor(x * image.width() / t.viewport()->width(),
                                           y * image.height() / t.viewport()->height()));
            }
        }
        return n;
    };
    // The row is painted: its pause button shows its grey bars.
    ASSERT_GT(count(QueueTable::Button::Pause, [](const QColor& c) { return c == QColor("#8888aa"); }), 0);
    EXPECT_EQ(count(QueueTable::Button::Play,
                    [](const QColor& c) { return c.green() > 150 && c.red() < 100 && c.blue() < 180; }),
              0)
        << "the running row's play button is drawn green";
}

TEST(QueueTable, UpdateNoChangeValuesAndProgressZero) {
    QueueTable t;
    t.add_task_row(1, "x", "1 B");
    t.update_task_row(1, "Uploading", 40, "2.0 MB/s");
    t.update_task_row(1, "", -1, "");
    EXPECT_EQ(t.text_at(0, 3), "Uploading");
    EXPECT_EQ(t.progress_of(1), 40);
    EXPECT_EQ(t.text_at(0, 5), "2.0 MB/s");
    t.update_task_row(1, "", 0, "");
    EXPECT_EQ(t.progress_of(1), 0);
    EXPECT_EQ(t.text_at(0, 5), "2.0 MB/s");
    t.update_task_row(42, "Completed", 100, "x");  // no row: nothing
    EXPECT_EQ(t.rowCount(), 1);
}

// The status column widens for a long state and, once the table is empty, goes back to
// its own width.
TEST(QueueTable, StatusColumnFollowsTheWidestStateUntilTheTableIsEmpty) {
    QueueTable t;
    t.resize(1400, 400);
    t.show();
    const int status = 3;
    const int narrow = t.columnWidth(status);
    t.add_task_row(1, "x", "1 B");
    t.update_task_row(1, "Waiting for a slot on a provider that answers slowly");
    EXPECT_GT(t.columnWidth(status), narrow);
    t.remove_task_row(1);
    EXPECT_EQ(t.columnWidth(status), narrow);
    t.add_task_row(2, "y", "1 B");
    t.update_task_row(2, "Uploading");
    EXPECT_EQ(t.columnWidth(status), narrow);
}

TEST(QueueTable, RemoveCompletedGoesByTheKeptStatus) {
    QueueTable t;
    fill(t, 4);
    t.update_task_row(1, "Completed");
    t.update_task_row(2, "Failed");
    t.update_task_row(3, "Complete (with warnings)");  // a text, not a state
    t.update_task_row(4, QString::fromStdString(tr_message("dl.run_done")));
    QCoreApplication::processEvents();
    // No cell changes behind the table's back: the model refuses edits.
    EXPECT_FALSE(t.model()->setData(t.model()->index(t.row_of(2).value(), 3), "done"));
    EXPECT_EQ(t.remove_completed(), 2);
    EXPECT_EQ(t.task_ids(), (std::vector<std::int64_t>{2, 3}));
    expect_consistent(t);
}

TEST(QueueTable, HeaderCheckboxTurnsAllRowsOnAndOff) {
    QueueTable t;
    fill(t, 3);
    t.show();
    EXPECT_EQ(t.header_checkbox_widget()->geometry().width(), 40);
    t.select_all_checkbox()->setChecked(true);
    EXPECT_EQ(t.get_selected_ids().size(), 3u);
    t.select_all(false);
    EXPECT_TRUE(t.get_selected_ids().empty());
    EXPECT_TRUE(t.select_all_checkbox()->isChecked());
    t.select_all_checkbox()->setChecked(false);
    t.select_all_checkbox()->setChecked(true);
    EXPECT_EQ(t.get_selected_ids().size(), 3u);
}

// ---- bursts: many rows added at once ----------------------------------------------------

namespace {

// Counts the complaints of Qt's model checker while it lives.
struct ModelChecker {
    explicit ModelChecker(QAbstractItemModel* model)
        : tester(model, QAbstractItemModelTester::FailureReportingMode::Warning) {
        complaints() = 0;
        previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& ctx, const QString&) {
            if (type != QtDebugMsg && ctx.category && QLatin1String(ctx.category).startsWith(QLatin1String("qt.modeltest"))) ++complaints();
        });
    }
    ~ModelChecker() { qInstallMessageHandler(previous); }
    static int& complaints() {
        static int n = 0;
        return n;
    }
    QAbstractItemModelTester tester;
    QtMessageHandler previous = nullptr;
};

// What the view reads: every row's id order and cell texts through the model.
void expect_model_matches(const QueueTable& t) {
    const QAbstractItemModel* m = t.model();
    ASSERT_EQ(m->rowCount(), t.rowCount());
    for (int row = 0; row < m->rowCount(); ++row) {
        for (int col : {1, 2, 3, 5}) EXPECT_EQ(m->index(row, col).data().toString(), t.text_at(row, col)) << row;
        const std::int64_t id = t.task_ids()[static_cast<std::size_t>(row)];
        EXPECT_EQ(m->index(row, 0).data(Qt::CheckStateRole).toInt(), t.is_checked(id) ? Qt::Checked : Qt::Unchecked);
    }
}

}  // namespace

TEST(QueueTableBurst, ABurstOfRowsReachesTheViewAsOneInsertionInOrder) {
    QueueTable t;
    ModelChecker checker(t.model());
    QSignalSpy inserted(t.model(), &QAbstractItemModel::rowsInserted);
    constexpr int N = 3000;
    fill(t, N);
    // The table's own queries count every row at once.
    ASSERT_EQ(t.rowCount(), N);
    EXPECT_EQ(t.row_of(N), N - 1);
    EXPECT_EQ(t.status_of(N), "Pending");
    QCoreApplication::processEvents();
    ASSERT_EQ(inserted.count(), 1);
    EXPECT_EQ(inserted.at(0).at(1).toInt(), 0);
    EXPECT_EQ(inserted.at(0).at(2).toInt(), N - 1);
    expect_consistent(t);
    expect_model_matches(t);
    for (int row = 0; row < N; ++row) {
        ASSERT_EQ(t.model()->index(row, 1).data().toString(), QString("task %1").arg(row + 1));
        ASSERT_EQ(t.model()->index(row, 2).data().toString(), "1.0 MB");
    }
    EXPECT_EQ(checker.complaints(), 0);
}

TEST(QueueTableBurst, UpdatesRemovalsAndTicksWhileABurstArrives) {
    QueueTable t;
    ModelChecker checker(t.model());
    fill(t, 10);
    QCoreApplication::processEvents();  // rows 1..10 are known to the view
    for (int id = 11; id <= 20; ++id) t.add_task_row(id, QString("task %1").arg(id), "1.0 MB");
    t.update_task_row(15, "Uploading", 50, "1.0 MB/s");  // a row of the burst
    t.update_task_row(3, "Completed", 100);                // a row the view knows
    t.set_checked(18, true);
    t.remove_task_row(12);  // removes a row of the burst
    t.remove_task_row(5);
    t.add_task_row(21, "task 21", "1.0 MB");
    t.add_task_row(16, "task 16", "2.0 MB");  // a known id keeps its one row, with the new size
    t.select_all(false);
    t.set_checked(19, true);
    QCoreApplication::processEvents();

    const std::vector<std::int64_t> expected{1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17, 18, 19, 20, 21};
    EXPECT_EQ(t.task_ids(), expected);
    expect_model_matches(t);
    const QAbstractItemModel* m = t.model();
    const int row15 = t.row_of(15).value();
    EXPECT_EQ(m->index(row15, 3).data().toString(), "Uploading");
    EXPECT_EQ(m->index(row15, 5).data().toString(), "1.0 MB/s");
    EXPECT_EQ(t.progress_of(15), 50.0);
    EXPECT_TRUE(t.play_lit(15));
    EXPECT_EQ(m->index(t.row_of(3).value(), 3).data().toString(), "Completed");
    EXPECT_EQ(m->index(t.row_of(16).value(), 2).data().toString(), "2.0 MB");
    EXPECT_EQ(t.get_selected_ids(), std::vector<std::int64_t>{19});
    EXPECT_EQ(t.remove_completed(), 1);
    expect_consistent(t);
    EXPECT_EQ(checker.complaints(), 0);
}

TEST(QueueTableBurst, AButtonOfARowJustAddedAnswersAtOnce) {
    ShownTable shown;
    QueueTable& t = shown.t;
    fill(t, 3);
    t.add_task_row(4, "task 4", "1.0 MB");  // no turn of the event loop in between
    QSignalSpy removed(&t, &QueueTable::task_remove_requested);
    click(t, 4, QueueTable::Button::Remove);
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed.at(0).at(0).toLongLong(), 4);
}
