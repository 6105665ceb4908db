#include "utils/utf8.h"

#include "core/system/text.h"

namespace corvan {

namespace {

// What a lead byte asks of the bytes after it: the sequence's length (0 when the byte
// cannot start one) and the range of the second byte, which rules out overlong forms,
// surrogates and code points above U+10FFFF; later bytes are 0x80..0xBF.
struct Lead {
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
};

Lead lead_of(unsigned char c) {
    Lead lead;
    if (c >= 0xC2 && c <= 0xDF) {
        lead.len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        lead.len = 3;
        if (c == 0xE0) lead.lo = 0xA0;
        if (c == 0xED) lead.hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        lead.len = 4;
        if (c == 0xF0) lead.lo = 0x90;
        if (c == 0xF4) lead.hi = 0x8F;
    }
    return lead;
}

}  // namespace

std::string sanitize_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        const auto [len, lo, hi] = lead_of(c);
        // Maximal valid prefix: one replacement character per broken sequence.
        std::size_t k = 1;
        if (len > 0) {
            while (k < len && i + k < n) {
                unsigned char b = p[i + k];
                unsigned char want_lo = k == 1 ? lo : 0x80;
                unsigned char want_hi = k == 1 ? hi : 0xBF;
                if (b < want_lo || b > want_hi) {
                    break;
                }
                ++k;
            }
        }
        if (len > 0 && k == len) {
            out.append(text.substr(i, len));
        } else {
            out.append("\xEF\xBF\xBD");
        }
        i += k;
    }
    return out;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string escape_invalid_utf8(std::string_view text, bool escape_percent) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = text_detail::utf8_unit_at(text, i).length;
        if (len == 0 || (escape_percent && text[i] == '%')) {
            const auto b = static_cast<unsigned char>(text[i]);
            out.push_back('%');
            out.push_back(HEX[b >> 4]);
            out.push_back(HEX[b & 0x0F]);
            ++i;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::optional<std::string> unescape_bytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

std::size_t utf8_length(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) {
            ++n;
        }
    }
    return n;
}

std::string utf8_prefix(std::string_view text, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == n) {
                return std::string(text.substr(0, i));
            }
            ++count;
        }
    }
    return std::string(text);
}

std::string utf8_cut(std::string_view text, std::size_t n) {
    std::string head = utf8_prefix(text, n);
    if (head.size() < text.size()) head += "\u2026";
    return head;
}

}  // namespace corvan
