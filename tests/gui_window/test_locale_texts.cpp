// The texts of every interface language: each value is translated, keeps what the program
// fills in or shows around it, and the sidebar names each page as the page's title does.
//
// A value identical to the English one is allowed only when every word in it is listed,
// with its reason, in tests/gui_window/locale_allow/<code>.txt or in common.txt there
// (names, units, words that are the same in that language such as "Status" or "Port").
// Placeholders, line breaks, a leading status symbol and HTML tags stay as in English.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace corvan {
namespace {

namespace fs = std::filesystem;

const fs::path SOURCE_ROOT = fs::path(CORVAN_SOURCE_DIR);
const fs::path ALLOW_DIR = SOURCE_ROOT / "tests" / "gui_window" / "locale_allow";
const char* const TRANSLATED[] = {"de", "es", "fr", "it", "nl", "ru"};

// More than this many words of one language's own list means the list has become a way
// around translating (the common list of names and units comes on top).
constexpr int MAX_LISTED_WORDS = 32;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

using Texts = std::vector<std::pair<std::string, QString>>;  // in file order

// The texts of a locale file; each variant of a counted text is a text of its own, named
// "key[variant]" ("bk.days_left[few]").
Texts locale(const std::string& lang) {
    const auto doc = nlohmann::json::parse(read_file(SOURCE_ROOT / "src" / "i18n" / "locales" / (lang + ".json")));
    Texts out;
    for (const auto& [k, v] : doc.items()) {
        if (!v.is_object()) {
            out.emplace_back(k, QString::fromStdString(v.get<std::string>()));
            continue;
        }
        for (const auto& [variant, text] : v.items()) {
            if (variant != "by") out.emplace_back(k + "[" + variant + "]", QString::fromStdString(text.get<std::string>()));
        }
    }
    return out;
}

std::map<std::string, QString> as_map(const Texts& texts) { return {texts.begin(), texts.end()}; }

// The English text a text of another language is held to: the same key, and for a variant
// English does not write ("[few]") English's "other".
std::map<std::string, QString>::const_iterator english_of(const std::map<std::string, QString>& en,
                                                          const std::string& key) {
    auto it = en.find(key);
    if (it != en.end() || key.empty() || key.back() != ']') return it;
    const auto open = key.rfind('[');
    it = en.find(key.substr(0, open) + "[other]");
    return it;
}

struct AllowList {
    QSet<QString> words;  // case folded
    std::vector<std::string> faults;
    int entries = 0;
};

// "word: reason" lines; '#' starts a comment line.
AllowList read_allow_list(const fs::path& p) {
    AllowList list;
    std::istringstream in(read_file(p));
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        const QString text = QString::fromStdString(line).trimmed();
        if (text.isEmpty() || text.startsWith('#')) continue;
        const qsizetype colon = text.indexOf(':');
        const QString word = colon < 0 ? text : text.left(colon).trimmed();
        const QString reason = colon < 0 ? QString() : text.mid(colon + 1).trimmed();
        if (word.isEmpty() || reason.isEmpty() || word.contains(' ')) {
            list.faults.push_back(p.filename().string() + ":" + std::to_string(n) + ": want \"word: reason\"");
            continue;
        }
        list.words.insert(word.toCaseFolded());
        ++list.entries;
    }
    return list;
}

QString without_placeholders(const QString& text) {
    static const QRegularExpression placeholder(R"(\{[A-Za-z_][A-Za-z0-9_]*(?::[^}]*)?\})");
    return QString(text).remove(placeholder);
}

// The words of a text: runs of letters, placeholders left out.
QStringList words_of(const QString& text) {
    static const QRegularExpression letters(R"(\p{L}+)");
    QStringList out;
    auto it = letters.globalMatch(without_placeholders(text));
    while (it.hasNext()) out << it.next().captured(0);
    return out;
}

QStringList placeholders_of(const QString& text) {
    static const QRegularExpression placeholder(R"((?<!\{)\{([A-Za-z_][A-Za-z0-9_]*)(?::[^}]*)?\})");
    QStringList out;
    auto it = placeholder.globalMatch(text);
    while (it.hasNext()) out << it.next().captured(1);
    out.sort();
    return out;
}

QStringList tags_of(const QString& text) {
    static const QRegularExpression tag(R"(</?[A-Za-z]+)");
    QStringList out;
    auto it = tag.globalMatch(text);
    while (it.hasNext()) out << it.next().captured(0).toLower();
    return out;
}

// The status symbol a text starts with ("✅ ", "⚠ ", "📂 "), empty when it starts with a word,
// a number, a placeholder or ordinary punctuation.
QString leading_symbol(const QString& text) {
    static const QRegularExpression symbol(R"(^([^\p{L}\p{N}\s"'(«„¿¡<{…]+)\s)");
    const auto m = symbol.match(text);
    return m.hasMatch() ? m.captured(1) : QString();
}

std::string show(const QString& s) { return s.toStdString(); }

TEST(LocaleTexts, EveryValueIsTranslatedUnlessItsWordsAreListed) {
    const AllowList common = read_allow_list(ALLOW_DIR / "common.txt");
    for (const auto& f : common.faults) ADD_FAILURE() << f;
    ASSERT_GT(common.entries, 0) << "no common list in " << ALLOW_DIR;
    const auto en = as_map(locale("en"));

    for (const std::string lang : TRANSLATED) {
        SCOPED_TRACE(lang);
        const AllowList own = read_allow_list(ALLOW_DIR / (lang + ".txt"));
        for (const auto& f : own.faults) ADD_FAILURE() << f;
        EXPECT_LE(own.entries, MAX_LISTED_WORDS)
            << lang << ": the lists of words kept in English have grown long; translate instead";

        std::vector<std::string> untranslated;
        for (const auto& [key, value] : locale(lang)) {
            const auto it = en.find(key);
            if (it == en.end() || it->second != value) continue;
            QStringList unlisted;
            for (const QString& w : words_of(value)) {
                const QString folded = w.toCaseFolded();
                if (!own.words.contains(folded) && !common.words.contains(folded)) unlisted << w;
            }
            if (!unlisted.isEmpty()) {
                untranslated.push_back(key + " = \"" + show(value) + "\" (" + show(unlisted.join(", ")) + ")");
            }
        }
        std::ostringstream msg;
        for (const auto& u : untranslated) msg << "\n  " << u;
        EXPECT_TRUE(untranslated.empty()) << lang << ".json: " << untranslated.size()
                                          << " values are the English text and hold words not listed in "
                                          << lang << ".txt:" << msg.str();
    }
}

TEST(LocaleTexts, PlaceholdersLineBreaksSymbolsAndTagsAreTheEnglishOnes) {
    const auto en = as_map(locale("en"));
    for (const std::string lang : TRANSLATED) {
        SCOPED_TRACE(lang);
        for (const auto& [key, value] : locale(lang)) {
            const auto it = english_of(en, key);
            if (it == en.end()) continue;  // the key test covers keys missing in English
            const QString& english = it->second;
            EXPECT_EQ(placeholders_of(value), placeholders_of(english)) << lang << " " << key << ": " << show(value);
            EXPECT_EQ(value.count('\n'), english.count('\n')) << lang << " " << key << ": line breaks";
            EXPECT_EQ(leading_symbol(value), leading_symbol(english)) << lang << " " << key << ": " << show(value);
            EXPECT_EQ(tags_of(value), tags_of(english)) << lang << " " << key << ": " << show(value);
        }
    }
}

// The sidebar row and the title of each page: the title, its leading symbol aside, is the
// sidebar name or holds it ("VPN" and "VPN-Schutz"), case aside.
TEST(LocaleTexts, SidebarNamesAndPageTitlesAgree) {
    const std::pair<const char*, const char*> pages[] = {
        {"nav.upload", "upload.title"},     {"nav.download", "download.title"},   {"nav.backup", "backup.title"},
        {"nav.stats", "stats.title"},       {"nav.vpn", "vpn.title"},             {"nav.remote", "feeds.page_title"},
        {"nav.settings", "sc.title"},       {"nav.autopost", "autopost.title"},   {"nav.webhooks", "wh.title"},
        {"nav.support", "sup.title"},       {"sc.tab_watch", "watch.title"},
    };
    static const QRegularExpression symbol_prefix(R"(^[^\p{L}\p{N}]+)");
    for (const std::string lang : {"en", "de", "es", "fr", "it", "nl", "ru"}) {
        SCOPED_TRACE(lang);
        const auto texts = as_map(locale(lang));
        for (const auto& [nav, title_key] : pages) {
            const QString name = texts.at(nav).trimmed();
            const QString title = QString(texts.at(title_key)).remove(symbol_prefix).trimmed();
            EXPECT_TRUE(title.contains(name, Qt::CaseInsensitive))
                << lang << ": the sidebar says \"" << show(name) << "\" (" << nav << ") but the page title is \""
                << show(title) << "\" (" << title_key << ")";
        }
    }
}

// Quotation marks are the language's own (the glossary names them): no text of a translated
// language quotes with straight marks. And French sets a non-breaking space before : ; ? !
// and inside « », so a line never breaks before the mark.
TEST(LocaleTexts, QuotationMarksAndFrenchSpacingAreTheLanguagesOwn) {
    static const QRegularExpression straight_pair(R"((^|[\s(\[:])(['"])[^'"\n]+?\2(?=$|[\s).,;:!?…—]))");
    static const QRegularExpression french_breakable(QString::fromUtf8(R"( [:;?!]|« | »)"));
    for (const std::string lang : TRANSLATED) {
        for (const auto& [key, value] : locale(lang)) {
            EXPECT_FALSE(straight_pair.match(value).hasMatch()) << lang << " " << key << ": " << show(value);
            if (lang == "fr") EXPECT_FALSE(french_breakable.match(value).hasMatch()) << key << ": " << show(value);
        }
    }
}

// The helpers themselves on a few made-up texts.
TEST(LocaleTexts, TheHelpersReadWordsPlaceholdersAndSymbols) {
    EXPECT_EQ(words_of(QString::fromUtf8("⬇ Downloads: {count} ({mb:.1f} MB)")), QStringList({"Downloads", "MB"}));
    EXPECT_EQ(placeholders_of("{b} and {a:.1f}, {{ literal }}"), QStringList({"a", "b"}));
    EXPECT_EQ(leading_symbol(QString::fromUtf8("✅ Done")), QString::fromUtf8("✅"));
    EXPECT_EQ(leading_symbol(QString::fromUtf8("¿Borrar?")), QString());
    EXPECT_EQ(leading_symbol(QString::fromUtf8("… and {count} more")), QString());
    EXPECT_EQ(tags_of("<b>x</b><br>"), QStringList({"<b", "</b", "<br"}));
}

}  // namespace
}  // namespace corvan
