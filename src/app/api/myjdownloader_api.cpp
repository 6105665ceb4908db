/*
 * Logs in to a remote-control service, keeps the session token from the answer and sends that
 * token with the later list requests and the logout. connect() has to succeed before the lists can
 * hold anything. The other operations work on a copy of the token and hold no lock during a
 * request, so a slow service does not block threads that only ask for the state. The three lists
 * share query(), which turns a missing token, a status other than 200 or a caught exception into
 * an empty list; an empty list alone therefore does not prove that there was nothing to report.
 */
#include "app/api/myjdownloader_api.h"

#include "core/system/logging.h"
#include "utils/system_utils.h"

CORVAN_MODULE_LOGGER("src.api.myjdownloader_api")

namespace corvan {

namespace {

using namespace std::chrono_literals;

// A device identifier as one path segment: the service's hex identifiers stay as they
// are; anything that could not stand in a URL path (a blank, "/", "?", "#") is
// percent-encoded, so an identifier never changes which request is made.
std::string device_segment(const std::string& device_id) { return system_utils::percent_encode(device_id); }

}  // namespace

// The base loses its trailing slashes because each path appended later begins with one.
MyJDownloaderAPI::MyJDownloaderAPI(std::string email, std::string password, std::string api_base)
    : _email(std::move(email)), _password(std::move(password)), _api_base(remote::strip_trailing_slashes(std::move(api_base))) {}

// Gives a copy, so the caller can go on using it after another thread has replaced or reset the
// token. The mutex is not recursive: neither this nor masked(), which calls it, may run while
// _mutex is held.
std::optional<std::string> MyJDownloaderAPI::token() const {
    std::lock_guard lock(_mutex);
    return _session_token;
}

// Looks only at the stored token and sends nothing, so a session that the service has ended still
// counts as connected here.
bool MyJDownloaderAPI::is_connected() const { return token().has_value(); }

std::string MyJDownloaderAPI::masked(const std::string& text) const {
    return remote::mask(text, {_password, token().value_or(std::string())});
}

bool MyJDownloaderAPI::connect() {
    try {
        auto request = remote::make_request("POST", _api_base + "/my/connect", 15s, _net);
        // The password is a body member: the address must be https, also after redirects.
        request.https_only = true;
        Json body = Json::object();
        body["email"] = _email;
        body["password"] = _password;
        request.body = body.dump();
        request.headers.emplace_back("Content-Type", "application/json");
        const auto response = net::HttpClient::fetch(request);
        if (response.status == 200) {
            const Json answer = remote::decode_json(response.body);
            if (!answer.is_object()) throw std::runtime_error("MyJDownloader answer is not a JSON object");
            // A missing or null member leaves this unset; a value that is not a string is kept in
            // its JSON form, so the number 42 becomes "42".
            std::optional<std::string> fresh;
            if (const auto it = answer.find("sessiontoken"); it != answer.end() && !it->is_null()) {
                fresh = it->is_string() ? it->get<std::string>() : it->dump();
            }
            {
                // The scope ends the lock before anything is logged. An answer with status 200 but
                // no token clears an earlier token, while a refused login or an exception before
                // this point leaves it in place.
                std::lock_guard lock(_mutex);
                _session_token = fresh;
            }
            if (fresh && !fresh->empty()) {
                log()->info("MyJDownloader: Connected.");
                return true;
            }
        }
        // Also reached when the status is 200 but no usable token came, so the log can read "Login
        // failed (200)".
        log()->warn("MyJDownloader: Login failed ({})", response.status);
        return false;
    } catch (const std::exception& e) {
        log()->error("MyJDownloader: Connection error: {}", masked(e.what()));
    }
    return false;
}

void MyJDownloaderAPI::disconnect() {
    const auto held = token();
    if (held && !held->empty()) {
        try {
            auto request = remote::make_request(
                "POST", remote::with_query(_api_base + "/my/disconnect", {{"sessiontoken", *held}}), 5s, _net);
            // The token is part of the address, so this request needs https just as the login
            // does.
            request.https_only = true;
            net::HttpClient::fetch(request);
        } catch (const std::exception&) {
            // The session ends here whatever the service heard.
        }
    }
    // Taken only after the request: holding it earlier would make other threads wait up to the
    // whole time limit.
    std::lock_guard lock(_mutex);
    _session_token.reset();
}

// `member` names the array to take from the answer, and a null `body` sends the request without
// one. A wrong top-level shape is logged with `error_prefix`; a refused status or a missing array
// gives an empty list without a log entry.
std::vector<Json> MyJDownloaderAPI::query(const std::string& method, const std::string& path, const Json* body,
                                          const char* member, const char* error_prefix,
                                          std::chrono::seconds timeout) const {
    const auto held = token();
    if (!held || held->empty()) return {};
    try {
        auto request =
            remote::make_request(method, remote::with_query(_api_base + path, {{"sessiontoken", *held}}), timeout, _net);
        request.https_only = true;
        if (body) {
            request.body = body->dump();
            request.headers.emplace_back("Content-Type", "application/json");
        }
        const auto response = net::HttpClient::fetch(request);
        if (response.status != 200) return {};
        const Json answer = remote::decode_json(response.body);
        if (!answer.is_object()) throw std::runtime_error("MyJDownloader answer is not a JSON object");
        const auto it = answer.find(member);
        if (it == answer.end() || !it->is_array()) return {};
        return {it->begin(), it->end()};
    } catch (const std::exception& e) {
        log()->error("{}{}", error_prefix, masked(e.what()));
    }
    return {};
}

std::vector<Json> MyJDownloaderAPI::get_devices() const {
    return query("GET", "/my/listdevices", nullptr, "list", "MyJDownloader: Devices error: ", 10s);
}

std::vector<Json> MyJDownloaderAPI::get_completed_links(const std::string& device_id) const {
    Json body = Json::object();
    body["finished"] = true;
    body["running"] = false;
    body["bytesTotal"] = true;
    body["saveTo"] = true;
    // An identifier "a/b" gives "/device/a%2Fb/downloadsV2/queryLinks". The pointer to the local
    // body is enough, since query() serialises it before it returns.
    return query("POST", "/device/" + device_segment(device_id) + "/downloadsV2/queryLinks", &body, "data",
                 "MyJDownloader: Links error: ", 15s);
}

std::vector<Json> MyJDownloaderAPI::get_packages(const std::string& device_id) const {
    Json body = Json::object();
    body["finished"] = true;
    body["saveTo"] = true;
    body["bytesTotal"] = true;
    return query("POST", "/device/" + device_segment(device_id) + "/downloadsV2/queryPackages", &body, "data",
                 "MyJDownloader: Packages error: ", 15s);
}

}  // namespace corvan
