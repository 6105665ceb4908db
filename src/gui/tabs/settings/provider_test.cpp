#include "gui/tabs/settings/provider_test.h"

#include <chrono>
#include <exception>

namespace corvan {

ProviderTestResult run_provider_test(const ProviderTestInput& input, const NntpConnectOptions& options) {
    ProviderTestResult result;
    try {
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
    } catch (...) {
        result.error = "unknown error";
    }
    return result;
}

}  // namespace corvan
