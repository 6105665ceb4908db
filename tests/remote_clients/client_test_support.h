#pragma once

// Pieces the client tests share: reading a recorded query or form body back into pairs,
// the real servers that scripts/clients-setup.sh starts, and the check that a test needs
// one of them (skipped when it is not running, a failure under CORVAN_REQUIRE_INN=1 as in CI).

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/inn.h"

namespace corvan::testing {

inline constexpr int NZBGET_PORT = 16789;
inline constexpr int QBITTORRENT_PORT = 18080;
inline constexpr const char* CLIENTS_USER = "corvan";
inline constexpr const char* CLIENTS_PASSWORD = "corvan-test";

inline std::string url_decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// "a=1&b=2" -> {{"a","1"},{"b","2"}}, decoded.
inline std::vector<std::pair<std::string, std::string>> pairs_of(const std::string& query) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t start = 0;
    while (start < query.size()) {
        auto end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string item = query.substr(start, end - start);
        const auto eq = item.find('=');
        out.emplace_back(url_decode(item.substr(0, eq)), eq == std::string::npos ? "" : url_decode(item.substr(eq + 1)));
        start = end + 1;
    }
    return out;
}

}  // namespace corvan::testing

#define CORVAN_REQUIRE_CLIENT_SERVER(port, what)                                                   \
    do {                                                                                           \
        if (!::corvan::test::port_open("127.0.0.1", port)) {                                       \
            const char* req = std::getenv("CORVAN_REQUIRE_INN");                                   \
            if (req && std::string(req) == "1") FAIL() << what << " is not running (scripts/clients-setup.sh)"; \
            GTEST_SKIP() << what << " is not running; start it with scripts/clients-setup.sh";    \
        }                                                                                          \
    } while (0)
