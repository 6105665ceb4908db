// Shared widgets: gradient progress bar, speed label, toggle switch, flow layout, info button.

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <QApplication>
#include <QFontMetricsF>
#include <QIcon>
#include <QLabel>
#include <QPropertyAnimation>
#include <QSignalSpy>
#include <QTest>
#include <QToolTip>

#include <gtest/gtest.h>

#include "gui/app_look.h"
#include "gui/widgets/flow_layout.h"
#include "gui/widgets/info_tooltip.h"
#include "gui/widgets/progress_bar.h"
#include "gui/widgets/reflow_grid.h"
#include "gui/widgets/speed_indicator.h"
#include "gui/widgets/toggle_switch.h"

using namespace corvan;

// ---- progress bar ----------------------------------------------------------------------

struct BarCase {
    double written;
    double stored;
    const char* text;
};

inline void PrintTo(const BarCase& c, std::ostream* os) { *os << c.written << " -> " << c.text; }

class ProgressBarValue : public ::testing::TestWithParam<BarCase> {};

TEST_P(ProgressBarValue, ClampsAndShowsOneDecimal) {
    NeonProgressBar bar;
    bar.setValue(GetParam().written);
    EXPECT_EQ(bar.value(), GetParam().stored);
    EXPECT_FALSE(std::signbit(bar.value()));
    EXPECT_EQ(bar.text().toStdString(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProgressBarValue,
    ::testing::Values(BarCase{0, 0, "0.0%"}, BarCase{-5, 0, "0.0%"}, BarCase{-0.0, 0, "0.0%"},
                      BarCase{std::numeric_limits<double>::quiet_NaN(), 0, "0.0%"}, BarCase{100, 100, "100.0%"},
                      BarCase{250, 100, "100.0%"}, BarCase{42.5, 42.5, "42.5%"}, BarCase{0.4, 0.4, "0.4%"},
                      BarCase{0.25, 0.25, "0.2%"}));

TEST(ProgressBar, SizeAndFillWidthTruncate) {
    NeonProgressBar bar;
    EXPECT_EQ(bar.height(), 20);
    EXPECT_EQ(bar.minimumWidth(), 100);
    bar.setValue(42.5);
    EXPECT_EQ(bar.fill_width(180), 76);
    bar.setValue(0.4);
    EXPECT_EQ(bar.fill_width(200), 0);
    bar.setValue(100);
    EXPECT_EQ(bar.fill_width(180), 180);
}

TEST(ProgressBar, PaintsGradientOnlyOverTheFilledPart) {
    NeonProgressBar bar;
    bar.setFixedSize(180, 40);  // text stays in the middle rows; row 3 shows track and fill only
    bar.setValue(42.5);
    const QImage img = bar.grab().toImage();
    const QColor left = img.pixelColor(6, 3);
    const QColor fill_end = img.pixelColor(74, 3);
    const QColor track = img.pixelColor(120, 3);
    EXPECT_LT(left.blue(), fill_end.blue());        // dark blue at the left end ...
    EXPECT_GT(fill_end.green(), 180);               // ... cyan at the end of the fill
    EXPECT_EQ(track, QColor("#2a2a44"));            // track beyond it
    bar.setValue(0);
    EXPECT_EQ(bar.grab().toImage().pixelColor(6, 3), QColor("#2a2a44"));
}

// The figure in the middle of a dashboard row's bar stays readable where the bright end of
// the fill passes under it: its glyphs are rimmed dark there (light on cyan was unreadable).
TEST(ProgressBar, TheFigureIsReadableOverTheEndOfTheFill) {
    NeonProgressBar bar;
    bar.setFixedSize(120, 14);  // as in a dashboard task row
    for (const double value : {39.1, 45.0, 60.0}) {
        SCOPED_TRACE(value);
        bar.setValue(value);
        const QImage img = bar.grab().toImage();
        const QFontMetricsF metrics(QFont("Inter", 9, QFont::Bold));
        const int text_left = static_cast<int>((120 - metrics.horizontalAdvance(bar.text())) / 2);
        const int fill_end = bar.fill_width(120);
        ASSERT_LT(text_left + 2, fill_end) << "the figure must reach over the fill here";
        int light = 0, dark = 0;
        for (int y = 0; y < img.height(); ++y) {
            for (int x = std::max(0, fill_end - 8); x < fill_end; ++x) {
                const QColor c = img.pixelColor(x * img.width() / 120, y * img.height() / 14);
                if (std::min({c.red(), c.green(), c.blue()}) > 200) ++light;    // the glyphs
                if (std::max({c.red(), c.green(), c.blue()}) < 60) ++dark;      // their rim
            }
        }
        EXPECT_GT(light, 0);
        EXPECT_GT(dark, light / 2) << "light glyphs on the bright fill without a dark rim";
    }
}

// ---- speed label -----------------------------------------------------------------------

struct SpeedCase {
    double bps;
    const char* text;
};

inline void PrintTo(const SpeedCase& c, std::ostream* os) { *os << c.bps << " -> " << c.text; }

class SpeedText : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(SpeedText, UnitChosenBeforeRounding) {
    SpeedIndicator label;
    label.set_speed(GetParam().bps);
    EXPECT_EQ(label.text().toStdString(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, SpeedText,
                         ::testing::Values(SpeedCase{0, "0 B/s"}, SpeedCase{2.5, "2 B/s"}, SpeedCase{1023, "1023 B/s"},
                                           SpeedCase{1023.5, "1024 B/s"}, SpeedCase{1023.6, "1024 B/s"},
                                           SpeedCase{1024, "1.0 KB/s"}, SpeedCase{1536, "1.5 KB/s"},
                                           SpeedCase{1048575, "1024.0 KB/s"}, SpeedCase{1048576, "1.0 MB/s"},
                                           SpeedCase{1073741823, "1024.0 MB/s"}, SpeedCase{1073741824, "1.00 GB/s"},
                                           SpeedCase{-5, "-5 B/s"}));

TEST(SpeedIndicator, StartsAtZeroRightAligned) {
    SpeedIndicator label;
    EXPECT_EQ(label.text().toStdString(), "0 B/s");
    EXPECT_EQ(label.alignment(), Qt::AlignRight | Qt::AlignVCenter);
}

// ---- toggle switch ---------------------------------------------------------------------

TEST(ToggleSwitch, TrackBlendAndKnobPlaces) {
    ToggleSwitch sw;
    const std::pair<double, QColor> blends[] = {
        {0.0, QColor(42, 42, 68)}, {0.25, QColor(31, 84, 114)}, {0.5, QColor(21, 127, 161)},
        {0.75, QColor(10, 169, 208)}, {1.0, QColor(0, 212, 255)}};
    for (const auto& [pos, colour] : blends) {
        sw.setPosition(pos);
        EXPECT_EQ(sw.track_color(), colour) << pos;
    }
    ToggleSwitch vpn(nullptr, QColor("#00d4ff"), QColor("#2a2a44"), QColor("#ffffff"), 52, 26);
    EXPECT_EQ(vpn.knob_diameter(), 20);
    vpn.setPosition(0.0);
    EXPECT_EQ(vpn.knob_x(), 3.0);
    vpn.setPosition(1.0);
    EXPECT_EQ(vpn.knob_x(), 29.0);
}

TEST(ToggleSwitch, ChangeWithSignalsBlockedStillAnimatesAndTellsNobody) {
    ToggleSwitch sw;
    QSignalSpy state(&sw, &QCheckBox::stateChanged);
    QSignalSpy finished(sw.animation(), &QAbstractAnimation::finished);
    {
        const QSignalBlocker block(&sw);
        sw.setChecked(true);
    }
    EXPECT_EQ(sw.animation()->state(), QAbstractAnimation::Running);
    EXPECT_EQ(sw.animation()->endValue().toDouble(), 1.0);
    ASSERT_TRUE(finished.wait(5000));
    EXPECT_EQ(sw.position(), 1.0);
    EXPECT_EQ(state.count(), 0);
}

TEST(ToggleSwitch, SecondChangeTurnsBackFromWhereTheKnobIs) {
    ToggleSwitch sw;
    sw.setChecked(true);
    // The knob part of the way over (the animation held at 60 of its 150 ms), not at an end.
    sw.animation()->pause();
    sw.animation()->setCurrentTime(60);
    const double where = sw.position();
    ASSERT_GT(where, 0.0);
    ASSERT_LT(where, 1.0);
    sw.setChecked(false);
    EXPECT_EQ(sw.animation()->startValue().toDouble(), where);
    EXPECT_EQ(sw.animation()->endValue().toDouble(), 0.0);
    EXPECT_EQ(sw.animation()->state(), QAbstractAnimation::Running);
    EXPECT_EQ(sw.animation()->duration(), 150);
}

TEST(ToggleSwitch, LeftClickFlipsOnceOtherButtonsNothing) {
    ToggleSwitch sw;
    sw.show();
    QSignalSpy toggled(&sw, &QCheckBox::toggled);
    QSignalSpy state(&sw, &QCheckBox::stateChanged);
    QSignalSpy clicked(&sw, &QCheckBox::clicked);
    QTest::mouseClick(&sw, Qt::RightButton, {}, QPoint(5, 5));
    QTest::mouseClick(&sw, Qt::MiddleButton, {}, QPoint(5, 5));
    EXPECT_FALSE(sw.isChecked());
    QTest::mouseClick(&sw, Qt::LeftButton, {}, QPoint(40, 12));
    EXPECT_TRUE(sw.isChecked());
    EXPECT_EQ(toggled.count(), 1);
    EXPECT_EQ(state.count(), 1);
    EXPECT_EQ(clicked.count(), 0);
    // Pressed on the switch, released far outside: still one flip.
    QTest::mousePress(&sw, Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mouseRelease(&sw, Qt::LeftButton, {}, QPoint(500, 500));
    EXPECT_FALSE(sw.isChecked());
    EXPECT_EQ(toggled.count(), 2);
}

// ---- flow layout -----------------------------------------------------------------------

class FlowLayoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        layout = new FlowLayout(&host, 0, 6, 4);
        for (int i = 0; i < 3; ++i) {
            auto* chip = new QLabel(&host);
            chip->setFixedSize(50, 20);
            layout->addWidget(chip);
            chips.push_back(chip);
        }
        host.show();
    }
    QWidget host;
    FlowLayout* layout = nullptr;
    std::vector<QLabel*> chips;
};

TEST_F(FlowLayoutTest, WrapsOnePixelBeforeTheRightEdge) {
    EXPECT_EQ(layout->heightForWidth(162), 44);
    EXPECT_EQ(layout->heightForWidth(163), 20);
    layout->setGeometry(QRect(0, 0, 162, 100));
    EXPECT_EQ(chips[0]->pos(), QPoint(0, 0));
    EXPECT_EQ(chips[1]->pos(), QPoint(56, 0));
    EXPECT_EQ(chips[2]->pos(), QPoint(0, 24));
    layout->setGeometry(QRect(0, 0, 163, 100));
    EXPECT_EQ(chips[2]->pos(), QPoint(112, 0));
}

TEST_F(FlowLayoutTest, HiddenWidgetsTakeNoRoomAndBaseSpacingIsIgnored) {
    chips[1]->hide();
    layout->setSpacing(50);
    layout->setGeometry(QRect(0, 0, 162, 100));
    EXPECT_EQ(chips[2]->pos(), QPoint(56, 0));
    EXPECT_EQ(layout->heightForWidth(162), 20);
    EXPECT_EQ(layout->count(), 3);
}

TEST_F(FlowLayoutTest, TallestItemSetsTheLineAndTestPassMovesNothing) {
    chips[1]->setFixedSize(50, 30);
    chips[2]->setFixedSize(50, 10);
    auto* last = new QLabel(&host);
    last->setFixedSize(50, 20);
    layout->addWidget(last);
    last->show();
    layout->setGeometry(QRect(0, 0, 170, 200));
    EXPECT_EQ(last->pos(), QPoint(0, 34));
    const QPoint before = last->pos();
    EXPECT_EQ(layout->heightForWidth(400), 30);
    EXPECT_EQ(last->pos(), before);
}

TEST(FlowLayout, EmptyLayoutAndIndexEdges) {
    FlowLayout empty;
    EXPECT_EQ(empty.count(), 0);
    EXPECT_EQ(empty.itemAt(0), nullptr);
    EXPECT_EQ(empty.takeAt(0), nullptr);
    EXPECT_EQ(empty.heightForWidth(300), 0);
    EXPECT_EQ(empty.minimumSize(), QSize(-1, -1));
    FlowLayout margins(nullptr, 5);
    EXPECT_EQ(margins.heightForWidth(300), 10);
    EXPECT_EQ(margins.minimumSize(), QSize(9, 9));
    EXPECT_EQ(margins.expandingDirections(), Qt::Orientations());

    FlowLayout three;
    std::vector<QSpacerItem*> items;
    for (int i = 0; i < 3; ++i) {
        items.push_back(new QSpacerItem(10, 10));
        three.addItem(items.back());
    }
    EXPECT_EQ(three.itemAt(-1), nullptr);
    EXPECT_EQ(three.takeAt(-1), nullptr);
    EXPECT_EQ(three.takeAt(3), nullptr);
    QLayoutItem* first = three.takeAt(0);
    EXPECT_EQ(first, items[0]);
    delete first;
    EXPECT_EQ(three.itemAt(0), items[1]);
    EXPECT_EQ(three.itemAt(1), items[2]);
}

TEST(FlowLayout, SingleWideItemStaysOnTheFirstLine) {
    QWidget host;
    auto* layout = new FlowLayout(&host, 3);
    auto* wide = new QLabel(&host);
    wide->setFixedSize(400, 25);
    layout->addWidget(wide);
    host.show();
    layout->setGeometry(QRect(0, 0, 100, 100));
    EXPECT_EQ(wide->pos(), QPoint(3, 3));
    EXPECT_EQ(layout->heightForWidth(100), 31);
}

// ---- info tooltip ----------------------------------------------------------------------

// The boxes wrap into fewer columns as the width runs short, keep their order row by row,
// and the grid never asks for more than one column's width.
TEST(ReflowGrid, WrapsIntoFewerColumnsInsteadOfGrowingWider) {
    ReflowGrid grid(3, 10);
    std::vector<QWidget*> boxes;
    for (int width : {300, 250, 200, 280}) {
        auto* box = new QWidget;
        box->setMinimumWidth(width);
        boxes.push_back(box);
        grid.add(box);
    }
    // Three columns: 300|250|200 over 280 -> 300 + 250 + 200 + 2 gaps.
    EXPECT_EQ(grid.columns_for(770), 3);
    EXPECT_EQ(grid.columns_for(769), 2);
    // Two columns: 300|250 over 200|280 -> 300 + 280 + 1 gap.
    EXPECT_EQ(grid.columns_for(590), 2);
    EXPECT_EQ(grid.columns_for(589), 1);
    EXPECT_EQ(grid.minimumSizeHint().width(), 300);

    grid.resize(600, 400);
    grid.show();
    QApplication::processEvents();
    EXPECT_EQ(grid.columns(), 2);
    EXPECT_LT(boxes[0]->x(), boxes[1]->x());
    EXPECT_EQ(boxes[2]->x(), boxes[0]->x());
    EXPECT_GT(boxes[2]->y(), boxes[0]->y());
    grid.resize(400, 400);
    QApplication::processEvents();
    EXPECT_EQ(grid.columns(), 1);
    for (std::size_t i = 1; i < boxes.size(); ++i) EXPECT_GT(boxes[i]->y(), boxes[i - 1]->y());
    grid.resize(1200, 400);
    QApplication::processEvents();
    EXPECT_EQ(grid.columns(), 3);
    EXPECT_EQ(boxes[1]->y(), boxes[0]->y());
    EXPECT_EQ(boxes[2]->y(), boxes[0]->y());
}

TEST(InfoTooltip, ClickShowsTheTextGivenAtConstruction) {
    QWidget host;
    auto* info = new InfoTooltip("Parts are cut at this size.", &host);
    host.show();
    EXPECT_EQ(info->size(), QSize(20, 20));
    EXPECT_EQ(info->objectName(), "infoTooltipBtn");
    EXPECT_EQ(info->toolTip(), "Parts are cut at this size.");
    info->setToolTip("changed later");
    QTest::mouseClick(info, Qt::LeftButton);
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text(), "Parts are cut at this size.");
    QToolTip::hideText();

    auto* empty = new InfoTooltip("", &host);
    empty->show();
    QTest::mouseClick(empty, Qt::LeftButton);
    EXPECT_FALSE(QToolTip::isVisible());
}

namespace corvan {
namespace {

// Start-up installs the look once, with the program icon in every size a desktop asks for
// (a single-size icon is scaled by each desktop on its own).
TEST(ApplicationLook, TheIconComesInEverySizeAndTheStyleSheetIsTheShippedOne) {
    const std::filesystem::path root = CORVAN_SOURCE_DIR;
    const QIcon icon = application_icon(root);
    ASSERT_FALSE(icon.isNull());
    QList<int> widths;
    for (const QSize& s : icon.availableSizes()) widths << s.width();
    EXPECT_EQ(widths, (QList<int>{16, 24, 32, 48, 64, 128, 256}));
    EXPECT_TRUE(application_icon(root / "missing").isNull());

    const QString sheet_before = qApp->styleSheet();
    install_application_look(*qApp, root);
    EXPECT_EQ(qApp->windowIcon().availableSizes().size(), 7);
    EXPECT_EQ(qApp->styleSheet(), load_style_sheet(root));
    qApp->setStyleSheet(sheet_before);
}

}  // namespace
}  // namespace corvan
