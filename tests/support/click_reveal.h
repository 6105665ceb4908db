#pragma once

// Drives the reveal toggle of a password field as a user does: a real mouse click on the
// button the field shows, after checking that the button is on screen with a visible icon.

#include <QAction>
#include <QImage>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvan::testing {

// Clicks the reveal button of a password field the way a user does. The button must be on
// screen with a visible icon (dim pixels of the eye drawn on it).
inline void click_reveal(QLineEdit* edit) {
    QToolButton* button = nullptr;
    for (auto* b : edit->findChildren<QToolButton*>()) {
        if (b->defaultAction() && b->defaultAction()->objectName() == "revealAction") button = b;
    }
    ASSERT_NE(button, nullptr) << "no reveal button";
    ASSERT_TRUE(button->isVisible());
    const QImage look = button->grab().toImage();
    int ink = 0;
    for (int y = 0; y < look.height(); ++y) {
        for (int x = 0; x < look.width(); ++x) {
            const QColor c = look.pixelColor(x, y);
            if (c.alpha() > 128 && std::abs(c.red() - 0x88) < 40 && std::abs(c.blue() - 0xaa) < 40) ++ink;
        }
    }
    EXPECT_GT(ink, 8) << "the reveal button shows nothing";
    QTest::mouseClick(button, Qt::LeftButton);
}

}  // namespace corvan::testing
