// Starts the widget application the way start-up does for the language given as its
// argument (LanguageDates around the application object) and writes, one per line: a
// fixed date in the system locale's short form (what Qt's file dialog shows), the
// environment's LC_TIME afterwards ("-" when unset) and the C library's LC_CTYPE.

#include <QApplication>
#include <QDateTime>
#include <QLocale>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "gui/qt_language.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::optional<corvan::LanguageDates> dates(std::in_place, argv[1]);
    QApplication app(argc, argv);
    dates.reset();
    const QDateTime when(QDate(2026, 12, 28), QTime(16, 5));
    const char* lc_time = std::getenv("LC_TIME");
    std::printf("%s\n%s\n%s\n", QLocale::system().toString(when, QLocale::ShortFormat).toUtf8().constData(),
                lc_time ? lc_time : "-", std::setlocale(LC_CTYPE, nullptr));
    return 0;
}
