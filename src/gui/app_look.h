#pragma once

// The application-wide look that start-up installs once, before the main window is built:
// the fonts the program ships (resources/fonts), the global dark style sheet
// (resources/styles/dark_theme.qss), the program icon and the two input filters.
// Interface thread only. Missing files are logged and skipped; nothing throws.

#include <filesystem>

#include <QIcon>
#include <QPalette>
#include <QString>

class QApplication;

namespace corvan {

// The global style sheet below `app_root` with its image paths filled in, or an empty text
// when it cannot be read.
QString load_style_sheet(const std::filesystem::path& app_root);

// The dark palette under the style sheet: what the sheet does not paint is dark as well.
QPalette dark_palette();

// Loads every .otf/.ttf file of <app_root>/resources/fonts; returns how many were loaded.
int load_bundled_fonts(const std::filesystem::path& app_root);

// The program icon in every size a desktop asks for (16 to 256 pixels); null when the
// file is missing.
QIcon application_icon(const std::filesystem::path& app_root);

// Fonts, style (Fusion under the style sheet), style sheet, icon and input filters; the
// one place start-up applies them.
void install_application_look(QApplication& app, const std::filesystem::path& app_root);

}  // namespace corvan
