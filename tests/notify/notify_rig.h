#pragma once

// A loopback HTTPS server that records requests, and a dispatcher whose public service
// addresses and trust point at it.

#include <string>

#include "app/notify/webhook_dispatcher.h"
#include "support/http_server.h"
#include "support/scratch_dir.h"

namespace corvan::testing {

struct NotifyRig {
    ScratchDir dir{"corvan-notify"};
    HttpServer server{HttpServer::Tls::Yes};
    std::string ca = (dir / "ca.pem").string();

    NotifyRig() { server.write_ca(ca); }

    webhook::Endpoints endpoints(std::chrono::seconds timeout = std::chrono::seconds(15)) const {
        webhook::Endpoints ep;
        ep.ntfy_url = server.url("");
        ep.telegram_api = server.url("/tg");
        ep.ca_file = ca;
        ep.timeout = timeout;
        return ep;
    }
    webhook::SendContext context(std::chrono::seconds timeout = std::chrono::seconds(15)) const {
        return webhook::SendContext{endpoints(timeout), {}};
    }
};

// The value of header `name` in a recorded request head ("" when absent).
inline std::string header_of(const std::string& head, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const auto pos = head.find(key);
    if (pos == std::string::npos) return "";
    const auto start = pos + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
}

inline std::string request_line(const std::string& head) { return head.substr(0, head.find("\r\n")); }

}  // namespace corvan::testing
