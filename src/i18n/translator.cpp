/*
 * Looks up interface texts by key in JSON locale files, picks the plural variant the language
 * needs and fills in named values. The constructor and set_language() both go through _load(),
 * which reads the files without the lock and then swaps the tables in under it. find() copies an
 * entry out under a shared lock, and t() works on that copy: first the variant, then the
 * placeholders. tr_message() packs a key with its values into one string, so that render() can
 * translate it later in whatever language is then set, or log_text() in English.
 */
#include "i18n/translator.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <system_error>

#include <QLocale>
#include <QString>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/system/app_paths.h"
#include "core/system/logging.h"

namespace corvan {

CORVAN_MODULE_LOGGER("src.i18n.translator")
namespace fs = std::filesystem;

namespace {

constexpr const char* FALLBACK_LANGUAGE = "en";

// Bytes from 0x80 up count as letters, so names in UTF-8 pass without being decoded. A digit may
// not come first, which is what makes "{0}" fail in fill().
bool is_identifier(std::string_view name) {
    if (name.empty()) return false;
    auto alpha = [](unsigned char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80; };
    if (!alpha(static_cast<unsigned char>(name[0]))) return false;
    for (unsigned char c : name) {
        if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
    }
    return true;
}

// The decimal point of the number written into `out` from `from` on becomes `mark`.
void use_mark(std::string& out, std::size_t from, std::string_view mark) {
    if (mark == ".") return;
    // The search starts at `from`, so points in text that was already in `out` stay as they are.
    if (const auto point = out.find('.', from); point != std::string::npos) out.replace(point, 1, mark);
}

// A floating-point number in its shortest round-trip form, a whole one keeping its ".0":
// 2.5, 1.0, 1e+20.
std::string plain_number(double v) {
    std::string s = fmt::format("{}", v);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";  // "n": inf/nan
    return s;
}

// `value` into `out`; a number with a fraction takes `decimal_mark` for its point.
bool format_value(const TrArg::Value& value, std::string_view format_spec, std::string& out,
                  std::string_view decimal_mark = ".") {
    const std::size_t from = out.size();
    // Only a double gets the language's mark. A string such as "1.2.3" is inserted unchanged, even
    // when it looks like a number.
    const bool fraction = std::holds_alternative<double>(value);
    try {
        if (format_spec.empty()) {
            std::visit(
                [&](const auto& v) {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<T, std::string>) {
                        out += v;
                    } else if constexpr (std::is_same_v<T, double>) {
                        out += plain_number(v);
                        use_mark(out, from, decimal_mark);
                    } else {
                        out += std::to_string(v);
                    }
                },
                value);
            return true;
        }
        const std::string pattern = "{:" + std::string(format_spec) + "}";
        // A spec that does not suit the type, such as ".1f" for a string, makes fmt throw. The
        // append happens only after formatting has succeeded, so `out` is then unchanged and the
        // caller gets false.
        std::visit([&](const auto& v) { out += fmt::format(fmt::runtime(pattern), v); }, value);
        if (fraction) use_mark(out, from, decimal_mark);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

namespace {

// Copies `text` to `out` in one pass: doubled braces become single ones and each field is replaced
// by its value. With n = 2.5 and the mark ",", "{{x}} {n:.1f}" becomes "{x} 2,5". On false, `out`
// holds only the part done so far and must not be shown.
bool fill(std::string_view text, const TrArgs& values, std::string& out, std::string_view decimal_mark) {
    out.clear();
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '}') {
            if (i + 1 < text.size() && text[i + 1] == '}') {
                out.push_back('}');
                ++i;
                continue;
            }
            return false;  // a closing brace without partner
        }
        if (c != '{') {
            out.push_back(c);
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '{') {
            out.push_back('{');
            ++i;
            continue;
        }
        // The first closing brace ends the field, so a format spec cannot contain one.
        const std::size_t close = text.find('}', i + 1);
        if (close == std::string_view::npos) return false;
        std::string_view field = text.substr(i + 1, close - i - 1);
        if (field.find('{') != std::string_view::npos) return false;  // nested fields are not supported
        std::string_view format_spec;
        if (const auto colon = field.find(':'); colon != std::string_view::npos) {
            format_spec = field.substr(colon + 1);
            field = field.substr(0, colon);
        }
        // Positional ("{}", "{0}"), conversion ("!r") and attribute fields fail.
        if (!is_identifier(field)) return false;
        const TrArg* arg = nullptr;
        for (const auto& v : values) {
            if (v.name == field) arg = &v;  // the last value of a name wins
        }
        // A name without a value fails the whole text, while values that the text does not mention
        // are ignored.
        if (!arg || !format_value(arg->value, format_spec, out, decimal_mark)) return false;
        // Continues from the closing brace; the loop's own increment then steps past it.
        i = close;
    }
    return true;
}

}  // namespace

bool fill_placeholders(std::string_view text, const TrArgs& values, std::string& out) {
    return fill(text, values, out, ".");
}

namespace {

// The digits of a shown number: the integer part (its last six digits, and whether it had
// more), the number of digits after the decimal mark, and whether any of those is not 0.
// Blanks between digits (a thousands gap) are skipped; '.' and ',' are decimal marks.
struct ShownNumber {
    bool found = false;
    unsigned long long i = 0;  // integer part modulo 1,000,000
    bool big = false;          // the integer part is 1,000,000 or more
    int v = 0;                 // digits after the mark
    bool nonzero_fraction = false;
};

ShownNumber read_shown_number(std::string_view s) {
    ShownNumber n;
    // Checks the bounds itself, so the look-ahead calls with k + 1 and k + gap may point past the
    // end.
    auto digit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
    std::size_t k = 0;
    while (k < s.size() && !digit(k)) ++k;
    // Everything before the first digit is skipped, a minus sign included, so "-1" counts like
    // "1". A text without digits leaves `found` false, and plural_category() then answers `other`.
    if (k == s.size()) return n;
    n.found = true;
    while (k < s.size()) {
        if (digit(k)) {
            n.i = n.i * 10 + static_cast<unsigned long long>(s[k] - '0');
            // Cutting to six digits keeps a long digit string from overflowing, and the plural
            // rules need no more than the last two digits plus `big`. For 1000001, `i` becomes 1
            // and `big` is set: Russian takes `one`, English does not.
            if (n.i >= 1000000) {
                n.i %= 1000000;
                n.big = true;
            }
            ++k;
            continue;
        }
        // A gap inside the number: a blank, U+00A0 or U+202F followed by a digit.
        std::size_t gap = 0;
        // An apostrophe is accepted as a gap as well: "1'234" reads as 1234.
        if (s[k] == ' ' || s[k] == '\'') gap = 1;
        else if (s.substr(k, 2) == "\xC2\xA0") gap = 2;
        else if (s.substr(k, 3) == "\xE2\x80\xAF") gap = 3;
        if (gap && digit(k + gap)) {
            k += gap;
            continue;
        }
        break;
    }
    // A mark counts only with a digit behind it, so "5." is the whole number 5 and not a fraction.
    if (k < s.size() && (s[k] == '.' || s[k] == ',') && digit(k + 1)) {
        for (++k; digit(k); ++k) {
            ++n.v;
            if (s[k] != '0') n.nonzero_fraction = true;
        }
    }
    return n;
}

using Categories = std::vector<PluralCategory>;

}  // namespace

// Decides from the text the reader sees, not from the value, because written digits matter: "1.0"
// is `other` in English but `one` in Spanish, where only a fraction other than zero counts. French
// takes `one` for everything below 2, so also for "1.5". A language without a rule of its own here
// follows the English one.
PluralCategory plural_category(std::string_view language, std::string_view shown) {
    const ShownNumber n = read_shown_number(shown);
    if (!n.found) return PluralCategory::other;
    const bool integer_one = !n.big && n.i == 1;
    if (language == "ru") {
        if (n.v > 0) return PluralCategory::other;
        const auto mod10 = n.i % 10, mod100 = n.i % 100;
        // 21 gives `one` and 22 gives `few`, but 11 and 12 to 14 are exceptions and fall through
        // to `many`, as do 5 and 20.
        if (mod10 == 1 && mod100 != 11) return PluralCategory::one;
        if (mod10 >= 2 && mod10 <= 4 && (mod100 < 12 || mod100 > 14)) return PluralCategory::few;
        return PluralCategory::many;
    }
    if (language == "fr") return !n.big && n.i <= 1 ? PluralCategory::one : PluralCategory::other;
    if (language == "es") return integer_one && !n.nonzero_fraction ? PluralCategory::one : PluralCategory::other;
    return integer_one && n.v == 0 ? PluralCategory::one : PluralCategory::other;
}

// The returned reference points to a static list and stays valid until the program ends.
const std::vector<PluralCategory>& plural_categories(std::string_view language) {
    static const Categories two{PluralCategory::one, PluralCategory::other};
    static const Categories russian{PluralCategory::one, PluralCategory::few, PluralCategory::many,
                                    PluralCategory::other};
    return language == "ru" ? russian : two;
}

std::string_view plural_name(PluralCategory category) {
    switch (category) {
        case PluralCategory::one: return "one";
        case PluralCategory::few: return "few";
        case PluralCategory::many: return "many";
        case PluralCategory::other: break;
    }
    return "other";
}

namespace {

constexpr std::string_view MESSAGE_MARK = "@@";
// Separates the key from the JSON values. It is not a key character, so the first one found ends
// the key; the JSON writer escapes control characters, so none appears raw among the values.
constexpr char MESSAGE_VALUES = '\x1F';

// A key given to tr_message() must consist of these characters only, or is_tr_message() will not
// recognise the result.
bool is_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

}  // namespace

// Key "a.b" with n = 3 gives "@@a.b", the separator and {"n":3}. Without values the separator is
// left out too. If a name occurs twice, the later value overwrites the earlier one, which matches
// fill().
std::string tr_message(std::string_view key, const TrArgs& values) {
    std::string out(MESSAGE_MARK);
    out += key;
    if (values.empty()) return out;
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& v : values) {
        // A nested message is wrapped in an object so that render() can tell it from an ordinary
        // string and translate it as well. Its value must be a string, as tr_nested() makes it;
        // std::get throws for any other type.
        if (v.nested) {
            doc[v.name] = nlohmann::json{{"message", std::get<std::string>(v.value)}};
        } else {
            std::visit([&](const auto& x) { doc[v.name] = x; }, v.value);
        }
    }
    out += MESSAGE_VALUES;
    // Texts from outside (file names, server replies) may hold broken UTF-8; replace it
    // rather than throw.
    out += doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return out;
}

TrArg tr_nested(std::string name, std::string message) {
    TrArg arg(std::move(name), std::move(message));
    arg.nested = true;
    return arg;
}

// Needs at least one key character after the mark, and then either the end or the separator. "@@"
// alone and "@@a b" are therefore ordinary texts.
bool is_tr_message(std::string_view text) {
    if (text.size() <= MESSAGE_MARK.size() || text.substr(0, MESSAGE_MARK.size()) != MESSAGE_MARK) return false;
    std::size_t i = MESSAGE_MARK.size();
    while (i < text.size() && is_key_char(text[i])) ++i;
    if (i == MESSAGE_MARK.size()) return false;
    return i == text.size() || text[i] == MESSAGE_VALUES;
}

std::string plain_message(std::string_view text) {
    std::string out(text);
    // Makes a message printable without translating it: the key and the JSON stay, only the
    // control character between them becomes a blank.
    if (is_tr_message(text)) {
        if (const auto sep = out.find(MESSAGE_VALUES); sep != std::string::npos) out[sep] = ' ';
    }
    return out;
}

std::string log_text(std::string_view text) {
    if (!is_tr_message(text)) return std::string(text);
    // Created on the first call and kept, so the English file is read once and the language chosen
    // for the interface has no influence on log lines.
    static const Translator english(get_app_root() / "src" / "i18n" / "locales", FALLBACK_LANGUAGE);
    return english.render(text);
}

std::string Translator::render(std::string_view text) const {
    if (!is_tr_message(text)) return std::string(text);
    const std::string_view body = text.substr(MESSAGE_MARK.size());
    const auto sep = body.find(MESSAGE_VALUES);
    const std::string_view key = body.substr(0, sep);
    // Without a separator, `key` is the whole body, because substr() with npos runs to the end.
    if (sep == std::string_view::npos) return t(key);
    TrArgs values;
    try {
        const auto doc = nlohmann::json::parse(body.substr(sep + 1));
        if (doc.is_object()) {
            for (const auto& [name, v] : doc.items()) {
                if (v.is_string()) {
                    values.emplace_back(name, v.get<std::string>());
                } else if (v.is_object() && v.contains("message") && v["message"].is_string()) {
                    // The inner message is rendered by this same translator before it is filled
                    // in, so both parts come out in one language. Messages may be nested to
                    // further levels this way.
                    values.emplace_back(name, render(v["message"].get<std::string>()));
                } else if (v.is_number_unsigned()) {
                    // Must be tested before is_number_integer(), which is also true for unsigned
                    // numbers; a value above the range of long long would otherwise be converted
                    // wrongly. Booleans, nulls and arrays match no branch and are dropped.
                    values.emplace_back(name, v.get<unsigned long long>());
                } else if (v.is_number_integer()) {
                    values.emplace_back(name, v.get<long long>());
                } else if (v.is_number()) {
                    values.emplace_back(name, v.get<double>());
                }
            }
        }
    } catch (const std::exception& e) {
        // The message is not lost: the key is still translated, with whatever values were read
        // before the error.
        log()->warn("Message values for {} unreadable: {}", key, e.what());
    }
    return t(key, values);
}

// The language is not checked here, unlike in set_language(). If it has no file, its table stays
// empty and texts come from the English fallback.
Translator::Translator(fs::path locales_dir, std::string language)
    : _locales_dir(std::move(locales_dir)), _language(std::move(language)) {
    _load(_language);
}

std::string Translator::language() const {
    std::shared_lock lock(_mutex);
    return _language;
}

void Translator::set_language(const std::string& language) {
    // An unsupported language changes nothing: the current language and its tables stay.
    if (!supported_language_name(language)) return;
    {
        // This block ends before _load() is called because _load() locks the same mutex, which a
        // thread must not lock twice.
        std::unique_lock lock(_mutex);
        _language = language;
    }
    _load(language);
}

void Translator::_load(const std::string& language) {
    // Reading and parsing happen before the lock is taken, so lookups on other threads wait only
    // while the tables are moved.
    Table current = _load_file(language);
    std::string mark = QLocale(QString::fromStdString(language)).decimalPoint().toStdString();
    if (mark.empty()) mark = ".";
    std::optional<Table> fallback;
    // English needs no second table, since its texts are then the main ones; an earlier fallback
    // table is left as it was.
    if (language != FALLBACK_LANGUAGE) fallback = _load_file(FALLBACK_LANGUAGE);
    {
        std::unique_lock lock(_mutex);
        _translations = std::move(current);
        _decimal_mark = std::move(mark);
        if (fallback) _fallback = std::move(*fallback);
    }
    const auto name = supported_language_name(language);
    log()->info("Language loaded: {}", name ? std::string(*name) : language);
}

namespace {

std::vector<std::string> placeholder_names(const std::string& text) {
    // The character before the brace must not be another brace, so the escaped "{{count}}" is not
    // taken for a placeholder. "{done} of {total}" gives done and total; a repeated name is listed
    // once.
    static const std::regex placeholder(R"((?:^|[^{])\{([A-Za-z_][A-Za-z0-9_]*)(?::[^}]*)?\})");
    std::vector<std::string> names;
    for (std::sregex_iterator it(text.begin(), text.end(), placeholder), end; it != end; ++it) {
        if (std::find(names.begin(), names.end(), (*it)[1].str()) == names.end()) names.push_back((*it)[1].str());
    }
    return names;
}

}  // namespace

// A value of a locale file: a text, or an object of plural variants (see translator.h).
Translator::Entry Translator::read_entry(const std::string& key, const nlohmann::json& value) {
    Entry entry;
    if (value.is_string()) {
        entry.other = value.get<std::string>();
        return entry;
    }
    // An exception thrown in this method reaches _load_file(), which then discards the whole file,
    // so one malformed entry costs every text of that language.
    if (!value.is_object()) throw std::runtime_error("value of '" + key + "' is not a text");
    entry.counted = true;
    for (const auto& [name, v] : value.items()) {
        if (!v.is_string()) throw std::runtime_error("variant '" + name + "' of '" + key + "' is not a text");
        std::string text = v.get<std::string>();
        if (name == "one") entry.one = std::move(text);
        else if (name == "few") entry.few = std::move(text);
        else if (name == "many") entry.many = std::move(text);
        else if (name == "other") entry.other = std::move(text);
        else if (name == "by") entry.by = std::move(text);
        else throw std::runtime_error("value of '" + key + "' has an unknown variant '" + name + "'");
    }
    // `by` names the value that decides the plural. If the file does not give it, "count" is
    // preferred, then the only placeholder there is. With several others, as in "{done} of
    // {total}", it stays empty and variant() settles on `other`.
    if (entry.by.empty()) {
        const auto names = placeholder_names(entry.other);
        if (std::find(names.begin(), names.end(), "count") != names.end()) entry.by = "count";
        else if (names.size() == 1) entry.by = names.front();
    }
    return entry;
}

// Does not throw for a missing, unreadable or malformed file: it logs the reason and returns an
// empty table, so that lookups go on to the fallback language or the key.
Translator::Table Translator::_load_file(const std::string& lang) const {
    const fs::path path = _locales_dir / (lang + ".json");
    std::error_code ec;
    // With the error code, a failing file system query counts as a missing file instead of
    // throwing.
    if (!fs::is_regular_file(path, ec)) {
        log()->warn("Locale file not found: {}", path.string());
        return {};
    }
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error(std::string("cannot open file: ") + std::strerror(errno));
        std::ostringstream buf;
        buf << in.rdbuf();
        const std::string content = buf.str();
        // The JSON parser would silently skip a byte order mark, so it has to be checked before
        // parsing for such a file to be refused.
        if (content.rfind("\xEF\xBB\xBF", 0) == 0) {
            throw std::runtime_error("Unexpected UTF-8 BOM (decode using utf-8-sig)");
        }
        // The parser checks that every string is well-formed UTF-8.
        const auto doc = nlohmann::json::parse(content);
        if (!doc.is_object()) throw std::runtime_error("top level is not a JSON object");
        Table table;
        table.reserve(doc.size());
        for (const auto& [key, value] : doc.items()) table.emplace(key, read_entry(key, value));
        return table;
    } catch (const std::exception& e) {
        log()->error("Failed to load locale {}: {}", lang, e.what());
        return {};
    }
}

// Returns copies, so the caller can go on without the lock while set_language() replaces the
// tables. An entry whose `other` text is empty counts as missing, in the fallback table too.
std::optional<Translator::Found> Translator::find(std::string_view key) const {
    const std::string k(key);
    std::shared_lock lock(_mutex);
    if (auto it = _translations.find(k); it != _translations.end() && !it->second.other.empty()) {
        return Found{it->second, _language, _decimal_mark};
    }
    if (auto it = _fallback.find(k); it != _fallback.end() && !it->second.other.empty()) {
        // The result names English and the point, so a fallback text gets English plural rules and
        // number marks even when the interface is set to Russian.
        return Found{it->second, std::string(FALLBACK_LANGUAGE), "."};
    }
    return std::nullopt;
}

// A counted text gives its `other` variant here, and placeholders stay in it unfilled. An unknown
// key comes back unchanged, which callers can use to detect it.
std::string Translator::t(std::string_view key) const {
    auto found = find(key);
    return found ? std::move(found->entry.other) : std::string(key);
}

std::string Translator::t(std::string_view key, std::initializer_list<TrArg> values) const {
    return t(key, TrArgs(values));
}

// The variant of a counted text for the counting value as the text shows it.
std::string Translator::variant(const Entry& entry, const std::string& language, std::string_view decimal_mark,
                               const TrArgs& values) {
    const TrArg* arg = nullptr;
    for (const auto& v : values) {
        if (v.name == entry.by) arg = &v;  // the last value of a name wins, as when filling in
    }
    // Without the counting value there is nothing to choose by, so the general form is used.
    if (!arg) return entry.other;
    std::string_view number_format;
    // Takes the format of the counting placeholder from `other`, so that the plural fits the
    // digits shown. With "{size:.1f}", 1.04 is shown as "1.0" and English picks `other`, although
    // the rounded value is one.
    const std::string open = "{" + entry.by + ":";
    if (const auto at = entry.other.find(open); at != std::string::npos) {
        const auto close = entry.other.find('}', at);
        if (close != std::string::npos) number_format = std::string_view(entry.other).substr(at + open.size(), close - at - open.size());
    }
    std::string shown;
    if (!format_value(arg->value, number_format, shown, decimal_mark)) return entry.other;
    const std::string* chosen = &entry.other;
    switch (plural_category(language, shown)) {
        case PluralCategory::one: chosen = &entry.one; break;
        case PluralCategory::few: chosen = &entry.few; break;
        case PluralCategory::many: chosen = &entry.many; break;
        case PluralCategory::other: break;
    }
    // A variant the file does not give is empty, and `other` stands in for it.
    return chosen->empty() ? entry.other : *chosen;
}

std::string Translator::t(std::string_view key, const TrArgs& values) const {
    const auto found = find(key);
    // A key that neither language holds is its own text, filled in like any other.
    std::string text = !found ? std::string(key)
                       : found->entry.counted ? variant(found->entry, found->language, found->decimal_mark, values)
                                              : found->entry.other;
    // Without values the text is not passed through fill(), so doubled braces stay doubled.
    if (values.empty()) return text;
    std::string filled;
    // If filling fails, the text is returned with its placeholders visible instead of the
    // half-filled result.
    if (!fill(text, values, filled, found ? std::string_view(found->decimal_mark) : ".")) return text;
    return filled;
}

}  // namespace corvan
