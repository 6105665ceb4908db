#include "gui/qt_language.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <clocale>

#include "core/system/logging.h"

CORVAN_MODULE_LOGGER("src.gui.qt_language")

namespace corvan {
namespace {

// Qt 6 names file types ("Folder", "%1 File", "Drive") under the context
// QAbstractFileIconProvider; the translation files of this Qt still hold these texts under
// QFileDialog. Asked for the first, this answers from the second of Qt's own translator.
class FileTypeNames : public QTranslator {
public:
    FileTypeNames(const QTranslator* qt, QObject* parent) : QTranslator(parent), _qt(qt) {}
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* source, const char* disambiguation, int n) const override {
        if (qstrcmp(context, "QAbstractFileIconProvider") != 0) return {};
        return _qt->translate("QFileDialog", source, disambiguation, n);
    }

private:
    const QTranslator* _qt;
};

}  // namespace

LanguageDates::LanguageDates(const std::string& language) {
    if (qEnvironmentVariableIsSet("LC_TIME")) _saved = qgetenv("LC_TIME");
    _set = qputenv("LC_TIME", QLocale(QString::fromStdString(language)).name().toUtf8() + ".UTF-8");
}

LanguageDates::~LanguageDates() {
    if (!_set) return;
    (void)QLocale::system();  // read now, with the language's dates
    if (_saved) {
        qputenv("LC_TIME", *_saved);
    } else {
        qunsetenv("LC_TIME");
    }
    // The C library read the environment with the application object (and refuses a whole
    // locale whose time part is not installed): it reads the user's again.
    std::setlocale(LC_ALL, "");
}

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
    QCoreApplication::installTranslator(new FileTypeNames(qt, qt));
    return qt;
}

}  // namespace corvan
