#include "app/forum/forum_engine.h"

#include <cctype>
#include <stdexcept>

#include "app/forum/vbulletin3.h"

namespace corvan::forum {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form-data decoding of one query piece: "+" is a blank, %XX a byte.
std::string form_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
                   hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

std::pair<std::string, std::string> BaseForumEngine::parse_forum_url(const std::string& url) {
    std::string rest = url;
    if (const auto hash = rest.find('#'); hash != std::string::npos) rest.erase(hash);
    std::string scheme;
    if (!rest.empty() && std::isalpha(static_cast<unsigned char>(rest[0]))) {
        const auto colon = rest.find(':');
        if (colon != std::string::npos) {
            bool ok = true;
            for (std::size_t i = 0; i < colon; ++i) {
                const char c = rest[i];
                if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') ok = false;
            }
            if (ok) {
                for (std::size_t i = 0; i < colon; ++i) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(rest[i])));
                rest.erase(0, colon + 1);
            }
        }
    }
    std::string authority;
    if (rest.rfind("//", 0) == 0) {
        const auto end = rest.find_first_of("/?", 2);
        authority = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
        rest.erase(0, end == std::string::npos ? rest.size() : end);
    }
    std::string query;
    if (const auto q = rest.find('?'); q != std::string::npos) {
        query = rest.substr(q + 1);
        rest.erase(q);
    }
    std::string forum_id;
    std::size_t start = 0;
    while (start <= query.size() && forum_id.empty()) {
        const auto amp = query.find('&', start);
        const std::string piece = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        if (const auto eq = piece.find('='); eq != std::string::npos) {
            const std::string value = form_decode(std::string_view(piece).substr(eq + 1));
            if (form_decode(std::string_view(piece).substr(0, eq)) == "f" && !value.empty()) forum_id = value;
        }
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    std::string base_path = rest;
    if (const auto slash = rest.rfind('/'); slash != std::string::npos) base_path = rest.substr(0, slash);
    return {scheme + "://" + authority + base_path, forum_id};
}

std::vector<std::string> available_engines() { return {VBulletin3Engine::ENGINE_NAME}; }

std::string effective_engine_name(const std::string& stored) {
    return stored.empty() ? available_engines().front() : stored;
}

std::unique_ptr<BaseForumEngine> get_engine(const std::string& engine_name, const EngineOptions& options) {
    if (engine_name == VBulletin3Engine::ENGINE_NAME) return std::make_unique<VBulletin3Engine>(options);
    throw std::invalid_argument("Unknown forum engine: " + engine_name);
}

}  // namespace corvan::forum
