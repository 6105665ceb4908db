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
// escaped ("\\n", "\\x1b"), so the text cannot start log lines of its own.
inline std::string escape_controls(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (u < 0x20 || u == 0x7f) {
            out += "\\x";
            out += HEX[u >> 4];
            out += HEX[u & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace corvan
