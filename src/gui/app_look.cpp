#include "gui/app_look.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QIcon>
#include <QStyleFactory>

#include "constants/constants.h"
#include "core/system/logging.h"
#include "gui/input_filters.h"

CORVAN_MODULE_LOGGER("src.gui.app_look")

namespace corvan {

namespace {

constexpr const char* FONT_DIR = "resources/fonts";
constexpr const char* UI_FONT = "Inter";

QString path_text(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

}  // namespace

QString load_style_sheet(const std::filesystem::path& app_root) {
    QFile file(path_text(app_root / STYLE_PATH));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        log()->warn("Style sheet not found: {}", file.fileName().toStdString());
        return {};
    }
    return QString::fromUtf8(file.readAll());
}

int load_bundled_fonts(const std::filesystem::path& app_root) {
    const QDir dir(path_text(app_root / FONT_DIR));
    int loaded = 0;
    for (const QString& name : dir.entryList({"*.otf", "*.ttf"}, QDir::Files, QDir::Name)) {
        if (QFontDatabase::addApplicationFont(dir.filePath(name)) >= 0) {
            ++loaded;
        } else {
            log()->warn("Font could not be loaded: {}", name.toStdString());
        }
    }
    return loaded;
}

void install_application_look(QApplication& app, const std::filesystem::path& app_root) {
    if (QStyle* fusion = QStyleFactory::create("Fusion")) app.setStyle(fusion);
    if (load_bundled_fonts(app_root) > 0) {
        QFont font(UI_FONT);
        font.setPointSize(10);
        font.setHintingPreference(QFont::PreferNoHinting);
        app.setFont(font);
    }
    if (const QString sheet = load_style_sheet(app_root); !sheet.isEmpty()) app.setStyleSheet(sheet);
    if (const auto icon = app_root / ICON_PATH; QFile::exists(path_text(icon))) app.setWindowIcon(QIcon(path_text(icon)));
    install_input_filters(&app);
}

}  // namespace corvan
