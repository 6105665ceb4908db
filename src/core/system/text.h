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

// Outside text for one log line: CR, LF, TAB and other ASCII control characters shown
// escaped ("\\n", "\\x1b"), and so are the C1 controls (U+0080 to U+009F) and the line
// and paragraph separators U+2028 and U+2029 ("\\u2029"), which a text box also takes as
// the end of a line: the text cannot start log lines of its own. Other bytes (broken
// UTF-8 included) stay as they are.
inline bool needs_control_escape(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto u = static_cast<unsigned char>(text[i]);
        if (u < 0x20 || u == 0x7f) return true;
        if (u == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80) return true;
        if (u == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            return true;
        }
    }
    return false;
}

inline void append_escaped_controls(std::string_view text, std::string& out) {
    static constexpr char HEX[] = "0123456789abcdef";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (u < 0x20 || u == 0x7f) {
            out += "\\x";
            out += HEX[u >> 4];
            out += HEX[u & 0xf];
        } else if (u == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80) {
            const auto low = static_cast<unsigned char>(text[i + 1]);  // U+0080 to U+009F
            out += "\\u00";
            out += HEX[low >> 4];
            out += HEX[low & 0xf];
            ++i;
        } else if (u == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
}

inline std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped_controls(text, out);
    return out;
}

}  // namespace corvan
