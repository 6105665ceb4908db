#pragma once

// MyJDownloaderAPI: client of the MyJDownloader remote-control service: login with the
// account's e-mail address and password (plain JSON members over HTTPS), the device list,
// one device's finished links and packages, logout. After the login the session token,
// sent as query parameter "sessiontoken", is the only credential. The API base defaults
// to MYJ_API_BASE; it must be https (the password and the token never go out in clear).
//
// Note: the live service expects signed, encrypted requests (application key, request
// number, HMAC signature); these plain requests follow the simple form and are refused
// there — this client talks to services that accept the plain form.
//
// Failures: request errors are caught per operation, logged once on
// "src.api.myjdownloader_api" with password and token masked, and give false, an empty
// list or nothing. Threads: the token is guarded by a mutex; each call blocks its caller.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/api/remote_client.h"
#include "core/system/json.h"

namespace corvan {

inline constexpr const char* MYJ_API_BASE = "https://api.jdownloader.org";

class MyJDownloaderAPI {
public:
    MyJDownloaderAPI(std::string email, std::string password, std::string api_base = MYJ_API_BASE);

    void set_net(remote::ClientNet net) { _net = std::move(net); }

    bool connect();
    void disconnect();
    std::vector<Json> get_devices() const;
    std::vector<Json> get_completed_links(const std::string& device_id) const;
    std::vector<Json> get_packages(const std::string& device_id) const;
    bool is_connected() const;

private:
    std::optional<std::string> token() const;
    std::vector<Json> query(const std::string& method, const std::string& path, const Json* body, const char* member,
                            const char* error_prefix, std::chrono::seconds timeout) const;
    std::string masked(const std::string& text) const;

    std::string _email;
    std::string _password;
    std::string _api_base;
    remote::ClientNet _net;
    mutable std::mutex _mutex;
    std::optional<std::string> _session_token;  // guarded by _mutex
};

}  // namespace corvan
