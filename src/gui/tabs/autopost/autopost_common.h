#pragma once

// What the two sub-pages of the auto-post page share: their palette, the translation of
// a store error key, and message boxes opened without a nested event loop (freed when
// closed). Interface thread only.

#include <QMessageBox>
#include <QString>

#include <functional>

#include "gui/palette.h"

namespace corvan::autopost {

// The page's names for the shared colours (gui/palette.h).
inline constexpr const char* ACCENT = palette::ACCENT;
inline constexpr const char* BG_CARD = palette::BG;
inline constexpr const char* BG_CARD_ALT = "#0f0f1a";
inline constexpr const char* BG_DARK = palette::BG_DARK;
inline constexpr const char* BORDER = palette::BORDER;
inline constexpr const char* TEXT = palette::TEXT;
inline constexpr const char* TEXT_DIM = palette::TEXT_DIM;
inline constexpr const char* GREEN = palette::GREEN;
inline constexpr const char* RED = palette::RED_STRONG;
inline constexpr const char* YELLOW = palette::YELLOW;
inline constexpr const char* GRADIENT_START = palette::GRADIENT_DARK;
inline constexpr const char* GRADIENT_END = palette::ACCENT;

// The gradient style of a page's main action button.
QString gradient_button_style(const QString& padding = QStringLiteral("8px 18px"));
// A bordered button in one colour (test, cancel, post).
QString outline_button_style(const char* colour);

// Opens a box window-modally with open(); `done` gets the button pressed (Ok/Yes/No...).
QMessageBox* open_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                      QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                      std::function<void(QMessageBox::StandardButton)> done = {});

}  // namespace corvan::autopost
