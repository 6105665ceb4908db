#include "app/forum/board_page.h"

#include "app/forum/charset.h"
#include "core/system/text.h"

#include <algorithm>

namespace corvan::forum::board_page {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII lower-casing keeps every byte where it is, so positions found in the copy hold
// in the original.
std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool starts_with_at(std::string_view s, std::size_t pos, std::string_view prefix) {
    return pos <= s.size() && s.size() - pos >= prefix.size() && s.compare(pos, prefix.size(), prefix) == 0;
}

// Position after one or more white-space characters at pos, or npos when there are none.
std::size_t skip_spaces_required(std::string_view s, std::size_t pos) {
    const std::size_t start = pos;
    while (pos < s.size() && is_space(s[pos])) ++pos;
    return pos == start ? std::string_view::npos : pos;
}

// The quoted value starting at pos (just after its opening quote): up to the closing quote,
// found within MAX_FIELD_VALUE bytes.
std::optional<std::string_view> quoted_value(std::string_view s, std::size_t pos) {
    const std::size_t limit = std::min(s.size(), pos + MAX_FIELD_VALUE + 1);
    for (std::size_t i = pos; i < limit; ++i) {
        if (s[i] == '"') return s.substr(pos, i - pos);
    }
    return std::nullopt;
}

// `name="<field>" value="…"` first, then `value="…" name="<field>"`, each at its first place
// in the page where it stands complete.
std::optional<std::string_view> field_value(std::string_view html, std::string_view field, bool allow_empty) {
    const std::string name = "name=\"" + std::string(field) + "\"";
    static constexpr std::string_view VALUE = "value=\"";
    for (std::size_t pos = html.find(name); pos != std::string_view::npos; pos = html.find(name, pos + 1)) {
        std::size_t i = skip_spaces_required(html, pos + name.size());
        if (i == std::string_view::npos || !starts_with_at(html, i, VALUE)) continue;
        const auto value = quoted_value(html, i + VALUE.size());
        if (value && (allow_empty || !value->empty())) return value;
    }
    for (std::size_t pos = html.find(name); pos != std::string_view::npos; pos = html.find(name, pos + 1)) {
        // Backwards: white space, the closing quote, the value, `value="`.
        std::size_t i = pos;
        while (i > 0 && is_space(html[i - 1])) --i;
        if (i == pos || i == 0 || html[i - 1] != '"') continue;
        const std::size_t close = i - 1;
        const std::size_t floor = close > MAX_FIELD_VALUE ? close - MAX_FIELD_VALUE : 0;
        std::size_t open = std::string_view::npos;
        for (std::size_t j = close; j > floor; --j) {
            if (html[j - 1] == '"') {
                open = j - 1;
                break;
            }
        }
        if (open == std::string_view::npos || open < VALUE.size() - 1) continue;
        if (html.compare(open + 1 - VALUE.size(), VALUE.size(), VALUE) != 0) continue;
        const std::string_view value = html.substr(open + 1, close - open - 1);
        if (allow_empty || !value.empty()) return value;
    }
    return std::nullopt;
}

// Whether a class attribute inside [begin, end) of the lowered page names an error.
bool class_names_error(std::string_view lower, std::size_t begin, std::size_t end) {
    static constexpr std::string_view CLASS = "class=\"";
    const std::string_view tag = lower.substr(begin, end - begin);
    for (std::size_t pos = tag.find(CLASS); pos != std::string_view::npos;) {
        const std::size_t start = pos + CLASS.size();
        const std::size_t close = tag.find('"', start);
        if (close == std::string_view::npos) return false;
        if (tag.substr(start, close - start).find("error") != std::string_view::npos) return true;
        pos = tag.find(CLASS, close + 1);
    }
    return false;
}

// Tags removed and white space collapsed to single spaces, without leading or trailing space.
std::string plain_text(std::string_view html) {
    std::string out;
    bool space = false;
    for (std::size_t i = 0; i < html.size(); ++i) {
        const char c = html[i];
        if (c == '<') {
            const std::size_t close = html.find('>', i + 1);
            if (close == std::string_view::npos) break;
            i = close;
            continue;
        }
        if (is_space(c)) {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

// Text as a reader sees it: character references replaced by their characters, the
// no-break space (U+00A0, which a board writes as &nbsp;) taken as a blank, and every run of
// blanks one space, none at either end.
std::string readable(std::string_view text) {
    const std::string decoded = decode_html_references(text);
    std::string out;
    out.reserve(decoded.size());
    bool space = false;
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        const bool nbsp = decoded[i] == '\xC2' && i + 1 < decoded.size() && decoded[i + 1] == '\xA0';
        if (nbsp || is_space(decoded[i])) {
            if (nbsp) ++i;
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += decoded[i];
    }
    return out;
}

}  // namespace

std::string cap_text(std::string_view text, std::size_t max_chars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
        if (chars == max_chars) return std::string(text.substr(0, i)) + "…";
        ++chars;
    }
    return std::string(text);
}

std::string security_token(std::string_view html) {
    const auto value = field_value(html, "securitytoken", false);
    return value ? std::string(*value) : std::string();
}

std::string hidden_field(std::string_view html, std::string_view field) {
    const auto value = field_value(html, field, true);
    return value ? std::string(*value) : std::string();
}

std::optional<std::string> refresh_target(std::string_view html) {
    const std::string lower = lowered(html);
    const std::string_view l = lower;
    for (std::size_t pos = l.find("<meta"); pos != std::string_view::npos; pos = l.find("<meta", pos + 1)) {
        std::size_t i = skip_spaces_required(l, pos + 5);
        if (i == std::string_view::npos || !starts_with_at(l, i, "http-equiv=\"refresh\"")) continue;
        i = skip_spaces_required(l, i + 20);
        if (i == std::string_view::npos || !starts_with_at(l, i, "content=\"")) continue;
        i += 9;
        const std::size_t digits = i;
        while (i < l.size() && l[i] >= '0' && l[i] <= '9') ++i;
        if (i == digits || i >= l.size() || l[i] != ';') continue;
        ++i;
        while (i < l.size() && is_space(l[i])) ++i;
        if (!starts_with_at(l, i, "url=")) continue;
        i += 4;
        const auto value = quoted_value(html, i);
        if (value && !value->empty()) return std::string(*value);
    }
    return std::nullopt;
}

bool is_flood_refusal(std::string_view error) {
    // The board's own phrase for its flood check, in the languages boards are run in here
    // (ASCII letters lowered only: the rest of the text stays as sent).
    const std::string text = to_lower(readable(error));
    for (const std::string_view mark : {"between posts", "zwischen den beiträgen", "flood"}) {
        if (text.find(mark) != std::string::npos) return true;
    }
    return false;
}

std::optional<std::string> error_text(std::string_view html) {
    const std::string lower = lowered(html);
    const std::string_view l = lower;
    for (std::size_t pos = l.find("<div"); pos != std::string_view::npos; pos = l.find("<div", pos)) {
        const std::size_t tag_end = l.find('>', pos + 4);
        if (tag_end == std::string_view::npos) return std::nullopt;
        if (tag_end - pos <= MAX_TAG && class_names_error(l, pos + 4, tag_end)) {
            const std::size_t start = tag_end + 1;
            const std::size_t window = std::min(ERROR_WINDOW, l.size() - start);
            std::size_t end = l.substr(start, window).find("</div>");
            if (end == std::string_view::npos) end = window;
            return cap_text(readable(plain_text(html.substr(start, end))));
        }
        // Every later start tag up to this '>' ends there too, within a tag already
        // looked at: go on after it.
        pos = tag_end + 1;
    }
    return std::nullopt;
}

std::string charset_name(std::string_view text) {
    const std::string lower = lowered(text);
    const std::string_view l = lower;
    for (std::size_t pos = l.find("charset="); pos != std::string_view::npos; pos = l.find("charset=", pos + 1)) {
        std::size_t i = pos + 8;
        const std::size_t start = i;
        while (i < l.size() && i - start < 64 &&
               ((l[i] >= 'a' && l[i] <= 'z') || (l[i] >= '0' && l[i] <= '9') || l[i] == '_' || l[i] == '-')) {
            ++i;
        }
        if (i > start) return std::string(l.substr(start, i - start));
    }
    return {};
}

}  // namespace corvan::forum::board_page
