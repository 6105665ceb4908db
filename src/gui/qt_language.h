#pragma once

// Qt's own texts in the interface language: the standard buttons of message boxes and
// button boxes (OK, Cancel, Yes, No), the file dialogs and the context menus of text
// fields. Their translations come with the system's Qt (Debian: qt6-translations-l10n,
// which scripts/setup.sh installs) in QLibraryInfo's translations folder. Interface
// thread, once at start-up after the application object exists; nothing throws.

#include <string>

class QCoreApplication;
class QTranslator;

namespace corvan {

// Makes the locale of `language` (a code such as "de") the default one and installs Qt's
// translations for it on `app`. Returns the installed translator (owned by `app`), or
// none for English (Qt's texts are English) and when the system has no translations for
// the language (logged).
QTranslator* install_qt_translations(QCoreApplication& app, const std::string& language);

}  // namespace corvan
