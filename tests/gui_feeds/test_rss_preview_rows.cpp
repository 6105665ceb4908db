// The RSS preview's rows on the offscreen platform, over the page's own data folder: a poll
// comes in as rows with their tick drawn in the first column (no widget per row), "Remove
// selected" and the rows the download queue took leave in one batch with the view's
// selection kept on the rows that stay, and the preview comes back at the next start.

#include <gtest/gtest.h>

#include <QItemSelectionModel>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "gui/tabs/remote/rss_feed_page.h"
#include "gui/tabs/remote/rss_preview_model.h"
#include "gui_pages/page_fixture.h"
#include "support/eventually.h"

using namespace corvan;
namespace fs = std::filesystem;

namespace {

std::vector<feeds::NewznabItem> items(int count) {
    std::vector<feeds::NewznabItem> out;
    for (int i = 0; i < count; ++i) {
        feeds::NewznabItem item;
        item.title = "Release." + std::to_string(i);
        item.guid = "g" + std::to_string(i);
        item.nzb_url = "http://127.0.0.1:9/nzb/" + item.guid;
        item.size = 1 << 20;
        out.push_back(item);
    }
    return out;
}

struct PreviewRig : corvan::testing::PageRig {
    PreviewRig() : PageRig(false) {}
    std::unique_ptr<RssFeedPage> open() {
        auto page = std::make_unique<RssFeedPage>(context());
        page->resize(1200, 800);
        page->show();
        EXPECT_TRUE(corvan::testing::eventually_with_events([&] { return page->preview_restored(); }));
        return page;
    }
};

std::vector<std::string> titles(const RssFeedPage& page) {
    std::vector<std::string> out;
    for (int r = 0; r < page.preview_model()->rowCount(); ++r)
        out.push_back(page.preview_model()->index(r, RssPreviewModel::TITLE).data().toString().toStdString());
    return out;
}

std::set<std::string> selected(const RssFeedPage& page) {
    std::set<std::string> out;
    for (const QModelIndex& i : page.preview_table()->selectionModel()->selectedRows())
        out.insert(page.preview_model()->index(i.row(), RssPreviewModel::TITLE).data().toString().toStdString());
    return out;
}

void select_rows(RssFeedPage& page, const std::vector<int>& rows) {
    QItemSelectionModel* s = page.preview_table()->selectionModel();
    for (const int r : rows)
        s->select(page.preview_model()->index(r, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    s->setCurrentIndex(page.preview_model()->index(rows.back(), 1), QItemSelectionModel::NoUpdate);
}

}  // namespace

TEST(RssPreviewRows, APollIsShownAsCheckableRowsWithoutAWidgetPerRow) {
    PreviewRig rig;
    auto page = rig.open();
    page->show_preview(6, 6, items(6), "feed");
    ASSERT_EQ(page->preview_model()->rowCount(), 6);
    for (int r = 0; r < 6; ++r) {
        const QModelIndex tick = page->preview_model()->index(r, RssPreviewModel::CHECK);
        EXPECT_TRUE(page->preview_model()->flags(tick) & Qt::ItemIsUserCheckable);
        EXPECT_EQ(tick.data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
        EXPECT_EQ(page->preview_table()->indexWidget(tick), nullptr) << "a widget per row";
    }
    EXPECT_EQ(page->findChildren<QWidget*>().size(), [&] {
        auto again = rig.open();  // the same page with no rows
        return again->findChildren<QWidget*>().size();
    }()) << "rows made widgets";
    // The keyboard: Space in the table ticks the current row, the first one to begin with.
    page->preview_table()->setFocus(Qt::BacktabFocusReason);
    QTest::keyClick(page->preview_table(), Qt::Key_Space);
    EXPECT_TRUE(page->preview_model()->row_at(0).checked) << "Space ticked nothing";
    QTest::keyClick(page->preview_table(), Qt::Key_Space);
    EXPECT_FALSE(page->preview_model()->row_at(0).checked);
    page->select_all_preview();
    for (int r = 0; r < 6; ++r) EXPECT_EQ(page->preview_model()->row_at(r).checked, true);
    page->select_all_preview();  // all ticked: the button clears them
    for (int r = 0; r < 6; ++r) EXPECT_EQ(page->preview_model()->row_at(r).checked, false);
    page->shutdown();
}

// Each case ticks some rows and selects others in the view, then removes the ticked rows
// ("Remove selected") or drops them as handed over: the rows left, and the selection and
// current row on the same releases as before.
TEST(RssPreviewRows, ABatchRemovalKeepsTheSelectionOnTheRowsThatStay) {
    struct Case {
        const char* what;
        bool dismiss;  // "Remove selected"; otherwise the download queue took them
        std::vector<int> gone;
        std::vector<int> selected;
        std::vector<std::string> left;
        std::set<std::string> still_selected;
    };
    const Case cases[] = {
        {"remove every other", true, {0, 2, 4}, {1, 5}, {"Release.1", "Release.3", "Release.5"}, {"Release.1", "Release.5"}},
        {"remove a run in the middle", true, {1, 2, 3}, {0, 4, 5}, {"Release.0", "Release.4", "Release.5"},
         {"Release.0", "Release.4", "Release.5"}},
        {"a selected row goes too", true, {2}, {2, 3}, {"Release.0", "Release.1", "Release.3", "Release.4", "Release.5"},
         {"Release.3"}},
        {"handed over", false, {0, 5}, {1, 4}, {"Release.1", "Release.2", "Release.3", "Release.4"},
         {"Release.1", "Release.4"}},
    };
    for (const Case& c : cases) {
        PreviewRig rig;
        auto page = rig.open();
        const auto polled = items(6);
        page->show_preview(6, 6, polled, "feed");
        select_rows(*page, c.selected);
        const std::string current =
            page->preview_model()->index(c.selected.back(), RssPreviewModel::TITLE).data().toString().toStdString();
        if (c.dismiss) {
            for (const int r : c.gone) page->set_preview_checked(r, true);
            page->remove_selected_preview();
        } else {
            std::set<std::string> guids;
            for (const int r : c.gone) guids.insert(polled[static_cast<std::size_t>(r)].guid);
            page->_drop_preview_items(guids);
        }
        EXPECT_EQ(titles(*page), c.left) << c.what;
        EXPECT_EQ(selected(*page), c.still_selected) << c.what;
        const QModelIndex now = page->preview_table()->currentIndex();
        if (c.still_selected.count(current)) {
            ASSERT_TRUE(now.isValid()) << c.what;
            EXPECT_EQ(page->preview_model()->index(now.row(), RssPreviewModel::TITLE).data().toString().toStdString(),
                      current)
                << c.what;
        }
        for (int r = 0; r < page->preview_model()->rowCount(); ++r)
            EXPECT_FALSE(page->preview_model()->row_at(r).checked) << c.what << ": a tick moved to another row";
        EXPECT_EQ(page->dismissed().size(), c.dismiss ? c.gone.size() : 0u) << c.what;
        page->shutdown();
    }
}

// The preview and the dismissed list come back at the next start, read on the page's
// worker: a poll shown before they are read waits for them (a dismissed release stays out).
TEST(RssPreviewRows, TheNextStartRestoresThePreviewAndKeepsDismissedOut) {
    PreviewRig rig;
    {
        auto page = rig.open();
        page->show_preview(4, 4, items(4), "feed");
        page->set_preview_checked(1, true);
        page->remove_selected_preview();
        page->shutdown();
    }
    auto page = std::make_unique<RssFeedPage>(rig.context());
    page->show_preview(4, 4, items(4), "feed");  // before the files are read
    ASSERT_TRUE(corvan::testing::eventually_with_events([&] { return page->preview_restored(); }));
    EXPECT_EQ(titles(*page), (std::vector<std::string>{"Release.0", "Release.2", "Release.3"}));
    EXPECT_EQ(page->dismissed().count("g1"), 1u);
    page->shutdown();
}

// The rows whose NZB did not come are marked in one pass, with one dataChanged over the
// span that changed, however many failed; a mark that says the same again changes nothing.
TEST(RssPreviewRows, FailuresAreMarkedInOnePassWithOneChange) {
    struct Case {
        const char* name;
        std::map<std::string, QString> failures;  // applied after the first marks below
        int changes;                               // dataChanged emitted
        int first, last;                           // its rows
        std::vector<QString> tips;                 // the tip of every row after it
    } cases[] = {
        {"many rows", {{"g2", "e2"}, {"g5", "e5"}, {"g7", "e7"}}, 1, 2, 7, {"", "", "e2", "", "", "e5", "", "e7"}},
        {"the same again", {{"g1", "e1"}}, 0, -1, -1, {"", "e1", "", "", "", "", "", ""}},
        {"cleared and set", {{"g1", ""}, {"g6", "e6"}, {"nope", "x"}}, 1, 1, 6, {"", "", "", "", "", "", "e6", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RssPreviewModel model({"", "Title", "Size", "State"}, "queued", "failed");
        std::vector<RssPreviewModel::Row> rows;
        for (int i = 0; i < 8; ++i) {
            RssPreviewModel::Row row;
            row.guid = "g" + std::to_string(i);
            row.title = QString::fromStdString("Release." + std::to_string(i));
            rows.push_back(row);
        }
        model.append(std::move(rows));
        model.set_failures({{"g1", "e1"}});
        if (std::string(c.name) == "many rows") model.set_failures({{"g1", ""}});
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        model.set_failures(c.failures);
        ASSERT_EQ(changed.count(), c.changes);
        if (c.changes) {
            EXPECT_EQ(changed.at(0).at(0).toModelIndex().row(), c.first);
            EXPECT_EQ(changed.at(0).at(1).toModelIndex().row(), c.last);
            EXPECT_EQ(changed.at(0).at(0).toModelIndex().column(), int(RssPreviewModel::STATE));
        }
        for (int r = 0; r < model.size(); ++r) {
            EXPECT_EQ(model.index(r, RssPreviewModel::STATE).data(Qt::ToolTipRole).toString(), c.tips[r]) << r;
            EXPECT_EQ(model.index(r, RssPreviewModel::STATE).data().toString(), c.tips[r].isEmpty() ? "" : "failed");
        }
    }
}
