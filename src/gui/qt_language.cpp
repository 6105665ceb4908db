#include "gui/qt_language.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "core/system/logging.h"

CORVAN_MODULE_LOGGER("src.gui.qt_language")

namespace corvan {

QTranslator* install_qt_translations(QCoreApplication& app, const std::string& language) {
    const QLocale locale(QString::fromStdString(language));
    QLocale::setDefault(locale);
    if (language == "en") return nullptr;
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    auto* qt = new QTranslator(&app);
    if (!qt->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"), folder) || !QCoreApplication::installTranslator(qt)) {
        delete qt;
        log()->warn("No Qt translations for {} in {}", language, folder.toStdString());
        return nullptr;
    }
    return qt;
}

}  // namespace corvan
