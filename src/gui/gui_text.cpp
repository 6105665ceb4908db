/*
 * Turns keys, worker messages, numbers and outside text into strings ready for widgets. The
 * functions keep no state: each works on its arguments and returns a new value. Translation falls
 * back to keys when there is no translator.
 */
#include "gui/gui_text.h"

#include <cmath>
#include <typeinfo>

#include <QObject>
#include <fmt/format.h>

namespace corvan {

QString translate(const Translator* tr, std::string_view key, const TrArgs& values) {
    // The length is passed along because a string_view need not end in a null character.
    if (!tr) return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
    return QString::fromStdString(values.empty() ? tr->t(key) : tr->t(key, values));
}

QString render_text(const Translator* tr, const QString& text) {
    qsizetype lead = 0;
    while (lead < text.size() && text.at(lead) == QLatin1Char(' ')) ++lead;
    const std::string body = text.mid(lead).toStdString();
    if (!is_tr_message(body)) return text;
    const std::string shown = tr ? tr->render(body) : plain_message(body);
    return text.left(lead) + QString::fromStdString(shown);
}

std::string message_key(const QString& text) {
    const std::string body = text.toStdString();
    if (!is_tr_message(body)) return {};
    // plain_message writes the message as "@@<key> <values>"; keys hold no blank.
    const std::string plain = plain_message(body);
    const auto blank = plain.find(' ');
    // For "@@engine.upload_done 5" the blank is at index 20, so 18 characters from index 2 give
    // "engine.upload_done". Without values there is no blank and the rest is taken.
    return plain.substr(2, blank == std::string::npos ? std::string::npos : blank - 2);
}

Translator* translator_of(const QObject* parent) {
    // TranslatorSource is not a QObject, so this is a dynamic_cast across the widget's bases; a
    // null parent yields null.
    if (const auto* source = dynamic_cast<const TranslatorSource*>(parent)) return source->translator();
    return nullptr;
}

std::string fixed(double value, int decimals) {
    if (value == 0.0) value = 0.0;  // no "-0.0"
    return fmt::format("{:.{}f}", value, decimals);
}

std::string shortest(double value) {
    std::string s = fmt::format("{}", value);
    // 3.0 formats as "3" and becomes "3.0"; "1e+20", infinities and NaN stay as they are.
    if (std::isfinite(value) && s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

QString label_text(const QString& text) {
    QString out = text;
    return out.replace('&', QStringLiteral("&&"));
}

QString cut_text(const QString& text, qsizetype max_chars) {
    if (max_chars < 1 || text.size() <= max_chars) return text;
    // One place is kept for the ellipsis: "abcdefgh" with a limit of 5 becomes "abcd…".
    qsizetype cut = max_chars - 1;
    if (cut > 0 && text.at(cut).isLowSurrogate()) --cut;
    return text.left(cut) + QChar(0x2026);
}

QString breakable_text(const QString& text, qsizetype run) {
    if (run < 1) return text;
    QString out;
    out.reserve(text.size() + text.size() / run);
    qsizetype length = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        out.append(c);
        if (c.isSpace() || c == QChar(0x200B)) {
            length = 0;
        } else if (!c.isHighSurrogate() && ++length >= run && i + 1 < text.size() && !text.at(i + 1).isSpace()) {
            out.append(QChar(0x200B));
            length = 0;
        }
    }
    return out;
}

QString plain_tooltip(const QString& text) {
    return QStringLiteral("<p style=\"white-space: pre-wrap;\">") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

}  // namespace corvan
