// Translator: lookup order, placeholders and damaged locale files, on small locale
// folders written for each test, plus a consistency check of the shipped tables.

#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "constants/constants.h"
#include "i18n/translator.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using corvan::Translator;
using corvan::testing::LogCapture;
using corvan::testing::ScratchDir;

namespace {

const std::string LOGGER = "src.i18n.translator";

class TranslatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("en.json", R"json({
  "common.only_en": "Only English",
  "common.both": "Both (en)",
  "common.empty_de": "Filled in English",
  "nav.dashboard": "Dashboard",
  "dl.added": "{count} NZB(s) added",
  "fmt.braces": "{{literal}} and {name}",
  "fmt.missing": "Hello {name}, you have {count}",
  "fmt.positional": "Value {0}",
  "fmt.empty_field": "Value {}",
  "fmt.lone_open": "Broken { here {name}",
  "fmt.lone_close": "Broken } here {name}",
  "fmt.precision": "{size:.1f} GB free",
  "fmt.umlaut": "Grüße an {name}"
})json");
        dir.write("de.json", R"json({"common.both": "Beide (de)", "common.empty_de": "", "nav.dashboard": "Übersicht"})json");
    }
    ScratchDir dir{"corvan-tr"};
};

}  // namespace

TEST_F(TranslatorTest, LooksUpCurrentLanguageThenEnglishThenKey) {
    LogCapture log;
    Translator tr(dir.path(), "de");
    EXPECT_EQ(tr.language(), "de");
    EXPECT_EQ(log.from(LOGGER, "Language loaded: Deutsch").size(), 1u);

    struct Case { const char* key; const char* text; };
    const Case cases[] = {
        {"common.both", "Beide (de)"},           // present in both: German
        {"common.only_en", "Only English"},      // missing in German: English
        {"common.empty_de", "Filled in English"},  // empty German text: English
        {"nav.dashboard", "Übersicht"},
        {"no.such.key", "no.such.key"},          // neither: the key
    };
    for (const auto& c : cases) EXPECT_EQ(tr.t(c.key), c.text) << c.key;

    // English keeps an empty fallback table: a key missing from en.json is the key.
    Translator en(dir.path(), "en");
    EXPECT_EQ(en.t("common.both"), "Both (en)");
    EXPECT_EQ(en.t("only.in.german"), "only.in.german");

    // Switching back to English keeps the English fallback loaded for German.
    tr.set_language("en");
    EXPECT_EQ(tr.language(), "en");
    EXPECT_EQ(tr.t("common.both"), "Both (en)");
}

TEST_F(TranslatorTest, FillsNamedPlaceholdersOrReturnsTextUnformatted) {
    Translator tr(dir.path(), "en");
    struct Case {
        const char* key;
        corvan::TrArgs values;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"dl.added", {{"count", 3}}, "3 NZB(s) added"},
        {"dl.added", {}, "{count} NZB(s) added"},  // no values: untouched
        {"dl.added", {{"count", 3}, {"unused", "x"}}, "3 NZB(s) added"},
        {"dl.added", {{"count", 2.5}}, "2.5 NZB(s) added"},
        {"dl.added", {{"count", 2.0}}, "2.0 NZB(s) added"},
        {"dl.added", {{"count", std::size_t{7}}}, "7 NZB(s) added"},
        {"fmt.braces", {{"name", "x"}}, "{literal} and x"},
        {"fmt.braces", {}, "{{literal}} and {name}"},  // doubled braces stay without values
        {"fmt.umlaut", {{"name", "Jürgen 🦊"}}, "Grüße an Jürgen 🦊"},
        {"fmt.precision", {{"size", 12.345}}, "12.3 GB free"},
        // Faults in filling in: the text comes back unformatted.
        {"fmt.missing", {{"name", "Ann"}}, "Hello {name}, you have {count}"},
        {"fmt.positional", {{"x", 1}}, "Value {0}"},
        {"fmt.empty_field", {{"x", 1}}, "Value {}"},
        {"fmt.lone_open", {{"name", "x"}}, "Broken { here {name}"},
        {"fmt.lone_close", {{"name", "x"}}, "Broken } here {name}"},
        {"fmt.precision", {{"size", "text"}}, "{size:.1f} GB free"},
        // A missing key with values is the key itself.
        {"no.{such}.key", {{"such", "x"}}, "no.x.key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(tr.t(c.key, c.values), c.expected);
    }
    EXPECT_EQ(tr.t("dl.added", {{"count", 42}}), "42 NZB(s) added");
}

// Messages made where no translator is at hand travel as one text and are shown in the
// language current when they are rendered; any other text is shown as it stands.
TEST_F(TranslatorTest, MessagesCarryTheirValuesAndRenderInTheCurrentLanguage) {
    Translator tr(dir.path(), "de");
    struct Case {
        const char* label;
        std::string text;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"key only", corvan::tr_message("nav.dashboard"), "Übersicht"},
        {"values of every kind", corvan::tr_message("fmt.missing", {{"name", "Ann"}, {"count", 3}}), "Hello Ann, you have 3"},
        {"format suffix", corvan::tr_message("fmt.precision", {{"size", 12.345}}), "12.3 GB free"},
        {"whole double", corvan::tr_message("fmt.precision", {{"size", 5.0}}), "5.0 GB free"},
        {"unsigned", corvan::tr_message("dl.added", {{"count", std::size_t{7}}}), "7 NZB(s) added"},
        {"negative", corvan::tr_message("dl.added", {{"count", -2}}), "-2 NZB(s) added"},
        {"outside text with separators and quotes",
         corvan::tr_message("fmt.umlaut", {{"name", std::string("a\x1F\"{b}\n")}}), "Grüße an a\x1F\"{b}\n"},
        {"a message as a value", corvan::tr_message("fmt.umlaut", {corvan::tr_nested("name", corvan::tr_message("nav.dashboard"))}),
         "Grüße an Übersicht"},
        // Outside text that looks like a message stays text: it cannot put words in the program's mouth.
        {"outside text shaped like a message", corvan::tr_message("fmt.umlaut", {{"name", corvan::tr_message("nav.dashboard")}}),
         "Grüße an @@nav.dashboard"},
        {"plain text", "✅ plain @@ text", "✅ plain @@ text"},
        {"marker without a key", "@@", "@@"},
        {"marker before a non-key", "@@ not a key", "@@ not a key"},
        {"unreadable values", std::string("@@dl.added\x1F{broken"), "{count} NZB(s) added"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(tr.render(c.text), c.shown);
    }
    EXPECT_TRUE(corvan::is_tr_message(corvan::tr_message("a.b", {{"n", 1}})));
    EXPECT_FALSE(corvan::is_tr_message("@@a.b c"));
    EXPECT_EQ(corvan::plain_message(corvan::tr_message("dl.added", {{"count", 1}})), "@@dl.added {\"count\":1}");
    // Broken UTF-8 from outside never throws.
    EXPECT_NO_THROW(tr.render(corvan::tr_message("fmt.umlaut", {{"name", std::string("\xff\xfe")}})));

    tr.set_language("en");
    EXPECT_EQ(tr.render(corvan::tr_message("common.both")), "Both (en)");
}

TEST_F(TranslatorTest, MissingOrDamagedFilesFallBackAndAreLogged) {
    struct Case {
        const char* what;
        std::string de_content;  // empty: no de.json at all
        const char* log_needle;
        spdlog::level::level_enum level;
    };
    const std::vector<Case> cases = {
        {"missing", "", "Locale file not found: ", spdlog::level::warn},
        {"not JSON", "{ not json", "Failed to load locale de: ", spdlog::level::err},
        {"byte-order mark", "\xEF\xBB\xBF{\"common.both\": \"x\"}", "Failed to load locale de: ", spdlog::level::err},
        {"invalid UTF-8", "{\"common.both\": \"\xC3\x28\"}", "Failed to load locale de: ", spdlog::level::err},
        {"top level a list", "[\"common.both\"]", "Failed to load locale de: ", spdlog::level::err},
        {"nested instead of flat", R"({"common": {"both": "Beide"}})", "Failed to load locale de: ",
         spdlog::level::err},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dir / "de.json");
        if (!c.de_content.empty()) dir.write("de.json", c.de_content);
        LogCapture log;
        Translator tr(dir.path(), "de");
        EXPECT_EQ(tr.t("common.both"), "Both (en)");
        EXPECT_EQ(tr.t("common.both.de"), "common.both.de");
        const auto lines = log.from(LOGGER, c.log_needle);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, c.level);
    }

    // A folder without any locale file: every text is its key.
    ScratchDir empty;
    LogCapture log;
    Translator none(empty.path() / "missing", "de");
    EXPECT_EQ(none.t("common.both"), "common.both");
    EXPECT_EQ(log.from(LOGGER, "Locale file not found").size(), 2u);
}

TEST_F(TranslatorTest, SetLanguageAcceptsOnlySupportedCodes) {
    Translator tr(dir.path(), "de");
    {
        LogCapture log;
        tr.set_language("xx");
        EXPECT_TRUE(log.records().empty());
        EXPECT_EQ(tr.language(), "de");
        EXPECT_EQ(tr.t("common.both"), "Beide (de)");
    }
    // A supported code without a file: the code is current, English fills in.
    LogCapture log;
    tr.set_language("fr");
    EXPECT_EQ(tr.language(), "fr");
    EXPECT_EQ(tr.t("common.both"), "Both (en)");
    EXPECT_EQ(log.from(LOGGER, "Locale file not found").size(), 1u);
    EXPECT_EQ(log.from(LOGGER, "Language loaded: Français").size(), 1u);

    // The constructor takes any code and names it itself.
    LogCapture log2;
    Translator odd(dir.path(), "xx");
    EXPECT_EQ(odd.language(), "xx");
    EXPECT_EQ(odd.t("common.only_en"), "Only English");
    EXPECT_EQ(log2.from(LOGGER, "Language loaded: xx").size(), 1u);
}

// The plural rule of each language over the numbers that tell the rules apart, as a text
// shows them ("1.5" and "1,5" are the same fraction; "1.0" has a digit after the mark).
TEST(PluralRules, EachLanguageChoosesTheCategoryOfItsOwnRule) {
    using corvan::PluralCategory;
    constexpr auto O = PluralCategory::one, F = PluralCategory::few, M = PluralCategory::many,
                   X = PluralCategory::other;
    const char* const numbers[] = {"0", "1", "2", "5", "11", "21", "22", "25", "101", "1.5", "1,5", "1.0", "0.5", "112"};
    struct Row {
        const char* language;
        std::vector<PluralCategory> expected;  // one per number above
    };
    const Row rows[] = {
        {"en", {X, O, X, X, X, X, X, X, X, X, X, X, X, X}},
        {"de", {X, O, X, X, X, X, X, X, X, X, X, X, X, X}},
        {"nl", {X, O, X, X, X, X, X, X, X, X, X, X, X, X}},
        {"it", {X, O, X, X, X, X, X, X, X, X, X, X, X, X}},
        {"es", {X, O, X, X, X, X, X, X, X, X, X, O, X, X}},
        {"fr", {O, O, X, X, X, X, X, X, X, O, O, O, O, X}},
        {"ru", {M, O, F, M, M, O, F, M, O, X, X, X, X, M}},
    };
    for (const auto& row : rows) {
        ASSERT_EQ(row.expected.size(), std::size(numbers)) << row.language;
        for (std::size_t i = 0; i < row.expected.size(); ++i) {
            EXPECT_EQ(corvan::plural_name(corvan::plural_category(row.language, numbers[i])),
                      corvan::plural_name(row.expected[i]))
                << row.language << " " << numbers[i];
        }
    }
    // The number as a text shows it: a sign, a thousands gap and words around it.
    EXPECT_EQ(corvan::plural_category("ru", "-21"), O);
    EXPECT_EQ(corvan::plural_category("ru", "1\u202F021 файл"), O);
    EXPECT_EQ(corvan::plural_category("ru", "2 000 000"), M);
    EXPECT_EQ(corvan::plural_category("en", "no number"), X);
    EXPECT_EQ(corvan::plural_categories("ru").size(), 4u);
    EXPECT_EQ(corvan::plural_categories("fr"), (std::vector<PluralCategory>{O, X}));
}

// A counted text in a small locale folder: the variant of the current language's rule,
// English's variants where the language lacks the key, "other" where a variant is not
// written or no value is given, and the counting value named by "by".
TEST_F(TranslatorTest, CountedTextsTakeTheVariantOfTheLanguagesRule) {
    dir.write("en.json", R"json({
  "bk.days_left": {"one": "{days} day left", "other": "{days} days left"},
  "dl.removed": {"one": "One entry removed", "other": "{count} entries removed"},
  "bk.of": {"by": "total", "one": "{posted} of {total} article", "other": "{posted} of {total} articles"},
  "en.only": {"one": "{count} file", "other": "{count} files"}
})json");
    dir.write("ru.json", R"json({
  "bk.days_left": {"one": "остался {days} день", "few": "осталось {days} дня", "many": "осталось {days} дней", "other": "осталось {days} дня"},
  "dl.removed": {"one": "удалена {count} запись", "other": "удалено записей: {count}"},
  "bk.of": {"by": "total", "one": "{posted} из {total} статьи", "few": "{posted} из {total} статей", "many": "{posted} из {total} статей", "other": "{posted} из {total} статьи"}
})json");
    struct Case {
        const char* language;
        const char* key;
        corvan::TrArgs values;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"en", "bk.days_left", {{"days", 1}}, "1 day left"},
        {"en", "bk.days_left", {{"days", 0}}, "0 days left"},
        {"en", "bk.days_left", {{"days", 1.5}}, "1.5 days left"},
        {"en", "dl.removed", {{"count", 1}}, "One entry removed"},
        {"en", "dl.removed", {{"count", 3}}, "3 entries removed"},
        {"en", "dl.removed", {}, "{count} entries removed"},
        {"en", "bk.of", {{"posted", 1}, {"total", 2}}, "1 of 2 articles"},
        {"ru", "bk.days_left", {{"days", 21}}, "остался 21 день"},
        {"ru", "bk.days_left", {{"days", 22}}, "осталось 22 дня"},
        {"ru", "bk.days_left", {{"days", 11}}, "осталось 11 дней"},
        {"ru", "bk.days_left", {{"days", std::size_t{105}}}, "осталось 105 дней"},
        {"ru", "bk.days_left", {{"days", 1.5}}, "осталось 1,5 дня"},  // the language's decimal mark
        {"ru", "bk.days_left", {{"days", "1,5"}}, "осталось 1,5 дня"},  // a number already shown as text
        {"ru", "dl.removed", {{"count", 4}}, "удалено записей: 4"},     // no "few" written: "other"
        {"ru", "bk.of", {{"posted", 2}, {"total", 21}}, "2 из 21 статьи"},
        {"ru", "bk.of", {{"posted", 21}, {"total", 25}}, "21 из 25 статей"},
        {"ru", "en.only", {{"count", 22}}, "22 files"},                // English's text by English's rule
        {"ru", "en.only", {{"count", 1}}, "1 file"},
    };
    for (const auto& c : cases) {
        Translator tr(dir.path(), c.language);
        EXPECT_EQ(tr.t(c.key, c.values), c.expected) << c.language << " " << c.key;
    }
    Translator ru(dir.path(), "ru");
    EXPECT_EQ(ru.t("bk.days_left"), "осталось {days} дня");
    // A fraction in a text of the language takes its decimal mark, also with a format suffix;
    // a text that fell back to English keeps the point.
    dir.write("de.json", R"json({"fmt.size": "{size:.1f} GB frei", "bk.days_left": {"one": "noch {days} Tag", "other": "noch {days} Tage"}})json");
    Translator de(dir.path(), "de");
    EXPECT_EQ(de.t("fmt.size", {{"size", 12.345}}), "12,3 GB frei");
    EXPECT_EQ(de.t("bk.days_left", {{"days", 0.5}}), "noch 0,5 Tage");
    EXPECT_EQ(de.t("en.only", {{"count", 2.5}}), "2.5 files");
    EXPECT_EQ(ru.render(corvan::tr_message("bk.days_left", {{"days", 3}})), "осталось 3 дня");
    EXPECT_EQ(ru.render(corvan::tr_message("bk.days_left", {{"days", 5}})), "осталось 5 дней");

    // A variant the rules do not know, or one that is not a text, fails the file.
    for (const char* broken : {R"({"bk.days_left": {"one": "a", "dual": "b", "other": "c"}})",
                               R"({"bk.days_left": {"one": 1, "other": "c"}})"}) {
        dir.write("ru.json", broken);
        LogCapture log;
        Translator tr(dir.path(), "ru");
        EXPECT_EQ(log.from(LOGGER, "Failed to load locale ru: ").size(), 1u) << broken;
        EXPECT_EQ(tr.t("bk.days_left", {{"days", 1}}), "1 day left");
    }
}

TEST(ShippedLocales, EveryLanguageHasTheEnglishKeysAndPlaceholders) {
    const fs::path locales = fs::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales";
    auto load = [&](const std::string& code) {
        std::ifstream in(locales / (code + ".json"), std::ios::binary);
        EXPECT_TRUE(in.good()) << code;
        return nlohmann::json::parse(in);
    };
    const std::regex placeholder(R"(\{[A-Za-z_][A-Za-z0-9_]*(:[^}]*)?\})");
    auto placeholders = [&](const std::string& text) {
        std::multiset<std::string> out;
        for (std::sregex_iterator it(text.begin(), text.end(), placeholder), end; it != end; ++it) out.insert(it->str());
        return out;
    };
    const auto en = load("en");
    ASSERT_TRUE(en.is_object());
    for (const auto& [code, name] : corvan::SUPPORTED_LANGUAGES) {
        SCOPED_TRACE(code);
        const auto table = load(code);
        ASSERT_TRUE(table.is_object());
        for (const auto& [key, text] : en.items()) {
            ASSERT_TRUE(table.contains(key)) << key;
            // A counted text is counted in every language, with the variants of its rule.
            ASSERT_EQ(table[key].is_object(), text.is_object()) << key;
            const std::string english = text.is_object() ? text["other"].get<std::string>() : text.get<std::string>();
            if (!text.is_object()) {
                ASSERT_TRUE(table[key].is_string()) << key;
                EXPECT_EQ(placeholders(table[key].get<std::string>()), placeholders(english)) << key;
                continue;
            }
            for (const auto category : corvan::plural_categories(code)) {
                const std::string name(corvan::plural_name(category));
                ASSERT_TRUE(table[key].contains(name) && table[key][name].is_string()) << key << " " << name;
                EXPECT_EQ(placeholders(table[key][name].get<std::string>()), placeholders(english)) << key << " " << name;
            }
        }
        // And the translator reads the shipped file without a fault.
        LogCapture log;
        Translator tr(locales, code);
        EXPECT_TRUE(log.from(LOGGER, "Failed").empty());
        EXPECT_TRUE(log.from(LOGGER, "not found").empty());
        EXPECT_NE(tr.t("nav.dashboard"), "nav.dashboard");
    }
}
