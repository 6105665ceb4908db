/*
 * Converts between stored time texts and QDateTime, with local time on both sides. The writer puts
 * out six fraction digits, of which the reader keeps the first three.
 */
#include "app/backup/backup_time.h"

#include <QRegularExpression>
#include <QString>
#include <QTimeZone>

namespace corvan::backup {

Clock system_clock() {
    return [] { return QDateTime::currentDateTime(); };
}

std::optional<QDateTime> parse_backup_time(std::string_view text) {
    const QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed();
    if (s.isEmpty()) return std::nullopt;
    if (s.size() == 10) {  // a bare date
        const QDate d = QDate::fromString(s, Qt::ISODate);
        if (!d.isValid()) return std::nullopt;
        return QDateTime(d, QTime(0, 0));
    }
    // A fraction of a second of any length is read to the millisecond (cut, not rounded);
    // Qt itself takes at most three digits.
    QString whole = s;
    int ms = 0;
    static const QRegularExpression fraction(QStringLiteral("^(.*T\\d\\d:\\d\\d:\\d\\d)[.,](\\d+)(.*)$"));
    if (const auto m = fraction.match(s); m.hasMatch()) {
        // The fraction is taken out and the zone kept: "2026-03-05T14:07:09.5+02:00" is parsed as
        // "2026-03-05T14:07:09+02:00", and "5" is padded on the right to 500 ms.
        whole = m.captured(1) + m.captured(3);
        ms = m.captured(2).left(3).leftJustified(3, QLatin1Char('0')).toInt();
    }
    QDateTime t = QDateTime::fromString(whole, Qt::ISODate);
    if (!t.isValid()) return std::nullopt;
    t = t.addMSecs(ms);
    // A text with an offset keeps its instant but is returned as local time.
    if (t.timeSpec() != Qt::LocalTime) t = t.toLocalTime();
    return t;
}

std::string format_backup_time(const QDateTime& when) {
    const QDateTime local = when.toLocalTime();
    QString s = local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    const int ms = local.time().msec();
    // The zeros on the left matter: 7 ms becomes ".007000", while ".7" would read back as 700 ms.
    if (ms != 0) s += QLatin1Char('.') + QString::number(ms).rightJustified(3, QLatin1Char('0')) + QStringLiteral("000");
    return s.toStdString();
}

}  // namespace corvan::backup
