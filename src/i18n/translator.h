#pragma once

// Interface texts in the user's language. Texts are addressed by flat dotted keys
// ("sup.bug_body") in one JSON file per language code (<locales>/<code>.json). A key
// is looked up in the current language, then in English, and is itself the text
// when neither holds it.
//
// Named placeholders: t("dl.added", {{"count", 3}}) fills "{count}" in the text. A
// doubled brace stands for one brace when values are filled in. A placeholder may
// carry a format suffix after a colon ("{size:.1f}"). When filling in fails
// (a name that was not passed, a positional or empty field, an unpaired brace) the
// text comes back unformatted; t() never throws for a missing key or value. A number
// with a fraction is written with the decimal mark of the text's language ("1,5" in a
// German text, "1.5" in an English one); whole numbers are written as they are.
//
// Counted texts: a value may be an object of plural variants instead of a text,
//   "bk.days_left": {"one": "⏳ {days} day left", "other": "⏳ {days} days left"}
// and the variant is chosen by the language's plural rule (CLDR categories) for the
// number the text is counted by, as it is shown (so "1.0" and "1,5" count as fractions):
//   en de nl es it   one (exactly 1; es also 1.0), other
//   fr               one (0 and 1, and 0 <= n < 2 for fractions), other
//   ru               one (1, 21, 101 …), few (2–4, 22–24 …), many (0, 5–20, 25 …),
//                    other (fractions)
// Every language writes the variants its rule needs ("other" always); the counting
// placeholder is named by "by" ({"by": "days", …}; each language names the one its words
// agree with), else it is {count}, else the text's only placeholder. Every variant holds the same placeholders. A counted text looked up
// without values is its "other" variant. tools/i18n/locale_tool.py check holds every
// language to this.

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "constants/constants.h"

namespace corvan {

// One named placeholder value: a text or a number.
struct TrArg {
    using Value = std::variant<std::string, long long, unsigned long long, double>;

    std::string name;
    Value value;
    // The value is a message made by tr_message (see tr_nested); only tr_message reads it.
    bool nested = false;

    TrArg(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
    TrArg(std::string n, std::string_view v) : name(std::move(n)), value(std::string(v)) {}
    TrArg(std::string n, const char* v) : name(std::move(n)), value(std::string(v ? v : "")) {}
    TrArg(std::string n, double v) : name(std::move(n)), value(v) {}
    TrArg(std::string n, float v) : name(std::move(n)), value(static_cast<double>(v)) {}
    template <typename I>
        requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>)
    TrArg(std::string n, I v) : name(std::move(n)), value(static_cast<long long>(v)) {}
    template <typename I>
        requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>)
    TrArg(std::string n, I v) : name(std::move(n)), value(static_cast<unsigned long long>(v)) {}
};

using TrArgs = std::vector<TrArg>;

// The plural categories, in the order the locale files write them.
enum class PluralCategory { one, few, many, other };

// The category of `shown` (a number as the text shows it: "21", "1.5", "1,0") under the
// plural rule of `language`; a text that holds no number is "other".
PluralCategory plural_category(std::string_view language, std::string_view shown);

// The categories a counted text of `language` writes (see above).
const std::vector<PluralCategory>& plural_categories(std::string_view language);

// The name a locale file gives a category ("one", "few", "many", "other").
std::string_view plural_name(PluralCategory category);

// Fills `{name}` placeholders of `text` from `values`; false when filling in fails
// (the output is then unspecified). Exposed for the few texts that are built outside
// the translator but follow the same placeholder rule.
bool fill_placeholders(std::string_view text, const TrArgs& values, std::string& out);

// A text for the user made where no translator is at hand (the engines, worker threads):
// "@@<key>", and when values are given a unit separator (U+001F) and the values as one
// JSON object. The side that shows the text turns it into the user's language with
// Translator::render. Keys are made of letters, digits, '_' and '.'.
std::string tr_message(std::string_view key, const TrArgs& values = {});

// A value of a message that is itself a message (a reason made elsewhere): rendered in
// the same language. Ordinary text values are never read as messages, whatever they hold.
TrArg tr_nested(std::string name, std::string message);

// True when `text` is a message made by tr_message.
bool is_tr_message(std::string_view text);

// `text` as its key and values on one line ("@@key {values}") for a message made by
// tr_message, any other text unchanged: for a view that has no translator at hand.
std::string plain_message(std::string_view text);

// `text` for the program log: a message made by tr_message rendered in English, the
// language of every other log line (from the English locale file of the program folder,
// read once), any other text unchanged. Any thread.
std::string log_text(std::string_view text);

class Translator {
public:
    explicit Translator(std::filesystem::path locales_dir, std::string language = DEFAULT_LANGUAGE);

    // The text for `key` (current language, then English, then the key), with the
    // placeholders filled when values are given.
    std::string t(std::string_view key) const;
    std::string t(std::string_view key, std::initializer_list<TrArg> values) const;
    std::string t(std::string_view key, const TrArgs& values) const;

    // `text` for the user: a message made by tr_message in the current language, any
    // other text unchanged.
    std::string render(std::string_view text) const;

    // Switches to a supported language code and loads it; other codes change nothing.
    void set_language(const std::string& language);

    // The current language code.
    std::string language() const;

    const std::filesystem::path& locales_dir() const { return _locales_dir; }

private:
    // A value of a locale file: a text, or the variants of a counted text.
    struct Entry {
        std::string other;              // the text, or the "other" variant
        std::string one, few, many;     // counted texts only; empty when not written
        std::string by;                 // the counting placeholder (counted texts)
        bool counted = false;
    };
    using Table = std::unordered_map<std::string, Entry>;

    void _load(const std::string& language);
    Table _load_file(const std::string& lang) const;
    // The entry for `key` (current language, then English), with the language it came from;
    // nullopt when neither holds it.
    struct Found {
        Entry entry;
        std::string language;      // whose rule counts it
        std::string decimal_mark;  // of that language
    };
    std::optional<Found> find(std::string_view key) const;
    static Entry read_entry(const std::string& key, const nlohmann::json& value);
    static std::string variant(const Entry& entry, const std::string& language, std::string_view decimal_mark,
                               const TrArgs& values);

    std::filesystem::path _locales_dir;
    mutable std::shared_mutex _mutex;
    std::string _language;
    std::string _decimal_mark = ".";  // of the current language
    Table _translations;
    Table _fallback;
};

}  // namespace corvan
