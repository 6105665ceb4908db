#pragma once

// The provider page's connection test: one NNTP connection to a server with exactly the
// dialogue, time-outs and checks of the upload engine (NntpConnection: implicit TLS with
// certificate and host-name verification against the program's trust store, greeting,
// capabilities, AUTHINFO USER/PASS when a user name is given), ended by QUIT, whose reply
// must be accepted.
//
// Threads: blocking; the page runs it on an owned worker thread, never on the interface
// thread. Any thread may call it; it shares nothing.
// Failure rules: never throws. A failure comes back as the error text of the step that
// failed: the server's own reply line for refused greetings and logins, the system's or
// the TLS library's text for connection and certificate failures. The password never
// appears in a result.

#include <string>

#include "engine/nntp/nntp_connection.h"

namespace corvan {

class ConnectionBudget;

struct ProviderTestInput {
    std::string host;
    int port = 563;
    std::string username;
    std::string password;
    bool ssl = true;
    // The program's connection budget and the provider's count: the test's one connection
    // is taken as the user "test" beside uploads, downloads and backups on the same host.
    ConnectionBudget* budget = nullptr;
    int connections = 1;
};

struct ProviderTestResult {
    bool ok = false;
    double latency_ms = 0.0;  // connection, TLS, greeting, capabilities and login; not QUIT
    std::string welcome;      // the greeting line
    std::string error;        // why it failed ("" when ok)
    bool timed_out = false;   // a step got no answer within the connect time-out
    bool cancelled = false;   // ended by the stop token
};

// Every wait, the closing QUIT included, is bounded by `options.connect_timeout`; a stop
// request on `options.stop` ends the test within 100 ms.
ProviderTestResult run_provider_test(const ProviderTestInput& input, const NntpConnectOptions& options = {});

}  // namespace corvan
