#include "utils/nzblnk_parser.h"

#include <map>

#include "core/system/logging.h"
#include "core/system/secret_mask.h"
#include "core/system/text.h"
#include "utils/utf8.h"

namespace corvan {

CORVAN_MODULE_LOGGER("src.utils.nzblnk_parser")

namespace {

constexpr std::string_view SCHEME = "nzblnk:";
constexpr std::size_t LOG_LINK_CHARS = 80;
constexpr std::size_t LOG_HEADER_CHARS = 20;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; "+" becomes a blank only when plus_as_space. The bytes are
// read as UTF-8, broken sequences becoming U+FFFD; a "%" without two hex digits
// stays as it is.
std::string percent_decode(std::string_view s, bool plus_as_space) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]);
            int lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_as_space && c == '+' ? ' ' : c);
    }
    return sanitize_utf8(out);
}

// The query after the scheme, "//" and the leading "?" characters.
std::string_view query_of(std::string_view trimmed) {
    std::string_view rest = trimmed.substr(SCHEME.size());
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
    }
    while (!rest.empty() && rest.front() == '?') {
        rest.remove_prefix(1);
    }
    return rest;
}

bool has_scheme(std::string_view text) {
    if (text.size() < SCHEME.size()) {
        return false;
    }
    for (std::size_t i = 0; i < SCHEME.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + 32);
        }
        if (c != SCHEME[i]) {
            return false;
        }
    }
    return true;
}

// Form-urlencoded fields: name -> values in order; empty fields skipped, a
// field without "=" has an empty value.
std::map<std::string, std::vector<std::string>> parse_query(std::string_view query) {
    std::map<std::string, std::vector<std::string>> fields;
    std::size_t pos = 0;
    while (pos <= query.size()) {
        std::size_t amp = query.find('&', pos);
        if (amp == std::string_view::npos) {
            amp = query.size();
        }
        std::string_view field = query.substr(pos, amp - pos);
        if (!field.empty()) {
            std::size_t eq = field.find('=');
            std::string_view name = eq == std::string_view::npos ? field : field.substr(0, eq);
            std::string_view value = eq == std::string_view::npos ? std::string_view() : field.substr(eq + 1);
            fields[percent_decode(name, true)].push_back(percent_decode(value, true));
        }
        pos = amp + 1;
    }
    return fields;
}

}  // namespace

std::string _first(const std::vector<std::string>& lst) {
    return lst.empty() ? std::string() : lst.front();
}

std::string mask_nzblnk_password(std::string_view link) {
    // The log mask splits a link exactly as parse_query does; a query given without the
    // scheme is masked as the link it belongs to.
    if (has_scheme(link)) return logging::mask_nzblnk(link);
    const std::string masked = logging::mask_nzblnk(std::string(SCHEME) + std::string(link));
    return masked.substr(SCHEME.size());
}

std::string strip_nzblnk_password(std::string_view link) {
    const std::string_view trimmed = trim_view(link);
    if (!has_scheme(trimmed)) return std::string(link);
    const std::string_view query = query_of(trimmed);
    std::string out(trimmed.substr(0, trimmed.size() - query.size()));
    bool first = true;
    std::size_t pos = 0;
    while (pos <= query.size()) {
        std::size_t amp = query.find('&', pos);
        if (amp == std::string_view::npos) amp = query.size();
        const std::string_view field = query.substr(pos, amp - pos);
        pos = amp + 1;
        if (field.empty()) continue;
        const std::size_t eq = field.find('=');
        const std::string_view name = eq == std::string_view::npos ? field : field.substr(0, eq);
        // The same key rule as parse_query: "%70" and "p" name the password.
        if (percent_decode(name, true) == "p") continue;
        if (!first) out += '&';
        out.append(field);
        first = false;
    }
    return out;
}

std::optional<NzblnkLink> parse_nzblnk(std::string_view uri) {
    try {
        if (uri.empty()) {
            return std::nullopt;
        }
        const std::string_view trimmed = trim_view(uri);
        if (!has_scheme(trimmed)) {
            return std::nullopt;
        }

        std::map<std::string, std::vector<std::string>> fields;
        try {
            fields = parse_query(query_of(trimmed));
        } catch (const std::exception& e) {
            log()->warn("NZBLNK parse error: {}", e.what());
            return std::nullopt;
        }
        auto first_of = [&](const std::string& name) {
            auto it = fields.find(name);
            return it == fields.end() ? std::string() : _first(it->second);
        };
        NzblnkLink link{first_of("t"), first_of("h"), first_of("p"), first_of("g")};

        if (link.title.empty() && link.header.empty()) {
            log()->warn("NZBLNK: Missing both title and header in: {}",
                        utf8_prefix(mask_nzblnk_password(trimmed), LOG_LINK_CHARS));
            return std::nullopt;
        }
        // Links are often encoded twice on their way through forums; each value
        // is decoded once more ("+" stays).
        for (std::string* v : {&link.title, &link.header, &link.password, &link.group}) {
            if (!v->empty()) {
                *v = percent_decode(*v, false);
            }
        }
        // The link's password, as it reaches the unpacking and its texts, is masked by value
        // for the rest of the run.
        if (!link.password.empty()) secret_mask::take_secrets({link.password});
        log()->info("NZBLNK parsed: title='{}', header='{}...', password={}", link.title,
                    utf8_prefix(link.header, LOG_HEADER_CHARS), link.password.empty() ? "NONE" : "***");
        return link;
    } catch (const std::exception& e) {
        // Nothing reaches the caller for any text.
        try {
            log()->warn("NZBLNK parse error: {}", e.what());
        } catch (...) {
        }
        return std::nullopt;
    }
}

}  // namespace corvan
