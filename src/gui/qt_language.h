#pragma once

// Qt's own texts in the interface language: the standard buttons of message boxes and
// button boxes (OK, Cancel, Yes, No), the file dialogs and the context menus of text
// fields. Their translations come with the system's Qt (Debian: qt6-translations-l10n,
// which scripts/setup.sh installs) in QLibraryInfo's translations folder. Interface
// thread, once at start-up after the application object exists; nothing throws.

#include <optional>
#include <string>

#include <QByteArray>

class QCoreApplication;
class QTranslator;

namespace corvan {

// The dates of Qt's own widgets (the file dialog's "Date Modified" column) in the
// program's language: Qt writes them through the system locale, which it reads from the
// environment once, while the application object is made. Made before the application
// object and ended after it, this names the language's locale for dates in the
// environment for that moment only; at its end the environment and the C library's
// locale are as before, so child processes and the rest of the program see the user's.
class LanguageDates {
public:
    explicit LanguageDates(const std::string& language);
    ~LanguageDates();
    LanguageDates(const LanguageDates&) = delete;
    LanguageDates& operator=(const LanguageDates&) = delete;

private:
    std::optional<QByteArray> _saved;  // LC_TIME as it was; none: it was not set
    bool _set = false;
};

// Makes the locale of `language` (a code such as "de") the default one and installs Qt's
// translations for it on `app`, with the file dialog's type names ("Folder", "%1 File"),
// which this Qt asks for under a context its translation files do not hold yet, answered
// from the file dialog's own. Returns the installed translator (owned by `app`), or none
// for English (Qt's texts are English) and when the system has no translations for the
// language (logged).
QTranslator* install_qt_translations(QCoreApplication& app, const std::string& language);

}  // namespace corvan
