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
// text comes back unformatted; t() never throws for a missing key or value.

#include <filesystem>
#include <initializer_list>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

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
    using Table = std::unordered_map<std::string, std::string>;

    void _load(const std::string& language);
    Table _load_file(const std::string& lang) const;
    std::string lookup(std::string_view key) const;

    std::filesystem::path _locales_dir;
    mutable std::shared_mutex _mutex;
    std::string _language;
    Table _translations;
    Table _fallback;
};

}  // namespace corvan
