#include "core/system/secret_mask.h"

#include <algorithm>
#include <cmath>
#include <limits>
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

// The named character references a text may spell a secret's character with: the five of
// XML and every Latin-1 one of HTML ("&auml;", "&nbsp;"), at their code points 160..255.
constexpr std::string_view LATIN1_NAMES[] = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",    "copy",   "ordf",
    "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn", "sup2",   "sup3",   "acute",  "micro",
    "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave",
    "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",
    "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",
    "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "szlig",  "agrave", "aacute",
    "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave",
    "iacute", "icirc",  "iuml",   "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide",
    "oslash", "ugrave", "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};
static_assert(std::size(LATIN1_NAMES) == 96);

// The code point of the HTML/XML character reference at text[at] ("&amp;", "&#38;",
// "&#x26;", "&auml;") and its length; {0, 0} when none stands there.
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
    if (name.size() < 2) return {0, 0};
    if (name[0] != '#') {
        for (std::size_t k = 0; k < std::size(LATIN1_NAMES); ++k) {
            if (name == LATIN1_NAMES[k]) return {static_cast<char32_t>(160 + k), length};
        }
        return {0, 0};
    }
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

// The value of the JSON "\uXXXX" at text[at]; -1 when none stands there.
long json_unit(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    long v = 0;
    for (std::size_t k = at + 2; k < at + 6; ++k) {
        const int d = hex_digit(text[k]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// One character of a secret: its code point (-1 for a byte that is no UTF-8) and its bytes.
struct Unit {
    long cp;
    std::string_view bytes;
};

std::vector<Unit> units_of(std::string_view secret) {
    std::vector<Unit> out;
    for (std::size_t i = 0; i < secret.size();) {
        const auto b = static_cast<unsigned char>(secret[i]);
        std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        long cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        bool valid = n > 0 && i + n <= secret.size();
        for (std::size_t k = 1; valid && k < n; ++k) {
            const auto c = static_cast<unsigned char>(secret[i + k]);
            valid = (c >> 6) == 2;
            cp = cp * 64 + (c & 0x3F);
        }
        if (!valid) {
            out.push_back({-1, secret.substr(i, 1)});
            ++i;
            continue;
        }
        out.push_back({cp, secret.substr(i, n)});
        i += n;
    }
    return out;
}

// Where in `text` a spelling of the byte `want` that starts at `i` may end: the byte in
// clear, "%XX" (either case), "+" for a blank, and for an ASCII byte its HTML/XML character
// reference and its JSON escape ("\"", "\\", "\/"). Every reading is offered: the clear
// one is never shadowed by an escape ("%25" is also "%" followed by "25").
template <typename Add>
void byte_spellings(std::string_view text, std::size_t i, char want, Add&& add) {
    if (i >= text.size()) return;
    const auto byte = static_cast<unsigned char>(want);
    if (text[i] == want) add(i + 1);
    switch (text[i]) {
        case '%':
            if (i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0 &&
                hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]) == byte) {
                add(i + 3);
            }
            return;
        case '+':
            if (want == ' ') add(i + 1);
            return;
        case '\\':
            if (i + 1 < text.size() && text[i + 1] == want && (want == '"' || want == '\\' || want == '/')) add(i + 2);
            return;
        default:
            return;
    }
}

// Where a spelling of the character `u` that starts at `i` may end: its bytes each in clear
// or percent-encoded, its character reference (decimal, hex or named), or its JSON "\u"
// escape (a pair of them beyond the first plane).
template <typename Add>
void unit_spellings(std::string_view text, std::size_t i, const Unit& u, Add&& add) {
    if (i >= text.size()) return;
    if (u.bytes.size() == 1) {
        byte_spellings(text, i, u.bytes[0], add);
    } else {
        // Each byte in clear or as "%XX": the positions reachable after each byte.
        std::vector<std::size_t> at{i};
        for (const char b : u.bytes) {
            std::vector<std::size_t> next;
            for (const std::size_t p : at) {
                byte_spellings(text, p, b, [&next](std::size_t e) {
                    if (std::find(next.begin(), next.end(), e) == next.end()) next.push_back(e);
                });
            }
            at = std::move(next);
            if (at.empty()) break;
        }
        for (const std::size_t e : at) add(e);
    }
    if (u.cp < 0) return;
    if (text[i] == '&') {
        const auto [cp, length] = char_reference(text, i);
        if (length > 0 && static_cast<long>(cp) == u.cp) add(i + length);
    } else if (text[i] == '\\') {
        const long first = json_unit(text, i);
        if (first < 0) return;
        if (u.cp < 0x10000) {
            if (first == u.cp) add(i + 6);
        } else if (first == 0xD800 + ((u.cp - 0x10000) >> 10)) {
            if (json_unit(text, i + 6) == 0xDC00 + ((u.cp - 0x10000) & 0x3FF)) add(i + 12);
        }
    }
}

// How many characters of `text` from `at` spell `secret` (its characters each in any of
// their spellings), the longest such reading; 0: none. All readings are followed at once
// (a set of end positions per character), so a reading that fails later never hides one
// that holds.
std::size_t encoded_match(std::string_view text, std::size_t at, const std::vector<Unit>& secret) {
    // Every spelling starts with the character itself or with "%", "+", "&" or "\\": any
    // other start is no match, found without further work (most places of a text).
    if (secret.empty() || at >= text.size()) return 0;
    const char first = text[at];
    if (first != secret.front().bytes[0] && first != '%' && first != '+' && first != '&' && first != '\\') return 0;
    // Reused per thread: a log line is masked by every secret at every place.
    thread_local std::vector<std::size_t> ends;
    thread_local std::vector<std::size_t> next;
    ends.assign(1, at);
    for (const Unit& u : secret) {
        next.clear();
        for (const std::size_t p : ends) {
            unit_spellings(text, p, u, [&next](std::size_t e) {
                if (std::find(next.begin(), next.end(), e) == next.end()) next.push_back(e);
            });
        }
        if (next.empty()) return 0;
        std::swap(ends, next);
    }
    return *std::max_element(ends.begin(), ends.end()) - at;
}

// Where a value of an address ends: a separator of its parameters or the end of the address.
bool ends_value(char c) { return std::string_view("&#;? \t\r\n\"'<>()[]").find(c) != std::string_view::npos; }
bool ends_address(char c) { return std::string_view(" \t\r\n\"'<>()[]").find(c) != std::string_view::npos; }

// The longest bracketed host looked for ("[" IPv6 address, "%" zone "]").
constexpr std::size_t MAX_BRACKET_HOST = 64;

// Where the bracketed IPv6 host that starts at text[at] ("[2001:db8::5]", "[fe80::1%25eth0]")
// ends: the index after its "]"; npos when none stands there. Its brackets belong to the
// address: what follows them (port, path, query) is the address's too.
std::size_t bracket_host_end(std::string_view text, std::size_t at) {
    if (at >= text.size() || text[at] != '[') return std::string_view::npos;
    for (std::size_t k = at + 1; k < text.size() && k - at <= MAX_BRACKET_HOST; ++k) {
        const char c = text[k];
        if (c == ']') return k > at + 1 ? k + 1 : std::string_view::npos;
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!word && std::string_view(":.%-_~").find(c) == std::string_view::npos) return std::string_view::npos;
    }
    return std::string_view::npos;
}

// Where the authority after "://" at text[from] ends: at "/", "?", "#" or the end of the
// address; a bracket does not end it (a bracketed host, or a "[" a user typed into a
// password).
std::size_t authority_end(std::string_view text, std::size_t from) {
    std::size_t end = from;
    while (end < text.size() && (!ends_address(text[end]) || text[end] == '[' || text[end] == ']') &&
           text[end] != '/' && text[end] != '?' && text[end] != '#') {
        ++end;
    }
    return end;
}

}  // namespace

std::string percent_decoded(std::string_view s, bool plus_as_blank) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
            i += 2;
        } else {
            out.push_back(plus_as_blank && s[i] == '+' ? ' ' : s[i]);
        }
    }
    return out;
}

namespace {

std::string lower_ascii(std::string text) {
    for (auto& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return text;
}

// Query keys whose value is a credential: a key, a token, a signature, a password, a user.
bool credential_key(std::string_view key) {
    static const std::set<std::string, std::less<>> KEYS = {"key",  "apikey", "api_key", "r",        "passkey",
                                                            "token", "auth",  "sig",     "pass",     "password",
                                                            "user",  "uid",   "i",       "username", "access_token"};
    return KEYS.count(lower_ascii(std::string(key))) != 0;
}

}  // namespace

bool random_enough(std::string_view value) {
    // Base64 padding ("==") closes a token; nothing else but letters and digits belongs to
    // one here: a ".", "-", "_" or "/" makes a value a name ("The.Expanse.S01E01.1080p",
    // "Debian-12.5.0-amd64-netinst", "downloads/tv/Show2026").
    std::size_t length = value.size();
    while (length > 0 && value.size() - length < 2 && value[length - 1] == '=') --length;
    value = value.substr(0, length);
    if (value.size() < RANDOM_SECRET_LENGTH) return false;
    bool letter = false;
    bool digit = false;
    std::size_t changes = 0;  // letter to digit or back, as generated tokens mix them
    int counts[256] = {};
    for (std::size_t k = 0; k < value.size(); ++k) {
        const char c = value[k];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool num = c >= '0' && c <= '9';
        if (!alpha && !num) return false;
        if (k > 0) {
            const char p = value[k - 1];
            if ((p >= '0' && p <= '9') != num) ++changes;
        }
        letter = letter || alpha;
        digit = digit || num;
        ++counts[static_cast<unsigned char>(c)];
    }
    if (!letter || !digit || changes * RANDOM_SECRET_CHANGES < value.size()) return false;
    double bits = 0;
    for (const int n : counts) {
        if (n == 0) continue;
        const double p = static_cast<double>(n) / static_cast<double>(value.size());
        bits -= p * std::log2(p);
    }
    return bits >= RANDOM_SECRET_BITS;
}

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

namespace {

// Adds `secrets` to `source`; beyond `most` held, the oldest go first.
void add_bounded(const std::string& source, std::vector<std::string> secrets, std::size_t most) {
    secrets.erase(std::remove_if(secrets.begin(), secrets.end(),
                                 [](const std::string& s) { return s.size() < MIN_SECRET_LENGTH; }),
                  secrets.end());
    if (secrets.empty()) return;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto& held = r.sources[source];
    bool changed = false;
    for (auto& s : secrets) {
        const auto it = std::find(held.begin(), held.end(), s);
        if (it != held.end()) {
            // Known already: now among the newest.
            std::rotate(it, it + 1, held.end());
            continue;
        }
        held.push_back(std::move(s));
        changed = true;
    }
    if (held.size() > most) {
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(held.size() - most));
        changed = true;
    }
    if (changed) rebuild(r);
}

}  // namespace

void add_to_source(const std::string& source, std::vector<std::string> secrets) {
    add_bounded(source, std::move(secrets), std::numeric_limits<std::size_t>::max());
}

void take_secrets(std::vector<std::string> secrets) {
    // Each once, the first MAX_SECRETS_PER_HANDOVER of them.
    std::vector<std::string> taken;
    std::set<std::string_view> once;
    for (const std::string& s : secrets) {
        if (taken.size() >= MAX_SECRETS_PER_HANDOVER) break;
        if (s.size() < MIN_SECRET_LENGTH || !once.insert(s).second) continue;
        taken.push_back(s);
    }
    add_bounded(HANDED_SOURCE, std::move(taken), MAX_HANDED_SECRETS);
}

std::vector<std::string> known() { return *snapshot(); }

std::string mask_value(std::string_view text, std::string_view secret) {
    if (secret.empty()) return std::string(text);
    const std::vector<Unit> units = units_of(secret);
    std::string out;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = encoded_match(text, i, units);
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
            const std::size_t end = authority_end(in, i);
            // The user info ends at the last "@" of the authority (searched there only: a
            // text of many "://" stays linear).
            const std::size_t at = in.substr(i, end - i).rfind('@');
            if (at != std::string_view::npos) {
                out += "***@";
                i += at + 1;  // the host follows
            }
            // A bracketed IPv6 host is the address's: its brackets end nothing.
            const std::size_t host_end = bracket_host_end(in, i);
            if (host_end != std::string_view::npos && host_end <= end) {
                out.append(in, i, host_end - i);
                i = host_end;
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

namespace {

// Whether a credential's value (of a credential key, or user info) is masked by its value
// everywhere. Not a number shorter than MIN_NUMERIC_SECRET_LENGTH ("uid=2026", it would hide
// every year, port and count of a text), nor a word of letters only shorter than
// MIN_WORD_SECRET_LENGTH ("user=admin", "key=true", "pass=guest"), nor a longer one that every
// form fills in ("user=anonymous"): inside an address these are masked by shape. (Values
// shorter than MIN_SECRET_LENGTH are dropped by the registry itself.)
bool registered_by_value(std::string_view value) {
    const auto all = [value](auto&& pred) { return std::all_of(value.begin(), value.end(), pred); };
    if (all([](char c) { return c >= '0' && c <= '9'; })) return value.size() >= MIN_NUMERIC_SECRET_LENGTH;
    if (all([](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); })) {
        static const std::set<std::string, std::less<>> COMMON = {"anonymous", "password", "username", "undefined",
                                                                  "disabled",  "optional", "required", "download"};
        return value.size() >= MIN_WORD_SECRET_LENGTH && COMMON.count(lower_ascii(std::string(value))) == 0;
    }
    return true;
}

}  // namespace

std::vector<std::string> address_secrets(std::string_view url) {
    std::vector<std::string> out;
    const auto add = [&out](std::string_view raw) {
        if (raw.empty()) return;
        std::string d = percent_decoded(raw);
        if (!registered_by_value(d)) return;
        out.emplace_back(raw);
        if (d != raw) out.push_back(std::move(d));
    };
    const std::size_t scheme = url.find("://");
    std::size_t rest = 0;
    if (scheme != std::string_view::npos) {
        const std::size_t start = scheme + 3;
        const std::size_t end = authority_end(url, start);
        const std::size_t at = url.substr(start, end - start).rfind('@');
        if (at != std::string_view::npos) {
            const std::string_view info = url.substr(start, at);
            const std::size_t colon = info.find(':');
            add(info.substr(0, colon));
            if (colon != std::string_view::npos) add(info.substr(colon + 1));
        }
        rest = end;
    }
    // Every "key=value" after a separator of the address (also "&amp;" in XML text): the
    // value of a credential's key, and any other value random enough to be a generated
    // token (random_enough).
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
        const std::string_view value = url.substr(eq + 1, value_end - eq - 1);
        if (credential_key(percent_decoded(url.substr(key, eq - key)))) {
            add(value);
        } else if (random_enough(percent_decoded(value))) {
            add(value);
        }
        i = value_end - 1;
    }
    return out;
}

std::vector<std::string_view> addresses_in(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t from = 0;
    for (std::size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", from)) {
        // The scheme before "://" (letters, digits, "+", "-", "."; bounded, so a text of many
        // "://" stays linear).
        std::size_t start = at;
        while (start > from && at - start < 32) {
            const char c = text[start - 1];
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                  c == '-' || c == '.')) {
                break;
            }
            --start;
        }
        // The authority (a bracketed host and all), then the rest to the next blank,
        // quote or bracket.
        std::size_t end = authority_end(text, at + 3);
        while (end < text.size() && !ends_address(text[end])) ++end;
        out.push_back(text.substr(start, end - start));
        from = end;
        if (from >= text.size()) break;
    }
    return out;
}

std::string mask_address_text(std::string_view text) { return mask_addresses(mask(text)); }

std::string take_addresses(std::string_view text) {
    std::vector<std::string> found;
    for (const std::string_view address : addresses_in(text)) {
        // Registered are the first MAX_SECRETS_PER_HANDOVER (take_secrets): the rest of a
        // long text is masked by shape only.
        if (found.size() >= MAX_SECRETS_PER_HANDOVER) break;
        for (auto& s : address_secrets(address)) found.push_back(std::move(s));
    }
    if (!found.empty()) take_secrets(std::move(found));
    return mask_address_text(text);
}

}  // namespace corvan::secret_mask
