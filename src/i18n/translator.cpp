#include "i18n/translator.h"

#include <cstring>
#include <fstream>
#include <optional>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/system/app_paths.h"
#include "core/system/logging.h"

namespace corvan {

CORVAN_MODULE_LOGGER("src.i18n.translator")
namespace fs = std::filesystem;

namespace {

constexpr const char* FALLBACK_LANGUAGE = "en";

bool is_identifier(std::string_view name) {
    if (name.empty()) return false;
    auto alpha = [](unsigned char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80; };
    if (!alpha(static_cast<unsigned char>(name[0]))) return false;
    for (unsigned char c : name) {
        if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
    }
    return true;
}

// A number in the form Python's str() gives it: 3, 2.5, 1.0, 1e+20.
std::string plain_number(double v) {
    std::string s = fmt::format("{}", v);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";  // "n": inf/nan
    return s;
}

bool format_value(const TrArg::Value& value, std::string_view format_spec, std::string& out) {
    try {
        if (format_spec.empty()) {
            std::visit(
                [&](const auto& v) {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<T, std::string>) {
                        out += v;
                    } else if constexpr (std::is_same_v<T, double>) {
                        out += plain_number(v);
                    } else {
                        out += std::to_string(v);
                    }
                },
                value);
            return true;
        }
        const std::string pattern = "{:" + std::string(format_spec) + "}";
        std::visit([&](const auto& v) { out += fmt::format(fmt::runtime(pattern), v); }, value);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

bool fill_placeholders(std::string_view text, const TrArgs& values, std::string& out) {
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
        if (!arg || !format_value(arg->value, format_spec, out)) return false;
        i = close;
    }
    return true;
}

namespace {

constexpr std::string_view MESSAGE_MARK = "@@";
constexpr char MESSAGE_VALUES = '\x1F';

bool is_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

}  // namespace

std::string tr_message(std::string_view key, const TrArgs& values) {
    std::string out(MESSAGE_MARK);
    out += key;
    if (values.empty()) return out;
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& v : values) {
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

bool is_tr_message(std::string_view text) {
    if (text.size() <= MESSAGE_MARK.size() || text.substr(0, MESSAGE_MARK.size()) != MESSAGE_MARK) return false;
    std::size_t i = MESSAGE_MARK.size();
    while (i < text.size() && is_key_char(text[i])) ++i;
    if (i == MESSAGE_MARK.size()) return false;
    return i == text.size() || text[i] == MESSAGE_VALUES;
}

std::string plain_message(std::string_view text) {
    std::string out(text);
    if (is_tr_message(text)) {
        if (const auto sep = out.find(MESSAGE_VALUES); sep != std::string::npos) out[sep] = ' ';
    }
    return out;
}

std::string log_text(std::string_view text) {
    if (!is_tr_message(text)) return std::string(text);
    static const Translator english(get_app_root() / "src" / "i18n" / "locales", FALLBACK_LANGUAGE);
    return english.render(text);
}

std::string Translator::render(std::string_view text) const {
    if (!is_tr_message(text)) return std::string(text);
    const std::string_view body = text.substr(MESSAGE_MARK.size());
    const auto sep = body.find(MESSAGE_VALUES);
    const std::string_view key = body.substr(0, sep);
    if (sep == std::string_view::npos) return t(key);
    TrArgs values;
    try {
        const auto doc = nlohmann::json::parse(body.substr(sep + 1));
        if (doc.is_object()) {
            for (const auto& [name, v] : doc.items()) {
                if (v.is_string()) {
                    values.emplace_back(name, v.get<std::string>());
                } else if (v.is_object() && v.contains("message") && v["message"].is_string()) {
                    values.emplace_back(name, render(v["message"].get<std::string>()));
                } else if (v.is_number_unsigned()) {
                    values.emplace_back(name, v.get<unsigned long long>());
                } else if (v.is_number_integer()) {
                    values.emplace_back(name, v.get<long long>());
                } else if (v.is_number()) {
                    values.emplace_back(name, v.get<double>());
                }
            }
        }
    } catch (const std::exception& e) {
        log()->warn("Message values for {} unreadable: {}", key, e.what());
    }
    return t(key, values);
}

Translator::Translator(fs::path locales_dir, std::string language)
    : _locales_dir(std::move(locales_dir)), _language(std::move(language)) {
    _load(_language);
}

std::string Translator::language() const {
    std::shared_lock lock(_mutex);
    return _language;
}

void Translator::set_language(const std::string& language) {
    if (!supported_language_name(language)) return;
    {
        std::unique_lock lock(_mutex);
        _language = language;
    }
    _load(language);
}

void Translator::_load(const std::string& language) {
    Table current = _load_file(language);
    std::optional<Table> fallback;
    if (language != FALLBACK_LANGUAGE) fallback = _load_file(FALLBACK_LANGUAGE);
    {
        std::unique_lock lock(_mutex);
        _translations = std::move(current);
        if (fallback) _fallback = std::move(*fallback);
    }
    const auto name = supported_language_name(language);
    log()->info("Language loaded: {}", name ? std::string(*name) : language);
}

Translator::Table Translator::_load_file(const std::string& lang) const {
    const fs::path path = _locales_dir / (lang + ".json");
    std::error_code ec;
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
        if (content.rfind("\xEF\xBB\xBF", 0) == 0) {
            throw std::runtime_error("Unexpected UTF-8 BOM (decode using utf-8-sig)");
        }
        // The parser checks that every string is well-formed UTF-8.
        const auto doc = nlohmann::json::parse(content);
        if (!doc.is_object()) throw std::runtime_error("top level is not a JSON object");
        Table table;
        table.reserve(doc.size());
        for (const auto& [key, value] : doc.items()) {
            if (!value.is_string()) throw std::runtime_error("value of '" + key + "' is not a text");
            table.emplace(key, value.get<std::string>());
        }
        return table;
    } catch (const std::exception& e) {
        log()->error("Failed to load locale {}: {}", lang, e.what());
        return {};
    }
}

std::string Translator::lookup(std::string_view key) const {
    const std::string k(key);
    std::shared_lock lock(_mutex);
    if (auto it = _translations.find(k); it != _translations.end() && !it->second.empty()) return it->second;
    if (auto it = _fallback.find(k); it != _fallback.end() && !it->second.empty()) return it->second;
    return k;
}

std::string Translator::t(std::string_view key) const { return lookup(key); }

std::string Translator::t(std::string_view key, std::initializer_list<TrArg> values) const {
    return t(key, TrArgs(values));
}

std::string Translator::t(std::string_view key, const TrArgs& values) const {
    std::string text = lookup(key);
    if (values.empty()) return text;
    std::string filled;
    if (!fill_placeholders(text, values, filled)) return text;
    return filled;
}

}  // namespace corvan
