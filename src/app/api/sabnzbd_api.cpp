/*
 * Wraps each call to the server in the same sequence: the plain-HTTP check, a query holding mode,
 * key and JSON output, one fetch, a status test, then a tolerant read of the decoded map.
 * Exceptions end inside the call that raised them, so callers see only a bool, an optional or a
 * list. Queue and history share one reader and differ only in mode, member name and extra
 * parameters.
 */
#include "app/api/sabnzbd_api.h"

#include "core/system/logging.h"

CORVAN_MODULE_LOGGER("src.api.sabnzbd_api")

namespace corvan {

namespace {

using namespace std::chrono_literals;
constexpr const char* LOGGER = "src.api.sabnzbd_api";

// The member `key` of a map; `fallback` when missing. Anything but a map around it is an
// answer of another shape.
Json member_or(const Json& parent, const char* key, Json fallback) {
    // The throw lands in the calling method's own catch: the connection test and the NZB hand-off
    // log it, the list reads turn it into an empty list.
    if (!parent.is_object()) throw std::runtime_error(std::string("SABnzbd answer: no map around '") + key + "'");
    const auto it = parent.find(key);
    // Only a missing member gets the fallback. One that is present but null comes back as null, so
    // callers still test the type.
    return it == parent.end() ? fallback : *it;
}

}  // namespace

SABnzbdAPI::SABnzbdAPI(std::string url, std::string api_key)
    : _url(remote::strip_trailing_slashes(std::move(url))), _api_key(std::move(api_key)) {}

std::string SABnzbdAPI::masked(const std::string& text, const std::string& password) const {
    // The key is part of every request URL, so an exception text quoting that URL would otherwise
    // put it in the log.
    return remote::mask(text, {_api_key, password});
}

bool SABnzbdAPI::test_connection() const {
    try {
        _plain_http.check(LOGGER, "SABnzbd", _url);
        const auto url = remote::with_query(_url + "/api", {{"mode", "version"}, {"apikey", _api_key}, {"output", "json"}});
        const auto response = net::HttpClient::fetch(remote::make_request("GET", url, 10s, _net));
        if (response.status != 200) return false;
        const Json answer = remote::decode_json(response.body);
        // A map without this member still counts as connected: `{}` logs "vunknown" and returns
        // true.
        Json version = member_or(answer, "version", "unknown");
        log()->info("SABnzbd: Connected (v{})", version.is_string() ? version.get<std::string>() : version.dump());
        return true;
    } catch (const std::exception& e) {
        log()->error("SABnzbd: Connection error: {}", masked(e.what()));
    }
    return false;
}

std::optional<std::string> SABnzbdAPI::send_nzb(const std::filesystem::path& nzb_path, const std::string& category,
                                                const std::string& password) const {
    try {
        _plain_http.check(LOGGER, "SABnzbd", _url);
        // The file is read whole and closed before the request goes out.
        const std::string content = remote::read_file_bytes(nzb_path);
        remote::Params query{{"mode", "addfile"}, {"apikey", _api_key}, {"output", "json"}};
        if (!category.empty()) query.emplace_back("cat", category);
        // The password goes in the body: a URL ends up in server and proxy logs.
        remote::Params fields;
        if (!password.empty()) fields.emplace_back("password", password);
        const auto form = remote::multipart_body(fields, "nzbfile", nzb_path.filename().string(), content);
        auto request = remote::make_request("POST", remote::with_query(_url + "/api", query), 30s, _net);
        // Body and content type must come from the same form, since the header names the boundary
        // that separates the parts.
        request.body = form.body;
        request.headers.emplace_back("Content-Type", form.content_type);
        const auto response = net::HttpClient::fetch(request);
        if (response.status != 200) return std::nullopt;
        const Json ids = member_or(remote::decode_json(response.body), "nzo_ids", Json::array());
        if (!ids.is_array()) throw std::runtime_error("SABnzbd answer: 'nzo_ids' is not a list");
        // A missing `nzo_ids` also ends here, having become an empty array: no identifier, no
        // exception, no log line.
        if (ids.empty()) return std::nullopt;
        // Later identifiers are ignored: `["a","b"]` gives `a`, and a numeric `[17]` gives the
        // text `17`.
        const std::string id = ids.front().is_string() ? ids.front().get<std::string>() : ids.front().dump();
        log()->info("SABnzbd: NZB sent → {}", id);
        return id;
    } catch (const std::exception& e) {
        log()->error("SABnzbd: Send NZB error: {}{}", masked(e.what(), password), remote::handoff_unconfirmed(e, "SABnzbd"));
    }
    return std::nullopt;
}

std::vector<Json> SABnzbdAPI::slots(const char* mode, const char* member, remote::Params extra) const {
    try {
        _plain_http.check(LOGGER, "SABnzbd", _url);
        remote::Params query{{"mode", mode}, {"apikey", _api_key}, {"output", "json"}};
        query.insert(query.end(), extra.begin(), extra.end());
        const auto response =
            net::HttpClient::fetch(remote::make_request("GET", remote::with_query(_url + "/api", query), 10s, _net));
        if (response.status != 200) return {};
        // Unwraps two levels: `{"queue":{"slots":[x,y]}}` yields x and y. A missing outer member
        // becomes an empty map, whose missing "slots" becomes an empty array.
        const Json list = member_or(member_or(remote::decode_json(response.body), member, Json::object()), "slots",
                                    Json::array());
        if (!list.is_array()) return {};
        return {list.begin(), list.end()};
    } catch (const std::exception&) {
        // Queue and history reads fail quietly: they are polled.
    }
    // Reached only after an exception. An empty result therefore does not tell an idle server from
    // a failed read.
    return {};
}

std::vector<Json> SABnzbdAPI::get_queue() const { return slots("queue", "queue", {}); }

std::vector<Json> SABnzbdAPI::get_history(int limit) const {
    // The limit is sent as given, without a range check.
    return slots("history", "history", {{"limit", std::to_string(limit)}});
}

}  // namespace corvan
