// The application-wide input filters: the wheel over unfocused fields scrolls the page,
// a click selects a field's text, and combo pop-ups get the dark frame.

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDateEdit>
#include <QLineEdit>
#include <QScrollArea>
#include <QSpinBox>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include "gui/input_filters.h"

using namespace corvan;

namespace {

// Installs both filters on the application for one test.
class Filters : public ::testing::Test {
protected:
    void SetUp() override {
        qApp->installEventFilter(&guard);
        qApp->installEventFilter(&popup_fix);
    }
    void TearDown() override {
        qApp->removeEventFilter(&popup_fix);
        qApp->removeEventFilter(&guard);
    }

    // A wheel turn (one notch down) over `w`, delivered like a real one.
    static void wheel(QWidget* w) {
        const QPoint local = w->rect().center();
        QWheelEvent ev(local, w->mapToGlobal(local), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                       Qt::NoScrollPhase, false);
        QApplication::sendEvent(w, &ev);
    }

    ScrollGuard guard;
    ComboPopupFix popup_fix;
};

}  // namespace

TEST_F(Filters, WheelOverUnfocusedFieldIsRefusedAndLeftToThePage) {
    QScrollArea area;
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* focused = new QLineEdit;  // holds the focus, as a field the user typed into
    auto* spin = new QSpinBox;
    spin->setRange(0, 100);
    spin->setValue(50);
    auto* combo = new QComboBox;
    combo->addItems({"a", "b", "c"});
    layout->addWidget(focused);
    layout->addWidget(spin);
    layout->addWidget(combo);
    layout->addSpacing(3000);
    area.setWidget(page);
    area.resize(300, 200);
    area.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&area));
    focused->setFocus();
    ASSERT_FALSE(spin->hasFocus());
    EXPECT_EQ(spin->focusPolicy(), Qt::StrongFocus);

    // The guard keeps the event from the field and marks it refused; the toolkit then
    // offers a real (spontaneous) wheel event to the parents, so the scroll area scrolls.
    QWheelEvent ev(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                   Qt::NoScrollPhase, false);
    EXPECT_TRUE(guard.eventFilter(spin, &ev));
    EXPECT_FALSE(ev.isAccepted());
    wheel(spin);
    wheel(combo);
    EXPECT_EQ(spin->value(), 50);
    EXPECT_EQ(combo->currentIndex(), 0);

    spin->setFocus();
    ASSERT_TRUE(spin->hasFocus());
    QWheelEvent again(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    EXPECT_FALSE(guard.eventFilter(spin, &again));
    wheel(spin);
    EXPECT_NE(spin->value(), 50);
}

TEST_F(Filters, GuardedWidgetsGetStrongFocusDateEditorsAreLeftAlone) {
    QWidget host;
    auto* spin = new QDoubleSpinBox(&host);
    spin->setFocusPolicy(Qt::WheelFocus);
    auto* date = new QDateEdit(&host);
    date->setFocusPolicy(Qt::WheelFocus);
    host.show();
    spin->update();
    QApplication::processEvents();
    EXPECT_EQ(spin->focusPolicy(), Qt::StrongFocus);
    EXPECT_EQ(date->focusPolicy(), Qt::WheelFocus);
    EXPECT_FALSE(ScrollGuard::is_guarded(date));
}

TEST_F(Filters, ClickSelectsTheWholeText) {
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    auto* edit = new QLineEdit("news.example.org");
    auto* spin = new QSpinBox;
    spin->setRange(0, 99999);
    spin->setValue(12345);
    layout->addWidget(edit);
    layout->addWidget(spin);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));

    QTest::mouseClick(edit, Qt::RightButton, {}, QPoint(5, 5));
    QApplication::processEvents();
    EXPECT_EQ(edit->selectedText(), "news.example.org");

    auto* spin_edit = spin->findChild<QLineEdit*>();
    QTest::mouseClick(spin_edit, Qt::LeftButton, {}, QPoint(5, 5));
    QApplication::processEvents();
    EXPECT_EQ(spin_edit->selectedText(), "12345");
}

TEST_F(Filters, ComboPopupGetsTheDarkFrame) {
    QWidget host;
    auto* combo = new QComboBox(&host);
    combo->addItems({"one", "two"});
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    QWidget* container = combo->view()->window();
    ASSERT_NE(container, combo);
    EXPECT_TRUE(container->styleSheet().contains("background-color: #1a1a2e"));
    EXPECT_TRUE(container->styleSheet().contains("border: 1px solid #2a2a44"));
    EXPECT_EQ(container->palette().color(QPalette::Window), QColor("#1a1a2e"));
    EXPECT_EQ(container->palette().color(QPalette::Base), QColor("#1a1a2e"));
    EXPECT_FALSE(container->testAttribute(Qt::WA_TranslucentBackground));
}
