#include "app/forum/charset.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace corvan::forum {

namespace {

struct Entity {
    const char* name;
    const char* text;
};

constexpr Entity ENTITIES[] = {
#include "app/forum/html5_entities.inc"
};

// iconv's name for a charset name of the web ("latin-1" is no iconv name).
std::string iconv_name(const std::string& name) {
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "latin-1" ? "ISO-8859-1" : name;
}

class Iconv {
public:
    Iconv(const std::string& to, const std::string& from)
        : _cd(iconv_open(iconv_name(to).c_str(), iconv_name(from).c_str())) {
        if (_cd == reinterpret_cast<iconv_t>(-1)) {
            throw std::runtime_error("unknown charset: " + (to == "UTF-8" ? from : to));
        }
    }
    ~Iconv() { iconv_close(_cd); }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;

    // Converts as much as possible; returns false at the first sequence that cannot be
    // converted (`in`/`in_left` then point at it).
    bool convert(char*& in, std::size_t& in_left, std::string& out) {
        char buffer[4096];
        while (in_left > 0) {
            char* o = buffer;
            std::size_t o_left = sizeof buffer;
            const std::size_t r = iconv(_cd, &in, &in_left, &o, &o_left);
            out.append(buffer, sizeof buffer - o_left);
            if (r == static_cast<std::size_t>(-1)) {
                if (errno == E2BIG) continue;
                iconv(_cd, nullptr, nullptr, nullptr, nullptr);
                return false;
            }
        }
        return true;
    }

private:
    iconv_t _cd;
};

bool is_utf8(const std::string& charset) {
    std::string c;
    for (char ch : charset) c += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return c == "utf-8" || c == "utf8";
}

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t utf8_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    if ((lead >> 3) == 0x1E) return 4;
    return 1;
}

std::uint32_t utf8_code_point(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    switch (s.size()) {
        case 2: return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
        case 3: return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
        case 4: return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
        default: return b(0);
    }
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-' || c == '~';
}

const char HEX[] = "0123456789ABCDEF";

}  // namespace

std::string encode_charset(std::string_view utf8, const std::string& charset) {
    // Clean the input first: invalid UTF-8 becomes U+FFFD.
    const std::string clean = decode_charset(utf8, "utf-8");
    if (is_utf8(charset)) return clean;
    Iconv cd(charset, "UTF-8");
    std::string out;
    std::size_t i = 0;
    while (i < clean.size()) {
        const std::size_t n = std::min(utf8_length(static_cast<unsigned char>(clean[i])), clean.size() - i);
        std::string piece = clean.substr(i, n);
        char* in = piece.data();
        std::size_t left = piece.size();
        std::string converted;
        if (cd.convert(in, left, converted)) {
            out += converted;
        } else {
            out += "&#" + std::to_string(utf8_code_point(piece)) + ";";
        }
        i += n;
    }
    return out;
}

std::string decode_charset(std::string_view bytes, const std::string& charset) {
    Iconv cd("UTF-8", is_utf8(charset) ? "UTF-8" : charset);
    std::string in_copy(bytes);
    char* in = in_copy.data();
    std::size_t left = in_copy.size();
    std::string out;
    out.reserve(in_copy.size());
    while (!cd.convert(in, left, out)) {
        out += "\xEF\xBF\xBD";
        ++in;
        --left;
    }
    return out;
}

std::string form_urlencode(const FormFields& fields, const std::string& charset) {
    std::string body;
    auto append = [&body](const std::string& bytes) {
        for (unsigned char c : bytes) {
            if (unreserved(c)) {
                body += static_cast<char>(c);
            } else if (c == ' ') {
                body += '+';
            } else {
                body += '%';
                body += HEX[c >> 4];
                body += HEX[c & 0xF];
            }
        }
    };
    bool first = true;
    for (const auto& [name, value] : fields) {
        if (!first) body += '&';
        first = false;
        append(encode_charset(name, charset));
        body += '=';
        append(encode_charset(value, charset));
    }
    return body;
}

std::string percent_encode(std::string_view utf8) {
    std::string out;
    for (unsigned char c : utf8) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        }
    }
    return out;
}

std::string decode_html_references(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '&') {
            out += text[i++];
            continue;
        }
        // Numeric: &#123; or &#x1F;
        if (i + 2 < text.size() && text[i + 1] == '#') {
            const bool hex = text[i + 2] == 'x' || text[i + 2] == 'X';
            std::size_t j = i + (hex ? 3 : 2);
            std::uint64_t cp = 0;
            const std::size_t digits_start = j;
            while (j < text.size() && (hex ? std::isxdigit(static_cast<unsigned char>(text[j]))
                                           : std::isdigit(static_cast<unsigned char>(text[j])))) {
                const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[j])));
                if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : c - 'a' + 10);
                ++j;
            }
            if (j > digits_start) {
                if (j < text.size() && text[j] == ';') ++j;
                append_utf8(out, cp > 0x10FFFF ? 0xFFFD : static_cast<std::uint32_t>(cp));
                i = j;
                continue;
            }
            out += text[i++];
            continue;
        }
        // Named: the longest name of the table that the text continues with.
        std::size_t best_len = 0;
        const char* best_text = nullptr;
        std::size_t j = i + 1;
        while (j < text.size() && j - i <= 32 && std::isalnum(static_cast<unsigned char>(text[j]))) ++j;
        const std::size_t alnum_end = j;
        for (std::size_t end = alnum_end; end > i + 1 && !best_text; --end) {
            for (bool with_semicolon : {true, false}) {
                if (with_semicolon && (end >= text.size() || text[end] != ';')) continue;
                std::string name(text.substr(i + 1, end - i - 1));
                if (with_semicolon) name += ';';
                const auto it = std::lower_bound(std::begin(ENTITIES), std::end(ENTITIES), name,
                                                 [](const Entity& e, const std::string& n) { return std::strcmp(e.name, n.c_str()) < 0; });
                if (it != std::end(ENTITIES) && name == it->name) {
                    best_len = name.size() + 1;
                    best_text = it->text;
                    break;
                }
            }
        }
        if (best_text) {
            out += best_text;
            i += best_len;
        } else {
            out += text[i++];
        }
    }
    return out;
}

}  // namespace corvan::forum
