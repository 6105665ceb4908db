/*
 * Runs a cookie session against the web interface. `send` is the one way out: it adds the stored
 * cookies to a request and stores those the answer sets, so a successful `connect` gives the later
 * calls their login. The reading methods build a request, check status and JSON shape, and filter
 * names and paths before returning them. `_connected` just records the last login or logout for
 * `is_connected`; the reading methods do not consult it. The mutex covers the cookies and that
 * flag, not the network exchange.
 */
#include "app/api/qbittorrent_api.h"

#include "core/system/logging.h"
#include "core/system/text.h"

CORVAN_MODULE_LOGGER("src.api.qbittorrent_api")

namespace corvan {

namespace {

using namespace std::chrono_literals;
constexpr const char* LOGGER = "src.api.qbittorrent_api";

// Whether a path holds a ".." step between separators ("/" or "\").
bool has_parent_step(const std::string& path) {
    std::size_t start = 0;
    // `<=` lets `start` reach the end after a trailing separator, where `substr` still gives an
    // empty step. Whole steps are compared: "a/../b" splits into "a", ".." and matches, while
    // "a..b" is one step and does not.
    while (start <= path.size()) {
        const auto end = path.find_first_of("/\\", start);
        const auto step = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (step == "..") return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

}  // namespace

QBittorrentAPI::QBittorrentAPI(std::string url, std::string username, std::string password)
    : _url(remote::strip_trailing_slashes(std::move(url))), _username(std::move(username)), _password(std::move(password)) {}

bool QBittorrentAPI::safe_content_name(const std::string& name) {
    if (name.empty() || name.find('\0') != std::string::npos) return false;
    if (name.front() == '/' || name.front() == '\\') return false;
    // A drive letter ("C:...") is absolute on Windows.
    if (name.size() >= 2 && name[1] == ':') return false;
    return !has_parent_step(name);
}

bool QBittorrentAPI::safe_save_path(const std::string& path) {
    // Unlike a content name, a save path may be absolute or empty; `get_save_path` uses the empty
    // text for a torrent without one.
    return path.find('\0') == std::string::npos && !has_parent_step(path);
}

net::HttpResponse QBittorrentAPI::send(net::HttpRequest request) const {
    _plain_http.check(LOGGER, "qBittorrent", _url);
    {
        // Held just while the header is built. Keeping it through `fetch` would make concurrent
        // calls wait for each other's exchange, and `_mutex` is not recursive, so callers must not
        // hold it when they call `send`.
        std::lock_guard lock(_mutex);
        std::string cookie;
        for (const auto& [name, value] : _cookies) cookie += (cookie.empty() ? "" : "; ") + name + "=" + value;
        if (!cookie.empty()) request.headers.emplace_back("Cookie", cookie);
    }
    auto response = net::HttpClient::fetch(request);
    std::lock_guard lock(_mutex);
    for (const auto& [name, value] : response.headers) {
        if (to_lower(name) != "set-cookie") continue;
        // Keeps the part before the first ";": "SID=abc; path=/" is stored as key "SID" with value
        // "abc", and the attributes are dropped. Without a ";" `find` gives npos and the whole
        // value is taken.
        const std::string pair = value.substr(0, value.find(';'));
        const auto eq = pair.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trim(std::string_view(pair).substr(0, eq));
        // Key and value are written into a later Cookie header, where a line end would start a new
        // header and a ";" a new cookie. Such a cookie is skipped and the rest of the answer is
        // still used.
        if (key.empty() || key.find_first_of("\r\n;, ") != std::string::npos) continue;
        const std::string val = trim(std::string_view(pair).substr(eq + 1));
        if (val.find_first_of("\r\n;") != std::string::npos) continue;
        // A cookie set again under the same name replaces the old value.
        _cookies[key] = val;
    }
    return response;
}

bool QBittorrentAPI::connect() {
    try {
        auto request = remote::make_request("POST", _url + "/api/v2/auth/login", 10s, _net);
        request.body = remote::form_encode({{"username", _username}, {"password", _password}});
        request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        const auto response = send(std::move(request));
        // Both tests are needed: qBittorrent can refuse a login with status 200 and another body,
        // so the status alone does not prove a session.
        const bool ok = response.status == 200 && response.body == "Ok.";
        {
            std::lock_guard lock(_mutex);
            _connected = ok;
        }
        if (ok) {
            log()->info("qBittorrent: Connected.");
        } else {
            log()->warn("qBittorrent: Login failed ({})", response.status);
        }
        return ok;
    } catch (const std::exception& e) {
        log()->error("qBittorrent: Connection error: {}", remote::mask(e.what(), {_password}));
    }
    return false;
}

void QBittorrentAPI::disconnect() {
    try {
        // Goes through `send` because the server needs the session cookie to know which session to
        // end.
        send(remote::make_request("POST", _url + "/api/v2/auth/logout", 5s, _net));
    } catch (const std::exception&) {
        // The session ends here whatever the server heard.
    }
    // Reached after a failed logout too, since the handler above swallows the exception.
    std::lock_guard lock(_mutex);
    _connected = false;
}

bool QBittorrentAPI::is_connected() const {
    std::lock_guard lock(_mutex);
    return _connected;
}

std::vector<Json> QBittorrentAPI::get_completed() const {
    try {
        const auto response = send(remote::make_request(
            "GET", remote::with_query(_url + "/api/v2/torrents/info", {{"filter", "completed"}}), 10s, _net));
        if (response.status != 200) return {};
        const Json list = remote::decode_json(response.body);
        // Caught below, so a wrong shape is logged and gives an empty list, as a failed exchange
        // does.
        if (!list.is_array()) throw std::runtime_error("qBittorrent answer is not a list");
        return {list.begin(), list.end()};
    } catch (const std::exception& e) {
        log()->error("qBittorrent: Error fetching torrents: {}", remote::mask(e.what(), {_password}));
    }
    return {};
}

std::vector<std::string> QBittorrentAPI::get_content_paths(const std::string& torrent_hash) const {
    try {
        const auto response = send(remote::make_request(
            "GET", remote::with_query(_url + "/api/v2/torrents/files", {{"hash", torrent_hash}}), 10s, _net));
        if (response.status != 200) return {};
        const Json list = remote::decode_json(response.body);
        if (!list.is_array()) throw std::runtime_error("qBittorrent answer is not a list");
        std::vector<std::string> names;
        for (const auto& entry : list) {
            const auto it = entry.is_object() ? entry.find("name") : entry.end();
            // `is_object` comes first because `find` has meaning for objects alone. One malformed
            // entry discards the whole answer, since the throw leaves the loop; a well-formed but
            // refused name costs just that name. The list may therefore be shorter than the
            // torrent's real file list.
            if (!entry.is_object() || it == entry.end() || !it->is_string()) {
                throw std::runtime_error("qBittorrent answer: a file entry without a name");
            }
            const std::string name = it->get<std::string>();
            if (!safe_content_name(name)) {
                log()->warn("qBittorrent: refused a file name from the server that leaves the save path: {}", name);
                continue;
            }
            names.push_back(name);
        }
        return names;
    } catch (const std::exception& e) {
        log()->error("qBittorrent: Error fetching content: {}", remote::mask(e.what(), {_password}));
    }
    return {};
}

std::optional<std::string> QBittorrentAPI::get_save_path(const std::string& torrent_hash) const {
    try {
        const auto response = send(remote::make_request(
            "GET", remote::with_query(_url + "/api/v2/torrents/info", {{"hashes", torrent_hash}}), 10s, _net));
        if (response.status != 200) return std::nullopt;
        const Json list = remote::decode_json(response.body);
        // An empty list means that the server knows no torrent with this hash; the test must also
        // come before `front()`, which needs an element.
        if (!list.is_array() || list.empty() || !list.front().is_object()) return std::nullopt;
        const auto it = list.front().find("save_path");
        // Callers can tell two cases apart: an empty string means the torrent exists but reports
        // no save path, no value means the lookup failed or the path was refused.
        if (it == list.front().end() || it->is_null()) return std::string();
        if (!it->is_string()) return std::nullopt;
        const std::string path = it->get<std::string>();
        if (!safe_save_path(path)) {
            log()->warn("qBittorrent: refused a save path from the server that holds a '..' step: {}", path);
            return std::nullopt;
        }
        return path;
    } catch (const std::exception&) {
        // No value, quietly, on every failure.
    }
    return std::nullopt;
}

}  // namespace corvan
