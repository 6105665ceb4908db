// The statistics page over a filled SQLite database: cards, charts, recent lists, period
// changes, the reset that keeps the history and the separately confirmed deletion.

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <vector>

#include "core/storage/database.h"
#include "gui/app_look.h"
#include "gui/tabs/stats/bar_chart.h"
#include "gui/tabs/stats/stats_tab.h"
#include "i18n/translator.h"
#include "support/packing_paths.h"
#include "support/scratch_dir.h"

using namespace corvan;

namespace {

// Binary gigabyte, 2^30 bytes, in 64 bits because sums such as 5 * GB do not fit into 32.
constexpr std::int64_t GB = 1073741824;

// The order of the members matters: the database lives in dir, so dir is created first and removed
// last. Pages keep pointers to db and tr, so a test declares the rig before its page.
struct StatsRig {
    corvan::testing::ScratchDir dir{"stats-page"};
    Database db{dir.path()};
    Translator tr{std::filesystem::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales", "en"};
    QDate today{2024, 3, 10};

    // Writes one row of daily figures. All uploaded bytes count as timed, so the upload speed is
    // ul / secs; download seconds are not written, so a download adds bytes but no speed.
    void day(const QDate& d, std::int64_t ul, std::int64_t files, double secs, std::int64_t dl = 0) {
        db._cursor([&](Database::Cursor& cur) {
            cur.execute(
                "INSERT INTO stats (date, bytes_uploaded, files_uploaded, upload_seconds, timed_bytes_uploaded, "
                "bytes_downloaded, files_downloaded) VALUES (?, ?, ?, ?, ?, ?, ?)",
                {d.toString(Qt::ISODate).toStdString(), ul, files, secs, ul, dl, dl > 0 ? 1 : 0});
        });
    }
    std::unique_ptr<StatsTab> page() {
        TabContext ctx;
        ctx.database = &db;
        ctx.tr = &tr;
        auto p = std::make_unique<StatsTab>(ctx);
        // The refresh of the construction ran with the real date; later ones use `today`.
        QSignalSpy first(p.get(), &StatsTab::refreshed);
        // The spy is attached after construction, which works because the first refresh reports
        // later, through the event loop. EXPECT is used since ASSERT cannot stand in a function
        // that returns a value.
        EXPECT_TRUE(first.wait(20000));
        // The page asks the rig for the date each time, so the rig must outlive it. The fixed date
        // keeps the expected periods independent of the day the tests run.
        p->set_today([this] { return today; });
        return p;
    }
    QString t(std::string_view key) const { return QString::fromStdString(tr.t(key)); }
};

// The spy is set up before the refresh is requested, so its report cannot be missed. Returns false
// if none comes within 20 seconds.
bool wait_refresh(StatsTab& page) {
    QSignalSpy spy(&page, &StatsTab::refreshed);
    page._refresh_stats();
    return spy.wait(20000);
}

}  // namespace

TEST(StatsPage, CardsChartsAndListsAgree) {
    StatsRig s;
    s.day({2024, 3, 10}, 2 * GB, 3, 20.0);
    // The seventh day counted back from 10 March with that day included, so it is the oldest one
    // still in the period.
    s.day({2024, 3, 4}, 1 * GB, 1, 10.0, GB / 2);
    s.day({2024, 3, 3}, 5 * GB, 9, 1.0);  // outside the last 7 days
    // Twelve entries, two more than the list shows, with failed and completed ones alternating.
    for (int i = 0; i < 12; ++i) s.db.record_download("show" + std::to_string(i), "x.nzb", GB, i % 2 ? "completed" : "failed");
    auto page = s.page();
    ASSERT_TRUE(wait_refresh(*page));
    EXPECT_EQ(page->card_value("ul_total"), "3.0 GB");
    EXPECT_EQ(page->card_value("ul_files"), "4");
    // Counts the files of today, 3, and not bytes; the total above adds the one file of 4 March.
    EXPECT_EQ(page->card_value("ul_today"), "3");
    EXPECT_EQ(page->card_value("ul_time"), "30 s");
    // 3 GB are 3072 MB, and over 20 + 10 = 30 seconds that gives 102.4 MB/s.
    EXPECT_EQ(page->card_value("ul_speed"), "102.4 MB/s");
    EXPECT_EQ(page->card_value("dl_total"), "512 MB");
    EXPECT_EQ(page->card_value("dl_speed"), "0.0 MB/s");
    const auto& series = page->upload_chart()->data();
    ASSERT_EQ(series.size(), 7u);
    // The series runs from the oldest day to today, with labels as day and month.
    EXPECT_EQ(series.front().first, "04.03");
    double sum = 0;
    for (const auto& [l, v] : series) sum += v;
    // The chart also holds the days without a row, which add 0, so its sum must equal the total
    // card: 2 + 1 = 3 GB.
    EXPECT_DOUBLE_EQ(sum, 3.0);
    // The rig's rows are daily sums only; the recent uploads come from the upload history, which
    // is empty here.
    EXPECT_EQ(page->recent_rows(true), 0);
    EXPECT_TRUE(page->recent_empty_shown(true));
    EXPECT_EQ(page->recent_rows(false), 10);
    EXPECT_FALSE(page->recent_empty_shown(false));

    page->period_combo()->setCurrentIndex(3);  // total: one bar for 2024
    ASSERT_TRUE(QSignalSpy(page.get(), &StatsTab::refreshed).wait(20000));
    // The 5 GB of 3 March now count as well: 2 + 1 + 5 = 8.
    EXPECT_EQ(page->card_value("ul_total"), "8.0 GB");
    ASSERT_EQ(page->upload_chart()->data().size(), 1u);
    EXPECT_EQ(page->upload_chart()->data()[0].first, "2024");
}

// The chart's unit follows its data: uploads of a few megabytes are drawn in MB, not as
// a sliver of a gigabyte scale labelled 0.0.
TEST(StatsPage, ChartsChooseTheirUnitFromTheData) {
    struct Case {
        double gib;
        ByteUnit unit;
        double shown;
    };
    // The largest value picks the unit: 0.5 GB is below one and becomes 512 MB, and 200 / 1024² GB
    // becomes 200 KB. With nothing but zeros the unit stays GB.
    const Case cases[] = {{0.0, ByteUnit::GB, 0.0}, {2.0, ByteUnit::GB, 2.0}, {3.0 / 1024, ByteUnit::MB, 3.0}, {0.5, ByteUnit::MB, 512.0}, {200.0 / (1024 * 1024), ByteUnit::KB, 200.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.unit));
        const stats::ChartSeries s = stats::in_chart_unit({{"a", c.gib}, {"b", 0.0}});
        EXPECT_EQ(s.unit, c.unit);
        ASSERT_EQ(s.values.size(), 2u);
        EXPECT_EQ(s.values[0].first, "a");
        EXPECT_NEAR(s.values[0].second, c.shown, 1e-9);
        // All values share one unit, and a zero stays zero in it.
        EXPECT_EQ(s.values[1].second, 0.0);
    }
    // On the page: a day of 3 MB of uploads.
    StatsRig rig;
    rig.day(rig.today, 3 * 1024 * 1024, 1, 1.0);
    auto page = rig.page();
    ASSERT_TRUE(wait_refresh(*page));
    EXPECT_EQ(page->upload_chart()->unit(), "MB");
    double largest = 0;
    // The other days of the period are zero, so the largest bar is the one of today.
    for (const auto& [l, v] : page->upload_chart()->data()) largest = std::max(largest, v);
    EXPECT_NEAR(largest, 3.0, 1e-9);
}

TEST(StatsPage, ResetKeepsHistoryAndHistoryNeedsItsOwnConfirmation) {
    StatsRig s;
    s.day({2024, 3, 10}, 2 * GB, 3, 20.0);
    const auto id = s.db.add_upload("Movie", GB, "hash", "hdr", "pw");
    s.db.update_upload_status(id, "completed");
    auto page = s.page();
    ASSERT_TRUE(wait_refresh(*page));

    // Cancel (the default) deletes nothing.
    page->reset_button()->click();
    // The click returns while the question is still open, so the test can press its buttons
    // itself.
    ASSERT_NE(page->open_dialog(), nullptr);
    // Pressing Enter without reading must not delete anything.
    EXPECT_EQ(page->open_dialog()->defaultButton(), page->open_dialog()->button(QMessageBox::Cancel));
    page->open_dialog()->button(QMessageBox::Cancel)->click();
    EXPECT_EQ(s.db.get_stats(-1).size(), 1u);

    // One spy serves both deletions, as each wait() returns only on a new signal.
    QSignalSpy deleted(page.get(), &StatsTab::data_deleted);
    page->reset_button()->click();
    page->open_dialog()->button(QMessageBox::Yes)->click();
    ASSERT_TRUE(deleted.wait(20000));
    EXPECT_TRUE(s.db.get_stats(-1).empty());
    // The reset empties the daily figures but not the upload history, so the same content is still
    // recognised as uploaded before.
    EXPECT_TRUE(s.db.is_duplicate("hash", "Movie"));
    ASSERT_TRUE(QSignalSpy(page.get(), &StatsTab::refreshed).wait(20000));
    // A zero read from the database is written as "0 KB", unlike the "0 GB" a page shows before it
    // has read anything.
    EXPECT_EQ(page->card_value("ul_total"), "0 KB");
    EXPECT_EQ(page->recent_rows(true), 1);  // the upload is still listed

    page->delete_history_button()->click();
    ASSERT_NE(page->open_dialog(), nullptr);
    page->open_dialog()->button(QMessageBox::Yes)->click();
    ASSERT_TRUE(deleted.wait(20000));
    EXPECT_FALSE(s.db.is_duplicate("hash", "Movie"));
}

// With the program's look, every button of the reset question shows its whole text.
TEST(StatsPage, TheResetQuestionShowsItsButtonTextsWhole) {
    // Set on the whole application and not taken back here, so it also applies to tests that run
    // later in the same process.
    install_application_look(*qApp, corvan::testing::build_dir());
    StatsRig s;
    auto page = s.page();
    for (QPushButton* opener : {page->reset_button(), page->delete_history_button()}) {
        opener->click();
        QMessageBox* box = page->open_dialog();
        ASSERT_NE(box, nullptr);
        box->show();
        QApplication::processEvents();
        for (QAbstractButton* b : box->buttons()) {
            SCOPED_TRACE(b->text().toStdString());
            QStyleOptionButton option;
            option.initFrom(b);
            const QRect text = b->style()->subElementRect(QStyle::SE_PushButtonContents, &option, b);
            // An icon takes its own width plus a gap of 4 pixels from the text: with a 16 pixel
            // icon, a text of 80 pixels needs contents 100 pixels wide.
            const int icon = b->icon().isNull() ? 0 : b->iconSize().width() + 4;
            EXPECT_GE(text.width() - icon, b->fontMetrics().horizontalAdvance(b->text())) << "the text is cut";
        }
        // Closes this question so that the next button opens its own.
        box->button(QMessageBox::Cancel)->click();
        QApplication::processEvents();
    }
}

// On the page as large as the program's window gives it on a screen of 1366x768 (less the
// sidebar and the title bar), in its look, unscrolled: the buttons that empty the figures
// and both rows of cards they empty are in view together, so a click's result is seen.
TEST(StatsPage, TheEmptyingButtonsAndTheCardsTheyEmptyAreInViewTogether) {
    install_application_look(*qApp, corvan::testing::build_dir());
    StatsRig s;
    auto page = s.page();
    page->resize(1146, 700);
    page->show();
    QApplication::processEvents();
    auto* scroll = page->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    std::vector<QWidget*> seen{page->reset_button(), page->delete_history_button()};
    for (const char* card : {"ul_total", "ul_speed", "dl_total", "dl_speed"})
        seen.push_back(page->findChild<QWidget*>(card));
    for (QWidget* w : seen) {
        ASSERT_NE(w, nullptr);
        SCOPED_TRACE(w->objectName().toStdString());
        // Both rectangles must be in viewport coordinates to be compared; contains() then demands
        // the whole widget, not just a part of it.
        const QRect shown(w->mapTo(scroll->viewport(), QPoint(0, 0)), w->size());
        EXPECT_TRUE(scroll->viewport()->rect().contains(shown))
            << shown.y() << "+" << shown.height() << " in " << scroll->viewport()->height();
    }
}

TEST(StatsPage, WithoutDatabaseKeepsInitialTexts) {
    StatsRig s;
    TabContext ctx;
    StatsTab page(ctx);
    // These are the texts from construction; no refresh with data replaces them when the context
    // has no database.
    EXPECT_EQ(page.card_value("ul_total"), "0 GB");
    EXPECT_EQ(page.card_value("ul_speed"), "0 MB/s");
    EXPECT_EQ(page.refresh_timer()->objectName(), "_refresh_timer");
    EXPECT_EQ(page.refresh_timer()->interval(), 5000);
    EXPECT_EQ(page._get_period_days(), 7);
}

TEST(BarChart, ScaleAndBarWidth) {
    using S = BarChartWidget::Series;
    EXPECT_NEAR(BarChartWidget::scale_top(S{{"a", 0}, {"b", 0}}), 1.2, 1e-12);
    EXPECT_NEAR(BarChartWidget::scale_top(S{{"a", 0.05}}), 0.1, 1e-12);
    // The top leaves at least 15 % above the largest value: 8.7 * 1.15 is just over 10, so 10 is
    // not enough and the scale goes to 12.
    EXPECT_NEAR(BarChartWidget::scale_top(S{{"a", 8.7}}), 12.0, 1e-12);
    EXPECT_EQ(BarChartWidget::grid_labels(S{{"a", 8.7}}), (QStringList{"0", "3", "6", "9", "12"}));
    // Steps of 0.025 need three decimals; with fewer, the labels would no longer give the exact
    // grid values.
    EXPECT_EQ(BarChartWidget::grid_labels(S{{"a", 0.05}}), (QStringList{"0.000", "0.025", "0.050", "0.075", "0.100"}));
    // Over a wide range of largest values the five grid labels always read differently,
    // rise, and the top stays above the largest value.
    for (double m = 0.001; m < 5000.0; m *= 1.07) {
        SCOPED_TRACE(m);
        const QStringList labels = BarChartWidget::grid_labels(S{{"a", m}, {"b", m / 3}});
        ASSERT_EQ(labels.size(), 5);
        // Compares the labels as printed, so two grid lines rounded to the same text fail here.
        for (int i = 1; i < 5; ++i) EXPECT_LT(labels[i - 1].toDouble(), labels[i].toDouble()) << labels.join(", ").toStdString();
        // The tiny factor only allows for floating-point rounding.
        EXPECT_GE(BarChartWidget::scale_top(S{{"a", m}}), m * 1.15 * (1 - 1e-9));
    }
    // Seven bars would get 530 / 7 * 0.65, about 49 pixels, and are held at 40; thirty bars get
    // about 11.5 and stay below that limit.
    EXPECT_DOUBLE_EQ(BarChartWidget::bar_width(600, 7), 40.0);
    EXPECT_NEAR(BarChartWidget::bar_width(600, 30), 530.0 / 30 * 0.65, 1e-9);
    EXPECT_EQ(BarChartWidget::value_text(7.25, 100), "7.2");
    EXPECT_EQ(BarChartWidget::value_text(100, 100), "100");
    // From 10 upwards the decimal is dropped, so just under 13.8 reads 14, while 7.25 above keeps
    // one.
    EXPECT_EQ(BarChartWidget::value_text(13.799999999999999, 10), "14");
    // Painting any series (also empty or negative values) is safe.
    BarChartWidget chart;
    chart.resize(600, 220);
    for (const S& s : {S{}, S{{"Mo", 1.2}, {"Tu", 0}, {"We", -3}}, S(30, {"01.01", 0.5})}) {
        chart.set_data(s);
        QImage img(600, 220, QImage::Format_ARGB32);
        // Runs the paint code into an image without a visible window. Nothing is compared; the
        // test only needs the painting to finish.
        chart.render(&img);
    }
}
