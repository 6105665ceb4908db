/*
 * Runs one NNTP login and QUIT against a server and folds the outcome into a result value. The
 * steps share one try block, so the first that throws ends the test, and what was filled before it
 * stays: after a failed QUIT, latency and greeting are present while ok is false.
 */
#include "gui/tabs/settings/provider_test.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>

#include "engine/safeguards/connection_budget.h"

namespace corvan {

ProviderTestResult run_provider_test(const ProviderTestInput& input, const NntpConnectOptions& given) {
    ProviderTestResult result;
    // A test answers within the connect time, also when a server goes silent after login.
    NntpConnectOptions options = given;
    options.io_timeout = std::min(options.io_timeout, options.connect_timeout);
    try {
        ConnectionBudget::Grant grant;
        if (input.budget) {
            grant = input.budget->acquire(input.host, std::max(1, input.connections), "test", "both",
                                          options.connect_timeout, options.stop);
            if (!grant) throw std::runtime_error("time-out: every connection of the provider is in use");
        }
        // The clock starts after the budget wait, so queueing for a free connection does not count
        // as latency.
        const auto started = std::chrono::steady_clock::now();
        auto conn = NntpConnection::open(input.host, input.port, input.username, input.password, input.ssl, options);
        result.latency_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        result.welcome = conn->greeting();
        conn->putcmd("QUIT");
        (void)conn->getresp();
        conn->close();
        result.ok = true;
    } catch (const std::exception& e) {
        result.error = e.what();
        result.cancelled = options.stop.stop_requested();
        // Matches the start of the text only, as in the one thrown above; a stop request outranks
        // it.
        result.timed_out = !result.cancelled && result.error.rfind("time-out", 0) == 0;
    } catch (...) {
        result.error = "unknown error";
    }
    return result;
}

}  // namespace corvan
