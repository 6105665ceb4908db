#include "core/system/secret_mask.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

namespace corvan::secret_mask {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::vector<std::string>> sources;
    // Every source's secrets, each once, longest first (a secret that holds another is
    // masked whole). Replaced, never changed: `mask` reads a snapshot without the lock.
    std::shared_ptr<const std::vector<std::string>> all = std::make_shared<const std::vector<std::string>>();
};

Registry& registry() {
    static Registry r;
    return r;
}

// Caller holds the registry's mutex.
void rebuild(Registry& r) {
    std::set<std::string> unique;
    for (const auto& [source, secrets] : r.sources) unique.insert(secrets.begin(), secrets.end());
    auto all = std::make_shared<std::vector<std::string>>(unique.begin(), unique.end());
    std::stable_sort(all->begin(), all->end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    r.all = std::move(all);
}

std::shared_ptr<const std::vector<std::string>> snapshot() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.all;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code point of the HTML/XML character reference at text[at] ("&amp;", "&#38;",
// "&#x26;") and its length; {0, 0} when none stands there.
std::pair<char32_t, std::size_t> char_reference(std::string_view text, std::size_t at) {
    if (at >= text.size() || text[at] != '&') return {0, 0};
    const std::size_t near = text.substr(at + 1, 10).find(';');  // "&#x10FFFF;" is the longest
    if (near == std::string_view::npos) return {0, 0};
    const std::size_t semi = at + 1 + near;
    const std::string_view name = text.substr(at + 1, semi - at - 1);
    const std::size_t length = semi + 1 - at;
    static constexpr std::pair<std::string_view, char32_t> NAMED[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [n, cp] : NAMED) {
        if (name == n) return {cp, length};
    }
    if (name.size() < 2 || name[0] != '#') return {0, 0};
    const bool hex = name[1] == 'x' || name[1] == 'X';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return {0, 0};
    char32_t cp = 0;
    for (const char d : digits) {
        const int v = hex ? hex_digit(d) : (d >= '0' && d <= '9' ? d - '0' : -1);
        if (v < 0 || cp > 0x10FFFF) return {0, 0};
        cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(v);
    }
    return {cp, length};
}

// How many characters of an escape at text[i] spell the byte `want`: "%XX" (either case),
// "+" for a blank, an HTML/XML character reference, a JSON escape ("\"", "\\", "\/",
// "\u0041"). 0: none.
std::size_t escape_match(std::string_view text, std::size_t i, char want) {
    const auto byte = static_cast<unsigned char>(want);
    switch (text[i]) {
        case '%':
            if (i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0 &&
                hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]) == byte) {
                return 3;
            }
            return 0;
        case '+':
            return want == ' ' ? 1 : 0;
        case '&': {
            const auto [cp, length] = char_reference(text, i);
            return byte < 0x80 && length > 0 && cp == byte ? length : 0;
        }
        case '\\':
            if (i + 1 >= text.size()) return 0;
            if (text[i + 1] == want && (want == '"' || want == '\\' || want == '/')) return 2;
            if (text[i + 1] == 'u' && i + 5 < text.size() && byte < 0x80) {
                int cp = 0;
                for (std::size_t k = i + 2; k < i + 6; ++k) {
                    const int v = hex_digit(text[k]);
                    if (v < 0) return 0;
                    cp = cp * 16 + v;
                }
                return cp == byte ? 6 : 0;
            }
            return 0;
        default:
            return 0;
    }
}

// How many characters of `text` from `i` spell the byte `want`: an escape of it, else the
// character itself (an escape is taken first: "&amp;" for the "&" of a secret).
std::size_t unit_match(std::string_view text, std::size_t i, char want) {
    const std::size_t escaped = escape_match(text, i, want);
    if (escaped > 0) return escaped;
    return text[i] == want ? 1 : 0;
}

// How many characters of `text` from `at` spell `secret`, each byte in any encoding. 0: none.
std::size_t encoded_match(std::string_view text, std::size_t at, std::string_view secret) {
    std::size_t i = at;
    for (const char want : secret) {
        if (i >= text.size()) return 0;
        const std::size_t n = unit_match(text, i, want);
        if (n == 0) return 0;
        i += n;
    }
    return i - at;
}

// Where a value of an address ends: a separator of its parameters or the end of the address.
bool ends_value(char c) { return std::string_view("&#;? \t\r\n\"'<>()[]").find(c) != std::string_view::npos; }
bool ends_address(char c) { return std::string_view(" \t\r\n\"'<>()[]").find(c) != std::string_view::npos; }

}  // namespace

std::string percent_decoded(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i] == '+' ? ' ' : s[i]);
        }
    }
    return out;
}

namespace {

// Query keys that only shape an indexer's request; their values are no one's secret.
bool shaping_key(std::string key) {
    for (auto& c : key) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    static const std::set<std::string, std::less<>> KEYS = {"t",     "dl",     "num",  "limit", "cat",  "o",
                                                            "offset", "extended", "del", "attrs", "maxage", "q",
                                                            "sort",  "page"};
    return KEYS.count(key) != 0;
}

}  // namespace

void set_source(const std::string& source, std::vector<std::string> secrets) {
    secrets.erase(std::remove_if(secrets.begin(), secrets.end(),
                                 [](const std::string& s) { return s.size() < MIN_SECRET_LENGTH; }),
                  secrets.end());
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (secrets.empty()) {
        if (r.sources.erase(source) == 0) return;
    } else {
        auto& held = r.sources[source];
        if (held == secrets) return;
        held = std::move(secrets);
    }
    rebuild(r);
}

void drop_source(const std::string& source) { set_source(source, {}); }

std::vector<std::string> known() { return *snapshot(); }

std::string mask_value(std::string_view text, std::string_view secret) {
    if (secret.empty()) return std::string(text);
    std::string out;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = encoded_match(text, i, secret);
        if (n == 0) {
            ++i;
            continue;
        }
        out.append(text, copied, i - copied);
        out += "***";
        i += n;
        copied = i;
    }
    if (copied == 0) return std::string(text);
    out.append(text, copied, std::string_view::npos);
    return out;
}

std::string mask(std::string_view text, std::string_view extra) {
    const auto secrets = snapshot();
    std::string out = extra.empty() ? std::string(text) : mask_value(text, extra);
    for (const std::string& s : *secrets) out = mask_value(out, s);
    return out;
}

std::string mask_addresses(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    bool in_address = false;
    for (std::size_t i = 0; i < in.size();) {
        if (ends_address(in[i])) in_address = false;
        if (in.compare(i, 3, "://") == 0) {
            in_address = true;
            out += "://";
            i += 3;
            std::size_t end = i;
            while (end < in.size() && !ends_address(in[end]) && in[end] != '/' && in[end] != '?' && in[end] != '#') ++end;
            const std::size_t at = in.rfind('@', end == 0 ? 0 : end - 1);
            if (at != std::string_view::npos && at >= i && at < end) {
                out += "***";
                i = at;  // the "@" and the host follow
            }
            continue;
        }
        const char c = in[i];
        out += c;
        ++i;
        if (!in_address || std::string_view("?&;#").find(c) == std::string_view::npos) continue;
        // "&amp;" and the other references of "&" stand for the separator in XML text.
        if (c == '&') {
            const auto [cp, length] = char_reference(in, i - 1);
            if (length > 0 && cp == '&') {
                out.append(in, i, length - 1);
                i += length - 1;
            }
        }
        std::size_t key_end = i;
        while (key_end < in.size() && !ends_value(in[key_end]) && in[key_end] != '=') ++key_end;
        if (key_end >= in.size() || in[key_end] != '=' || key_end == i) continue;
        out.append(in, i, key_end + 1 - i);
        std::size_t value_end = key_end + 1;
        while (value_end < in.size() && !ends_value(in[value_end]) && !(c == ';' && in[value_end] == '/')) ++value_end;
        if (value_end > key_end + 1) out += "***";
        i = value_end;
    }
    return out;
}

std::vector<std::string> address_secrets(std::string_view url) {
    std::vector<std::string> out;
    const auto add = [&out](std::string_view raw) {
        if (raw.empty()) return;
        out.emplace_back(raw);
        if (std::string d = percent_decoded(raw); d != raw) out.push_back(std::move(d));
    };
    const std::size_t scheme = url.find("://");
    std::size_t rest = 0;
    if (scheme != std::string_view::npos) {
        const std::size_t start = scheme + 3;
        const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
        const std::size_t at = url.substr(start, end - start).rfind('@');
        if (at != std::string_view::npos) {
            const std::string_view info = url.substr(start, at);
            const std::size_t colon = info.find(':');
            add(info.substr(0, colon));
            if (colon != std::string_view::npos) add(info.substr(colon + 1));
        }
        rest = end;
    }
    // Every "key=value" after a separator of the address (also "&amp;" in XML text).
    for (std::size_t i = rest; i < url.size(); ++i) {
        if (std::string_view("?&;#").find(url[i]) == std::string_view::npos) continue;
        std::size_t key = i + 1;
        if (url[i] == '&' && url.compare(key, 4, "amp;") == 0) key += 4;
        std::size_t eq = key;
        while (eq < url.size() && !ends_value(url[eq]) && url[eq] != '=') ++eq;
        if (eq >= url.size() || url[eq] != '=' || eq == key) continue;
        std::size_t value_end = eq + 1;
        // A path parameter (";passkey=...") ends at the next path segment.
        while (value_end < url.size() && !ends_value(url[value_end]) && !(url[i] == ';' && url[value_end] == '/')) {
            ++value_end;
        }
        if (!shaping_key(percent_decoded(url.substr(key, eq - key)))) add(url.substr(eq + 1, value_end - eq - 1));
        i = value_end - 1;
    }
    return out;
}

}  // namespace corvan::secret_mask
