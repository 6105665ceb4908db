// Every translation key the program names exists in the English and the German file.
//
// The sources are read as text: every string literal outside comments that has the form
// of a key ("<prefix>.<name>", also with the "@@" message mark or the "__KEY__" worker
// mark) and whose prefix is one of the locale files' prefixes is a key. Keys put
// together while the program runs ("wh.ev_" + event) are listed here with the tables
// they are built from; a new such builder in the sources fails the test until it is
// added below.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/dashboard/queue_view.h"
#include "app/forum/post_template.h"
#include "gui/tabs/webhooks/webhook_dialog.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;

const fs::path SOURCE_ROOT = fs::path(CORVAN_SOURCE_DIR);

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

std::set<std::string> locale_keys(const char* lang) {
    const auto doc = nlohmann::json::parse(read_file(SOURCE_ROOT / "src" / "i18n" / "locales" / (std::string(lang) + ".json")));
    std::set<std::string> keys;
    for (const auto& [k, v] : doc.items()) keys.insert(k);
    return keys;
}

struct Literal {
    std::string text;  // as written, escapes left as they are
    int line = 0;
    bool joined = false;  // a '+' joins it to more text (before or after)
};

// The ordinary string literals of a C++ source, comments, character literals and raw
// strings skipped.
std::vector<Literal> string_literals(const std::string& src) {
    std::vector<Literal> out;
    int line = 1;
    const std::size_t n = src.size();
    for (std::size_t i = 0; i < n;) {
        const char c = src[i];
        if (c == '\n') {
            ++line;
            ++i;
        } else if (src.compare(i, 2, "//") == 0) {
            while (i < n && src[i] != '\n') ++i;
        } else if (src.compare(i, 2, "/*") == 0) {
            const std::size_t end = src.find("*/", i + 2);
            const std::size_t stop = end == std::string::npos ? n : end + 2;
            for (; i < stop; ++i) line += src[i] == '\n';
        } else if (c == 'R' && i + 1 < n && src[i + 1] == '"' && (i == 0 || !std::isalnum(static_cast<unsigned char>(src[i - 1])) || src[i - 1] == '8')) {
            const std::size_t open = src.find('(', i + 2);
            const std::string delim = ")" + src.substr(i + 2, open - i - 2) + "\"";
            const std::size_t end = src.find(delim, open);
            const std::size_t stop = end == std::string::npos ? n : end + delim.size();
            for (; i < stop; ++i) line += src[i] == '\n';
        } else if (c == '"') {
            std::size_t j = i + 1;
            while (j < n && src[j] != '"' && src[j] != '\n') j += src[j] == '\\' ? 2 : 1;
            Literal lit{src.substr(i + 1, j - i - 1), line};
            std::size_t after = j + 1;
            while (after < n && (src[after] == ' ' || src[after] == ')')) ++after;
            std::size_t before = i;
            while (before > 0 && (src[before - 1] == ' ' || src[before - 1] == '(')) --before;
            lit.joined = (after < n && src[after] == '+') || (before > 0 && src[before - 1] == '+');
            out.push_back(std::move(lit));
            i = j + 1;
        } else if (c == '\'') {
            // A character literal, or a digit separator (1'000): skip at most the literal.
            std::size_t j = i + 1;
            while (j < n && j < i + 6 && src[j] != '\'') j += src[j] == '\\' ? 2 : 1;
            i = (j < n && src[j] == '\'' && j <= i + 5) ? j + 1 : i + 1;
        } else {
            ++i;
        }
    }
    return out;
}

bool is_file_name(const std::string& text) {
    static const std::regex ext(R"(\.(nzb|json|txt|log|par2|7z|bin|conf|ovpn|xml|html|png|svg|ico|db|sqlite|ini)$)");
    return std::regex_search(text, ext);
}

struct Use {
    std::string where;
    std::string key;
};

struct Scan {
    std::vector<Use> keys;
    std::vector<Use> builders;  // a prefix that is completed at run time
};

Scan scan_sources(const std::set<std::string>& prefixes) {
    static const std::regex key_form(R"(^(?:@@|__KEY__)?([a-z][a-z0-9_]*)\.([a-z0-9_.]+)$)");
    static const std::regex builder_form(R"(^([a-z][a-z0-9_]*)\.([a-z0-9_]*_)?$)");
    Scan scan;
    for (const auto& entry : fs::recursive_directory_iterator(SOURCE_ROOT / "src")) {
        const auto ext = entry.path().extension();
        if (ext != ".cpp" && ext != ".h") continue;
        const std::string rel = fs::relative(entry.path(), SOURCE_ROOT).string();
        for (const Literal& lit : string_literals(read_file(entry.path()))) {
            std::smatch m;
            const std::string where = rel + ":" + std::to_string(lit.line);
            if (std::regex_match(lit.text, m, key_form) && prefixes.count(m[1].str()) && !is_file_name(lit.text)) {
                std::string key = lit.text;
                if (key.rfind("@@", 0) == 0) key.erase(0, 2);
                if (key.rfind("__KEY__", 0) == 0) key.erase(0, 7);
                if (key.back() == '_' || key.back() == '.') {
                    scan.builders.push_back({where, key});
                } else {
                    scan.keys.push_back({where, key});
                }
            } else if (lit.joined && std::regex_match(lit.text, m, builder_form) && prefixes.count(m[1].str())) {
                scan.builders.push_back({where, lit.text});
            }
        }
    }
    return scan;
}

// The keys put together at run time, by the prefix the sources write.
std::map<std::string, std::vector<std::string>> built_keys() {
    std::map<std::string, std::vector<std::string>> built;
    for (const auto& e : EVENT_KEYS) built["wh.ev_"].push_back(event_i18n(e));
    for (const auto& f : DATA_FIELD_KEYS) built["wh.df_"].push_back(data_field_i18n(f));
    for (const char* name : forum::PLACEHOLDER_NAMES) built["tpl.ph_"].push_back("tpl.ph_" + std::string(name));
    // The dashboard's state badges: every word the two lists can show.
    for (int s = static_cast<int>(TaskStatus::PENDING); s <= static_cast<int>(TaskStatus::CANCELLED); ++s) {
        built["dashboard.badge_"].push_back(dash::badge_key(dash::upload_badge(static_cast<TaskStatus>(s)).word));
    }
    for (int s = static_cast<int>(dash::DlState::Pending); s <= static_cast<int>(dash::DlState::Unknown); ++s) {
        built["dashboard.badge_"].push_back(dash::badge_key(dash::download_badge(static_cast<dash::DlState>(s)).word));
    }
    // The support page's action cards: "sup." + card + "_title" / "_desc" / "_btn".
    for (const char* card : {"bug", "folder", "path", "sysinfo"}) {
        for (const char* part : {"_title", "_desc", "_btn"}) built["sup."].push_back(std::string("sup.") + card + part);
    }
    return built;
}

TEST(LocaleKeys, EveryKeyTheSourcesNameIsInTheEnglishAndTheGermanFile) {
    const std::set<std::string> en = locale_keys("en");
    const std::set<std::string> de = locale_keys("de");
    std::set<std::string> prefixes;
    for (const auto& k : en) prefixes.insert(k.substr(0, k.find('.')));

    const Scan scan = scan_sources(prefixes);
    ASSERT_GT(scan.keys.size(), 500u) << "the source scan found too few keys; is CORVAN_SOURCE_DIR right?";
    for (const Use& use : scan.keys) {
        EXPECT_TRUE(en.count(use.key)) << use.where << ": \"" << use.key << "\" is missing in en.json";
        EXPECT_TRUE(de.count(use.key)) << use.where << ": \"" << use.key << "\" is missing in de.json";
    }

    const auto built = built_keys();
    for (const Use& use : scan.builders) {
        EXPECT_TRUE(built.count(use.key)) << use.where << ": keys built from \"" << use.key
                                          << "\" at run time; list them in built_keys()";
    }
    for (const auto& [prefix, keys] : built) {
        for (const auto& key : keys) {
            EXPECT_TRUE(en.count(key)) << "\"" << key << "\" (built from \"" << prefix << "\") is missing in en.json";
            EXPECT_TRUE(de.count(key)) << "\"" << key << "\" (built from \"" << prefix << "\") is missing in de.json";
        }
    }
}

// The scanner itself: what counts as a key, what is skipped.
TEST(LocaleKeys, TheScannerReadsLiteralsOutsideCommentsOnly) {
    const std::string src =
        "// \"dl.in_comment\"\n"
        "/* \"dl.in_block\" */ auto a = _t(\"dl.real\");\n"
        "auto b = R\"(\"dl.in_raw\")\"; char q = '\"'; int n = 1'000;\n"
        "auto c = tr_message(\"dl.second\", {{\"n\", 1}});\n";
    std::vector<std::string> texts;
    for (const auto& l : string_literals(src)) texts.push_back(l.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"dl.real", "dl.second", "n"}));
    EXPECT_EQ(string_literals(src)[1].line, 4);
}

}  // namespace
}  // namespace corvan
