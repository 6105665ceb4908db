#pragma once

// Small text helpers shared by every module (ASCII rules: settings values, tool output,
// protocol tokens). Threads: pure functions.

#include <algorithm>
#include <string>
#include <string_view>

namespace corvan {

// `s` without leading and trailing blanks (space, tab, CR, LF, FF, VT).
inline std::string_view trim_view(std::string_view s) {
    constexpr std::string_view blanks = " \t\r\n\f\v";
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

inline std::string trim(std::string_view s) { return std::string(trim_view(s)); }

// ASCII lower case; other bytes (UTF-8 included) stay as they are.
inline std::string to_lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

// Outside text for one log line. Shown escaped, so the text cannot start log lines of
// its own nor turn the rest of a line around:
// - CR, LF and TAB as "\\r", "\\n", "\\t", the other ASCII controls as "\\x1b";
// - the C1 controls (U+0080 to U+009F, NEL U+0085 among them), the line and paragraph
//   separators U+2028 and U+2029 (a text box ends a line there too), the bidirectional
//   controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) and U+FDD0 and
//   U+FDD1 (a text box's frame marks) as "\\u2029";
// - every byte that does not belong to well-formed UTF-8 (a stray continuation byte, an
//   overlong form, a surrogate, a cut sequence, FE/FF) as "\\xff", so the result is
//   always valid UTF-8.
// Other characters stay as they are; a backslash is not escaped.
namespace text_detail {

// The code point of the well-formed UTF-8 sequence at text[i] and its length, or length 0
// when the byte there does not start one.
struct Utf8Unit {
    char32_t code_point;
    std::size_t length;
};

inline Utf8Unit utf8_unit_at(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    char32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
    } else {
        return {0, 0};
    }
    if (text.size() - i < length) return {0, 0};
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return {0, 0};
        cp = (cp << 6) | (next & 0x3F);
    }
    if (length == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return {0, 0};
    if (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return {0, 0};
    return {cp, length};
}

inline bool is_escaped_code_point(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
           cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) ||
           cp == 0xFDD0 || cp == 0xFDD1;
}

}  // namespace text_detail

inline bool needs_control_escape(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto u = static_cast<unsigned char>(text[i]);
        if (u >= 0x20 && u < 0x7F) {
            ++i;
            continue;
        }
        const auto unit = text_detail::utf8_unit_at(text, i);
        if (unit.length == 0 || text_detail::is_escaped_code_point(unit.code_point)) return true;
        i += unit.length;
    }
    return false;
}

inline void append_escaped_controls(std::string_view text, std::string& out) {
    static constexpr char HEX[] = "0123456789abcdef";
    for (std::size_t i = 0; i < text.size();) {
        const auto unit = text_detail::utf8_unit_at(text, i);
        if (unit.length == 0) {  // not UTF-8: the byte itself
            const auto u = static_cast<unsigned char>(text[i]);
            out += "\\x";
            out += HEX[u >> 4];
            out += HEX[u & 0xf];
            ++i;
            continue;
        }
        const char32_t cp = unit.code_point;
        if (!text_detail::is_escaped_code_point(cp)) {
            out.append(text.substr(i, unit.length));
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp < 0x80) {
            out += "\\x";
            out += HEX[cp >> 4];
            out += HEX[cp & 0xf];
        } else {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(cp >> shift) & 0xf];
        }
        i += unit.length;
    }
}

inline std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped_controls(text, out);
    return out;
}

}  // namespace corvan
