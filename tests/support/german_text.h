#pragma once

// Finds German in texts the window shows with another language chosen: a line is German
// when it holds an umlaut or ß, or a word that only the German locale file uses (a word
// of four letters or more of de.json that en.json does not hold in any case). Words that
// are English as well are not counted.
//
// Threads: any. Reads the two locale files once per call.

#include <QRegularExpression>
#include <QSet>
#include <QString>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace corvan::testing {

namespace german_detail {

inline QSet<QString> words_of_locale(const char* lang) {
    std::ifstream in(std::filesystem::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales" / (std::string(lang) + ".json"),
                     std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    QSet<QString> words;
    static const QRegularExpression word(QStringLiteral("\\p{L}{4,}"));
    const nlohmann::json doc = nlohmann::json::parse(buf.str());
    for (const auto& [key, value] : doc.items()) {
        std::vector<std::string> texts;  // a text, or the variants of a counted text
        if (value.is_object()) {
            for (const auto& [variant, text] : value.items()) {
                if (variant != "by") texts.push_back(text.get<std::string>());
            }
        } else {
            texts.push_back(value.get<std::string>());
        }
        for (const auto& text : texts) {
            auto it = word.globalMatch(QString::fromStdString(text));
            while (it.hasNext()) words.insert(it.next().captured());
        }
    }
    return words;
}

}  // namespace german_detail

// The lines of `lines` that read as German, each followed by the word that gave it away.
inline std::vector<std::string> german_lines(const std::vector<std::string>& lines) {
    const QSet<QString> de = german_detail::words_of_locale("de");
    QSet<QString> en_lower;
    for (const QString& w : german_detail::words_of_locale("en")) en_lower.insert(w.toLower());
    // German words that are English words too.
    for (const char* both : {"standard", "element", "symbol", "hostname", "timeout", "tunnels", "systems", "tempo",
                             "land"}) {
        en_lower.insert(QString::fromLatin1(both));
    }
    static const QRegularExpression umlaut(QStringLiteral("[\u00e4\u00f6\u00fc\u00c4\u00d6\u00dc\u00df]"));
    static const QRegularExpression word(QStringLiteral("\\p{L}{4,}"));
    std::vector<std::string> found;
    for (const std::string& line : lines) {
        const QString text = QString::fromStdString(line);
        QString why;
        if (const auto m = umlaut.match(text); m.hasMatch()) why = m.captured();
        for (auto it = word.globalMatch(text); why.isEmpty() && it.hasNext();) {
            const QString w = it.next().captured();
            if (de.contains(w) && !en_lower.contains(w.toLower())) why = w;
        }
        if (!why.isEmpty()) found.push_back(line + "   <- " + why.toStdString());
    }
    return found;
}

}  // namespace corvan::testing
