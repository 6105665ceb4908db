#pragma once

// The application-wide look that start-up installs once, before the main window is built:
// the fonts the program ships (resources/fonts), the global dark style sheet
// (resources/styles/dark_theme.qss), the program icon and the two input filters.
// Interface thread only. Missing files are logged and skipped; nothing throws.

#include <filesystem>

#include <QString>

class QApplication;

namespace corvan {

// The global style sheet below `app_root`, or an empty text when it cannot be read.
QString load_style_sheet(const std::filesystem::path& app_root);

// Loads every .otf/.ttf file of <app_root>/resources/fonts; returns how many were loaded.
int load_bundled_fonts(const std::filesystem::path& app_root);

// Fonts, style (Fusion under the style sheet), style sheet, icon and input filters.
void install_application_look(QApplication& app, const std::filesystem::path& app_root);

}  // namespace corvan
