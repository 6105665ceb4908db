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

class Translator {
public:
    explicit Translator(std::filesystem::path locales_dir, std::string language = DEFAULT_LANGUAGE);

    // The text for `key` (current language, then English, then the key), with the
    // placeholders filled when values are given.
    std::string t(std::string_view key) const;
    std::string t(std::string_view key, std::initializer_list<TrArg> values) const;
    std::string t(std::string_view key, const TrArgs& values) const;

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
