#pragma once

// The INN news server that scripts/inn-setup.sh starts on loopback.

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace corvan::test {

inline constexpr const char* INN_HOST = "127.0.0.1";
inline constexpr const char* INN_TLS_HOST = "localhost";  // the name on the server certificate
inline constexpr int INN_PLAIN_PORT = 119;                 // no login needed from localhost
inline constexpr int INN_TLS_PORT = 563;                   // AUTHINFO required
inline constexpr const char* INN_USER = "corvan";
inline constexpr const char* INN_PASSWORD = "corvan-test";
inline constexpr const char* INN_CA_FILE = "/etc/news/corvan-test/ca.pem";
inline constexpr const char* INN_GROUP = "alt.binaries.test";

// True when something accepts connections on the given loopback port.
bool port_open(const std::string& host, int port);

// Put `CORVAN_REQUIRE_INN();` at the top of a test that needs the server: skips when
// INN is not running, unless CORVAN_REQUIRE_INN=1 (CI), where the test fails instead.
#define CORVAN_REQUIRE_INN()                                                              \
    do {                                                                                  \
        if (!::corvan::test::port_open(::corvan::test::INN_HOST, ::corvan::test::INN_PLAIN_PORT) || \
            !::corvan::test::port_open(::corvan::test::INN_HOST, ::corvan::test::INN_TLS_PORT)) {   \
            const char* req = std::getenv("CORVAN_REQUIRE_INN");                          \
            if (req && std::string(req) == "1") FAIL() << "INN is not running (scripts/inn-setup.sh)"; \
            GTEST_SKIP() << "INN is not running; start it with scripts/inn-setup.sh";     \
        }                                                                                 \
    } while (0)

}  // namespace corvan::test
