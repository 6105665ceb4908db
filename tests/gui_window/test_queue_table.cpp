// The task table: rows found by task id after any removals, the status rules for the row
// buttons, pause toggling, selection and bulk removal.

#include <QCheckBox>
#include <QHeaderView>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "gui/widgets/queue_table.h"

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
        EXPECT_EQ(t.item(row, 1)->text(), QString("task %1").arg(id));
    }
}

void fill(QueueTable& t, int n) {
    for (int id = 1; id <= n; ++id) t.add_task_row(id, QString("task %1").arg(id), "1.0 MB");
}

}  // namespace

TEST(QueueTable, NewRowLooksAndCellsAreNotEditable) {
    QueueTable t;
    EXPECT_EQ(t.columnCount(), 7);
    EXPECT_EQ(t.horizontalHeaderItem(1)->text(), "Name");
    t.add_task_row(7, "movie.mkv", "4.2 GB");
    ASSERT_EQ(t.rowCount(), 1);
    EXPECT_EQ(t.item(0, 3)->text(), "Pending");
    EXPECT_EQ(t.item(0, 5)->text(), QString::fromUtf8("\u2014"));
    EXPECT_EQ(t.progress_of(7), 0.0);
    EXPECT_FALSE(t.is_checked(7));
    EXPECT_FALSE(t.play_lit(7) || t.pause_lit(7));
    for (int col : {1, 2, 3, 5}) EXPECT_FALSE(t.item(0, col)->flags() & Qt::ItemIsEditable) << col;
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

class StatusRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(StatusRules, FirstMatchingRuleSetsButtonsAndPauseState) {
    QueueTable t;
    t.add_task_row(1, "x", "1 B");
    t._on_pause_clicked(1);  // paused, pause lit
    ASSERT_TRUE(t.is_paused(1));
    t.update_task_row(1, GetParam().status);
    EXPECT_EQ(t.item(0, 3)->text(), GetParam().status);
    EXPECT_EQ(lit_play(t, 1), GetParam().play_lit);
    EXPECT_EQ(lit_pause(t, 1), GetParam().pause_lit);
    EXPECT_EQ(t.is_paused(1), GetParam().paused == -1 ? true : GetParam().paused == 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StatusRules,
    ::testing::Values(RuleCase{"Completed", false, false, -1}, RuleCase{"DONE", false, false, -1},
                      RuleCase{"Failed: disk full", false, false, -1}, RuleCase{"upload failed", false, false, -1},
                      RuleCase{"Generating PAR2", true, false, -1}, RuleCase{"Packing", true, false, -1},
                      RuleCase{"Uploading (paused soon)", true, false, -1}, RuleCase{"Processing", true, false, -1},
                      RuleCase{"Paused", false, true, 1}, RuleCase{"Pending", false, false, 0},
                      // No rule: looks and state stay as they were (paused, pause lit).
                      RuleCase{"Downloading", false, true, -1}, RuleCase{"Queued", false, true, -1},
                      RuleCase{"ExtractWarn", false, true, -1}));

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

TEST(QueueTable, UpdateNoChangeValuesAndProgressZero) {
    QueueTable t;
    t.add_task_row(1, "x", "1 B");
    t.update_task_row(1, "Uploading", 40, "2.0 MB/s");
    t.update_task_row(1, "", -1, "");
    EXPECT_EQ(t.item(0, 3)->text(), "Uploading");
    EXPECT_EQ(t.progress_of(1), 40);
    EXPECT_EQ(t.item(0, 5)->text(), "2.0 MB/s");
    t.update_task_row(1, "", 0, "");
    EXPECT_EQ(t.progress_of(1), 0);
    EXPECT_EQ(t.item(0, 5)->text(), "2.0 MB/s");
    t.update_task_row(42, "Completed", 100, "x");  // no row: nothing
    EXPECT_EQ(t.rowCount(), 1);
}

TEST(QueueTable, RemoveCompletedReadsTheKeptStatusNotTheCell) {
    QueueTable t;
    fill(t, 4);
    t.update_task_row(1, "Completed");
    t.update_task_row(2, "Failed");
    t.update_task_row(3, "Complete (with warnings)");
    t.update_task_row(4, "finished");
    t.item(t.row_of(2).value(), 3)->setText("done");  // a cell changed behind the table's back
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
