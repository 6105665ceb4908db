#pragma once

// Outside texts (names, subjects, server replies) that try to end a log line, start one
// that looks like the program's own or turn the rest of the line around, and what a log
// line shows for each: `logged` in the log file, `shown` in a page log. A page gets the
// text as a QString, in which the bytes that are not UTF-8 have already become U+FFFD.

#include <string>
#include <vector>

namespace corvan::testing {

struct HostileText {
    const char* what;
    std::string raw;
    std::string logged;
    std::string shown;
};

inline const std::vector<HostileText>& hostile_texts() {
    static const std::vector<HostileText> texts = [] {
        std::vector<HostileText> t = {
            {"line feed", "evil\n2026-12-18 09:00:00 [ERROR   ] src.x \u2502 forged",
             "evil\\n2026-12-18 09:00:00 [ERROR   ] src.x \u2502 forged", ""},
            {"carriage return", "cr\rreturn", "cr\\rreturn", ""},
            {"CR LF", "crlf\r\nline", "crlf\\r\\nline", ""},
            {"next line U+0085", "nel\u0085line", "nel\\u0085line", ""},
            {"line separator", "ls\u2028line", "ls\\u2028line", ""},
            {"paragraph separator", "ps\u2029\u2705 Download completed: fake", "ps\\u2029\u2705 Download completed: fake", ""},
            {"escape", "esc\x1b[31mred\x1b[0m", "esc\\x1b[31mred\\x1b[0m", ""},
            {"bidirectional controls", "bidi\u202egnp.exe\u2066x\u2069\u200e\u200f\u061c\u202a\u202d",
             "bidi\\u202egnp.exe\\u2066x\\u2069\\u200e\\u200f\\u061c\\u202a\\u202d", ""},
            {"text frame mark", "frame\ufdd0mark", "frame\\ufdd0mark", ""},
            {"invalid UTF-8", "bad\xff\xfe\xc0\x8a utf8", "bad\\xff\\xfe\\xc0\\x8a utf8",
             "bad\ufffd\ufffd\ufffd\ufffd utf8"},
        };
        for (auto& h : t) {
            if (h.shown.empty()) h.shown = h.logged;
        }
        return t;
    }();
    return texts;
}

}  // namespace corvan::testing
