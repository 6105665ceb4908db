/*
 * Builds the program-wide appearance from files below `app_root` and a palette fixed in code, and
 * puts it on the QApplication. install_application_look drives the rest: style and palette go
 * first, then font, sheet and icon, which are set only when their loader brought something back. A
 * missing file therefore costs just its own part of the look. The loaders keep no state of their
 * own and read their files anew on each call.
 */
#include "gui/app_look.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QIcon>
#include <QPalette>
#include <QPixmap>
#include <QStyleFactory>

#include "constants/constants.h"
#include "core/system/logging.h"
#include "gui/input_filters.h"

CORVAN_MODULE_LOGGER("src.gui.app_look")

namespace corvan {

namespace {

constexpr const char* FONT_DIR = "resources/fonts";
// A font family name, not a file name: Qt looks it up among the families it knows and substitutes
// another font when none matches.
constexpr const char* UI_FONT = "Inter";

QString path_text(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

}  // namespace

QString load_style_sheet(const std::filesystem::path& app_root) {
    QFile file(path_text(app_root / STYLE_PATH));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        log()->warn("Style sheet not found: {}", file.fileName().toStdString());
        return {};
    }
    // The sheet names its images below "@resources@": the program's own resources folder.
    QString sheet = QString::fromUtf8(file.readAll());
    // An absolute path keeps the images independent of the working directory: with `app_root`
    // /opt/app, "@resources@/a.png" becomes "/opt/app/resources/a.png".
    sheet.replace(QStringLiteral("@resources@"), QDir(path_text(app_root / "resources")).absolutePath());
    return sheet;
}

QPalette dark_palette() {
    QPalette p;
    const QColor background("#0d0d14"), card("#12121e"), button("#1a1a2e"), text("#e8e8f0");
    p.setColor(QPalette::Window, background);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, background);
    p.setColor(QPalette::AlternateBase, card);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, button);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, QColor("#ffffff"));
    p.setColor(QPalette::Highlight, QColor("#0f3460"));
    p.setColor(QPalette::HighlightedText, QColor("#ffffff"));
    p.setColor(QPalette::ToolTipBase, button);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, QColor("#555566"));
    p.setColor(QPalette::Link, QColor("#00d4ff"));
    p.setColor(QPalette::Light, QColor("#2a2a44"));
    p.setColor(QPalette::Midlight, QColor("#22223a"));
    p.setColor(QPalette::Mid, QColor("#1e1e30"));
    p.setColor(QPalette::Dark, QColor("#0a0a10"));
    p.setColor(QPalette::Shadow, QColor("#000000"));
    // setColor without a group writes all colour groups, the disabled one included, so these
    // overrides have to follow the general calls above.
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, QColor("#555566"));
    }
    p.setColor(QPalette::Disabled, QPalette::Base, card);
    return p;
}

int load_bundled_fonts(const std::filesystem::path& app_root) {
    const QDir dir(path_text(app_root / FONT_DIR));
    int loaded = 0;
    // A missing folder gives an empty list, so the result is 0 and not an error.
    for (const QString& name : dir.entryList({"*.otf", "*.ttf"}, QDir::Files, QDir::Name)) {
        // Qt returns -1 on failure and otherwise an id, which may be 0; hence the test for >= 0.
        if (QFontDatabase::addApplicationFont(dir.filePath(name)) >= 0) {
            ++loaded;
        } else {
            log()->warn("Font could not be loaded: {}", name.toStdString());
        }
    }
    return loaded;
}

QIcon application_icon(const std::filesystem::path& app_root) {
    const QString file = path_text(app_root / ICON_PATH);
    if (!QFile::exists(file)) return {};
    const QPixmap pixmap(file);
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        // The size is a bounding box: a 512x256 image becomes 64x32 at size 64.
        icon.addPixmap(pixmap.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    return icon;
}

void install_application_look(QApplication& app, const std::filesystem::path& app_root) {
    // create() returns null when Qt has no such style, and the current one then stays. The
    // application takes ownership of the object.
    if (QStyle* fusion = QStyleFactory::create("Fusion")) app.setStyle(fusion);
    // Whatever the sheet leaves to the style (scroll area viewports, frames) is dark too.
    app.setPalette(dark_palette());
    // With no font loaded the application font is left as it is.
    if (load_bundled_fonts(app_root) > 0) {
        QFont font(UI_FONT);
        font.setPointSize(10);
        font.setHintingPreference(QFont::PreferNoHinting);
        app.setFont(font);
    }
    if (const QString sheet = load_style_sheet(app_root); !sheet.isEmpty()) app.setStyleSheet(sheet);
    if (const QIcon icon = application_icon(app_root); !icon.isNull()) app.setWindowIcon(icon);
    install_input_filters(&app);
}

}  // namespace corvan
